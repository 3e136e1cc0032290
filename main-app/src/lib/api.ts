// The service calls of the main page: the current user and the public account calls.
import { injectedApiBase, invoke } from "@vexamora/page-kit";
import { authFetch } from "./auth";

export interface UserProfile {
  first_name: string | null;
  last_name: string | null;
  avatar_url: string | null;
}

export interface UserSettings {
  theme: string;
  notifications: boolean;
  timezone?: string;
  country?: string;
  start_logging_on_startup?: boolean;
  [key: string]: unknown;
}

export interface User {
  id: string;
  email: string;
  username?: string;
  profile: UserProfile;
  settings: UserSettings;
  created_at: string;
  updated_at: string;
  [key: string]: unknown;
}

export interface AuthTokenResponse {
  access_token: string;
  refresh_token: string;
  token_type: string;
  expires_in: number;
  user_id?: string;
}

// The program may inject another base (a test build points it at a stand-in), so it is read per call.
export const apiUrl = (path: string) => `${injectedApiBase()}/${path}`;

// Ids arrive as text, numbers or the extended-JSON {$oid} form; anything else is no id.
export function coerceMongoId(value: unknown): string | undefined {
  if (value === undefined || value === null) return undefined;
  if (typeof value === "string") return value.trim() || undefined;
  if (typeof value === "number") return Number.isFinite(value) ? String(value) : undefined;
  if (typeof value === "object") {
    const oid = (value as { $oid?: unknown }).$oid;
    if (typeof oid === "string" && oid.trim() !== "") return oid.trim();
  }
  return undefined;
}

export function normalizeUserResponse(raw: unknown): User {
  if (raw === null || typeof raw !== "object" || Array.isArray(raw)) throw new Error("Invalid user response");
  const record = raw as Record<string, unknown>;
  return { ...record, id: coerceMongoId(record.id) ?? coerceMongoId(record._id) ?? "" } as User;
}

// The service's own wording of a refusal. Validation refusals carry a list of {msg}; any other
// shape has no wording we can show.
export function serviceDetail(body: unknown): string | null {
  if (body === null || typeof body !== "object") return null;
  const detail = (body as { detail?: unknown }).detail;
  if (typeof detail === "string") return detail.trim() === "" ? null : detail;
  if (Array.isArray(detail)) {
    const texts = detail
      .map((d) => (typeof d === "string" ? d : d && typeof d === "object" ? (d as { msg?: unknown }).msg : null))
      .filter((t): t is string => typeof t === "string" && t.trim() !== "");
    return texts.length > 0 ? texts.join("; ") : null;
  }
  return null;
}

async function readJson(response: Response): Promise<unknown> {
  try {
    return await response.json();
  } catch {
    return null;
  }
}

async function accountCall<T>(
  method: "POST" | "PATCH",
  path: string,
  body: Record<string, unknown>,
  fallback: string,
  send: (url: string, init: RequestInit) => Promise<Response> = fetch,
): Promise<T> {
  const response = await send(apiUrl(path), {
    method,
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  if (!response.ok) throw new Error(serviceDetail(await readJson(response)) ?? fallback);
  return (await response.json()) as T;
}

type Message = { message: string };

export const authApi = {
  register: (email: string, password: string, firstName: string, lastName: string) =>
    accountCall<Message>("POST", "auth/register", { email, password, first_name: firstName, last_name: lastName }, "Registration failed"),
  verifyEmail: (email: string, code: string) =>
    accountCall<AuthTokenResponse>("POST", "auth/verify-email", { email, code }, "Verification failed"),
  resendVerification: (email: string) =>
    accountCall<Message>("POST", "auth/resend-verification", { email }, "Failed to resend verification"),
  login: (email: string, password: string, deviceId: string, deviceName: string) =>
    accountCall<AuthTokenResponse>("POST", "auth/login", { email, password, device_id: deviceId, device_name: deviceName }, "Login failed"),
  forgotPassword: (email: string) => accountCall<Message>("POST", "auth/forgot-password", { email }, "Request failed"),
  resetPassword: (email: string, code: string, newPassword: string) =>
    accountCall<Message>("POST", "auth/reset-password", { email, code, new_password: newPassword }, "Password reset failed"),
  changePassword: (currentPassword: string, newPassword: string) =>
    accountCall<Message>(
      "PATCH",
      "auth/change-password",
      { current_password: currentPassword, new_password: newPassword },
      "Password change failed",
      authFetch,
    ),
};

// The web view refused the request before any HTTP status existed.
export function isNetworkError(error: unknown): boolean {
  if (!(error instanceof TypeError)) return false;
  const message = error.message.toLowerCase();
  return message.startsWith("failed to fetch") || message.startsWith("load failed");
}

async function fetchMe(): Promise<User> {
  const response = await authFetch(apiUrl("users/me"));
  if (!response.ok) throw new Error("Failed to fetch user profile");
  return normalizeUserResponse(await response.json());
}

export const userApi = {
  async getCurrentUser(): Promise<User> {
    try {
      return await fetchMe();
    } catch (error) {
      if (!isNetworkError(error)) throw error;
      try {
        return normalizeUserResponse(await invoke("fetch_current_user"));
      } catch (nativeFailure) {
        console.error("Native profile fetch failed:", nativeFailure);
        throw error;
      }
    }
  },
  async updateUser(data: Partial<User>): Promise<User> {
    const response = await authFetch(apiUrl("users/me"), {
      method: "PATCH",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(data),
    });
    if (!response.ok) throw new Error(serviceDetail(await readJson(response)) ?? "Failed to update user profile");
    return normalizeUserResponse(await response.json());
  },
};

export const DEVICE_ID_KEY = "device_id";

export function getDeviceId(storage: Pick<Storage, "getItem" | "setItem"> = localStorage): string {
  const stored = storage.getItem(DEVICE_ID_KEY);
  if (stored) return stored;
  const fresh = crypto.randomUUID();
  storage.setItem(DEVICE_ID_KEY, fresh);
  return fresh;
}

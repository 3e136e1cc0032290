// The page's side of the session: wrappers over the native account commands, the authorised
// request every signed-in call goes through, and the start-up session check. The native core
// holds the tokens; the page only ever asks it for a valid one.
import { captureException, invoke } from "@vexamora/page-kit";

export interface TokenInfo {
  user_id: string;
  expires_in_seconds: number;
  is_expired: boolean;
  has_refresh_token: boolean;
}

export const AUTH_REQUIRED = "Authentication required. Please log in again.";

function fail(text: string, failure: unknown): never {
  captureException(failure);
  console.error(text, failure);
  throw failure;
}

export async function hasValidTokens(): Promise<boolean> {
  try {
    return (await invoke<boolean>("has_valid_tokens")) === true;
  } catch (failure) {
    captureException(failure);
    console.error("Failed to check tokens:", failure);
    return false;
  }
}

export async function getValidAccessToken(): Promise<string> {
  try {
    return await invoke<string>("get_valid_access_token");
  } catch (failure) {
    return fail("Failed to get valid access token:", failure);
  }
}

export async function storeTokens(accessToken: string, refreshToken: string, userId: string): Promise<void> {
  console.log("🔐 Storing JWT tokens for user:", userId);
  try {
    await invoke("store_tokens", { accessToken, refreshToken, userId });
  } catch (failure) {
    fail("❌ Failed to store JWT tokens:", failure);
  }
  console.log("✅ JWT tokens stored successfully");
}

export async function refreshTokens(): Promise<unknown> {
  console.log("🔄 Refreshing JWT tokens...");
  try {
    const tokens = await invoke("refresh_tokens");
    console.log("✅ JWT tokens refreshed");
    return tokens;
  } catch (failure) {
    return fail("❌ Failed to refresh JWT tokens:", failure);
  }
}

export async function logout(): Promise<void> {
  console.log("📤 Logging out...");
  try {
    await invoke("logout");
  } catch (failure) {
    fail("❌ Logout error:", failure);
  }
  console.log("✅ Logged out successfully");
}

export async function getTokenInfo(): Promise<TokenInfo | null> {
  try {
    return (await invoke<TokenInfo | null>("get_token_info")) ?? null;
  } catch (failure) {
    captureException(failure);
    console.error("Failed to get token info:", failure);
    return null;
  }
}

function withBearer(options: RequestInit, token: string): RequestInit {
  const headers = new Headers(options.headers);
  headers.set("Authorization", `Bearer ${token}`);
  return { ...options, headers };
}

// One refresh and one repeat on 401; the caller judges every other status and reads the body.
export async function authFetch(url: string, options: RequestInit = {}): Promise<Response> {
  let token: string;
  try {
    token = await getValidAccessToken();
  } catch {
    console.error("Auth failed - user needs to re-login");
    throw new Error(AUTH_REQUIRED);
  }
  const first = await fetch(url, withBearer(options, token));
  if (first.status !== 401) return first;

  console.warn("⚠️ Got 401, attempting token refresh...");
  let fresh: string;
  try {
    await refreshTokens();
    fresh = await getValidAccessToken();
  } catch {
    console.error("Token refresh failed after 401");
    return first;
  }
  return fetch(url, withBearer(options, fresh));
}

export const delay = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export async function initializeAuth(wait: (ms: number) => Promise<void> = delay): Promise<boolean> {
  try {
    if (!(await hasValidTokens())) return false;
    console.log("✅ Valid tokens found");
    try {
      await getValidAccessToken();
      return true;
    } catch (first) {
      captureException(first);
      console.warn("⚠️ First token fetch failed, retrying in 2s...");
      await wait(2000);
      try {
        await getValidAccessToken();
        return true;
      } catch (second) {
        captureException(second);
        console.warn("⚠️ Token refresh failed after retry, need re-login");
        return false;
      }
    }
  } catch (failure) {
    captureException(failure);
    console.error("Auth initialization error:", failure);
    return false;
  }
}

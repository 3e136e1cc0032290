// The signed-in user for every view of the main page, and its hand-over to the rest of the system.
import { createContext, useCallback, useContext, useEffect, useRef, useState, type ReactNode } from "react";
import { captureException, captureMessage, invoke, invokeQuietly, setReportingUser } from "@vexamora/page-kit";
import { userApi, type User } from "../lib/api";
import { getTokenInfo, hasValidTokens, initializeAuth, logout } from "../lib/auth";
import { analytics, registerAnalyticsGlobals } from "../lib/analytics";
import { detectTimezoneInfo } from "../lib/time";

// A change of the user record: the fields to send, or a function that makes them from the latest
// record when the change is sent (so that a change of `settings` keeps what another one just set).
export type UserUpdate = Partial<User> | ((latest: User | null) => Partial<User>);

export interface UserContextValue {
  user: User | null;
  isLoading: boolean;
  error: Error | null;
  updateUser: (data: UserUpdate) => Promise<User>;
  refreshUser: () => Promise<void>;
}

const tokenUserId = async () => String((await getTokenInfo())?.user_id ?? "").trim();

// Recovers a missing user id from the token record, then from the stored session id.
export async function ensureUserHasId(user: User): Promise<User> {
  const own = String(user.id ?? "").trim();
  if (own) return { ...user, id: own };
  const fromToken = await tokenUserId();
  if (fromToken) return { ...user, id: fromToken };
  const stored = await invoke<string>("get_user_id").then((v) => String(v ?? "").trim(), () => "");
  if (stored && stored !== "unknown") return { ...user, id: stored };
  const text = "User profile missing id and no token/session fallback";
  captureMessage(text, "warning", { email: user.email });
  console.warn(text, { email: user.email });
  return user;
}

function reportNative(text: string) {
  return (failure: unknown) => {
    captureException(failure);
    console.error(text, failure);
  };
}

export function useUser(): UserContextValue {
  const [user, setUserState] = useState<User | null>(null);
  const [isLoading, setLoading] = useState(true);
  const [error, setError] = useState<Error | null>(null);
  const started = useRef(false);
  const zoneTried = useRef(false);
  const latest = useRef<User | null>(null);
  const setUser = useCallback((next: User | null) => {
    latest.current = next;
    setUserState(next);
  }, []);

  // PATCHes of the record go out one at a time, each made from the record the previous one left,
  // so that the time-zone fill and the logging switch cannot undo each other.
  const updates = useRef<Promise<unknown>>(Promise.resolve());
  const updateUser = useCallback(
    (data: UserUpdate): Promise<User> => {
      const run = updates.current.then(async () => {
        const body = typeof data === "function" ? data(latest.current) : data;
        const updated = await ensureUserHasId(await userApi.updateUser(body));
        setUser(updated);
        return updated;
      });
      updates.current = run.catch(() => {});
      return run;
    },
    [setUser],
  );

  const fetchUser = useCallback(async () => {
    if (started.current) return;
    started.current = true;
    try {
      if (!(await initializeAuth())) {
        setUser(null);
        return;
      }
      const current = await ensureUserHasId(await userApi.getCurrentUser());
      setUser(current);
      setError(null);
      if (!zoneTried.current && !current.settings?.timezone) {
        zoneTried.current = true;
        try {
          const { timezone, country } = detectTimezoneInfo();
          await updateUser((record) => {
            const settings: Record<string, unknown> = { ...(record ?? current).settings, timezone };
            if (country) settings.country = country;
            else delete settings.country;
            return { settings: settings as User["settings"] };
          });
        } catch {
          // the fill is tried once per page load
        }
      }
    } catch (failure) {
      captureException(failure);
      setError(failure instanceof Error ? failure : new Error("Failed to fetch user"));
      setUser(null);
    } finally {
      setLoading(false);
    }
  }, [setUser, updateUser]);

  useEffect(() => {
    void fetchUser();
  }, [fetchUser]);

  const refreshUser = useCallback(async () => {
    setLoading(true);
    started.current = false;
    await fetchUser();
  }, [fetchUser]);

  // The hand-over, each time the result settles or the user changes.
  const generation = useRef(0);
  useEffect(() => {
    if (isLoading) return;
    const mine = ++generation.current;
    const current = () => generation.current === mine;
    (async () => {
      if (user && user.id) {
        setReportingUser({ id: user.id, email: user.email });
        analytics().identify(user.id, { email: user.email });
        invokeQuietly("set_analytics_id", { id: analytics().distinctId() });
        await invoke("save_user_id", { userId: user.id }).catch(reportNative("Failed to save user ID:"));
        await invoke("sync_watermark_at_startup", { userId: user.id }).catch(reportNative("Watermark sync failed:"));
        return;
      }
      if (user) {
        console.warn("Signed-in user has no id: analytics identity and native sign-in steps are skipped");
        setReportingUser(user.email ? { email: user.email } : null);
        return;
      }
      setReportingUser(null);
      const tokens = await hasValidTokens();
      if (!current()) return;
      if (!tokens) {
        analytics().reset();
        await registerAnalyticsGlobals();
        if (!current()) return;
        await invoke("clear_user_id").catch(() => {});
        await logout().catch(() => {});
        return;
      }
      const id = await tokenUserId();
      if (!id || !current()) return;
      await invoke("save_user_id", { userId: id }).catch(reportNative("Failed to save user ID:"));
    })();
  }, [isLoading, user]);

  return { user, isLoading, error, updateUser, refreshUser };
}

const UserContext = createContext<UserContextValue | null>(null);

export function UserProvider({ children }: { children: ReactNode }) {
  return <UserContext.Provider value={useUser()}>{children}</UserContext.Provider>;
}

export function useUserContext(): UserContextValue {
  const value = useContext(UserContext);
  if (!value) throw new Error("useUserContext must be used within a UserProvider");
  return value;
}

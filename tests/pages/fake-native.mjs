// The native account commands for page tests, kept on the runner's side so they outlive page
// reloads the way the program's token store does. Tokens come from the service stand-in.

export function fakeNative(serviceOrigin) {
  const api = `${serviceOrigin}/api/v1`;
  const state = { tokens: null, userId: null, log: [] };
  const post = (path, body) =>
    fetch(`${api}/${path}`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });

  const commands = {
    has_valid_tokens: () => ({ json: Boolean(state.tokens?.refresh) }),
    get_token_info: () => ({
      json: state.tokens
        ? { expires_in_seconds: 900, has_refresh_token: true, is_expired: false, user_id: state.tokens.userId }
        : null,
    }),
    store_tokens: ({ accessToken, refreshToken, userId }) => {
      state.tokens = { access: accessToken, refresh: refreshToken, userId };
      return { json: null };
    },
    get_valid_access_token: () => (state.tokens ? { json: state.tokens.access } : { fail: "No tokens stored. Please log in." }),
    refresh_tokens: async () => {
      if (!state.tokens) return { fail: "No tokens stored. Please log in." };
      const r = await post("auth/refresh", { refresh_token: state.tokens.refresh });
      if (r.status === 401) {
        state.tokens = null;
        return { fail: "Session expired. Please log in again." };
      }
      const t = await r.json();
      state.tokens = { ...state.tokens, access: t.access_token, refresh: t.refresh_token };
      return { json: t };
    },
    logout: async () => {
      if (state.tokens) await post("auth/logout", { refresh_token: state.tokens.refresh }).catch(() => {});
      state.tokens = null;
      state.userId = null;
      return { json: null };
    },
    save_user_id: ({ userId }) => {
      state.userId = userId;
      return { json: null };
    },
    clear_user_id: () => {
      state.userId = null;
      return { json: null };
    },
    get_user_id: () => ({ json: state.userId ?? "unknown" }),
  };

  return {
    state,
    handle: async (cmd, args) => {
      state.log.push({ cmd, args });
      const run = commands[cmd];
      return run ? run(args ?? {}) : undefined;
    },
    calls: (cmd) => state.log.filter((c) => c.cmd === cmd),
  };
}

// Command handlers for the account suite, loaded before the fake channel: a back end whose session
// token, log-on setting and stored subscription change with the calls, as the real one's do.
// `window.__accountFake` exposes what they hold; `window.__fakeConfig.subscriptionText` is the
// text a subscription download answers with, `window.__fakeConfig.subscription` a summary stored
// before the page starts.
(() => {
  const config = window.__fakeConfig || {};
  const empty = () => ({ configured: false, host: "", updatedAt: null, nodes: [], traffic: null, expireAt: null });
  const state = {
    session: config.session ?? null,
    startup: false,
    subscription: config.subscription ?? empty(),
    opened: [],
    connected: false,
  };
  window.__accountFake = state;
  window.__fakeHandlers = {
    get_session: () => state.session,
    set_session: ({ token }) => {
      state.session = token;
      return null;
    },
    clear_session: () => {
      state.session = null;
      return null;
    },
    get_startup_enabled: () => state.startup,
    set_startup_enabled: ({ enabled }) => {
      state.startup = enabled;
      return null;
    },
    open_checkout: ({ url }) => {
      state.opened.push(url);
      return null;
    },
    get_subscription: () => state.subscription,
    fetch_subscription: ({ url }) => ({
      url,
      content: config.subscriptionText ?? "",
      traffic: { uploadBytes: 1024 ** 3, downloadBytes: 2 * 1024 ** 3, totalBytes: 50 * 1024 ** 3 },
      expireAt: Math.floor(Date.now() / 1000) + 20 * 86400,
    }),
    save_subscription: ({ url, nodes, traffic, expireAt }) => {
      state.subscription = {
        configured: true,
        host: new URL(url).host,
        updatedAt: "2026-12-01T08:30:00Z",
        nodes: nodes.map((node) => ({ id: "direct:" + node.id, name: node.name || "线路", region: node.region })),
        traffic,
        expireAt,
      };
      return state.subscription;
    },
    remove_subscription: () => {
      state.subscription = empty();
      state.connected = false;
      return { ok: true };
    },
    get_vpn_status: () => ({ connected: state.connected }),
  };
})();

// Stands in for the native side's command channel in a plain browser. Loaded before the page's
// own script, it answers every command like a healthy back end, records each call, and lets a
// test hold a command open, answer it later, or fire a framework event.
// `window.__fakeConfig` (set just before) may hold: `answers` (command -> value) and `failures`
// (command -> error text). `window.__fakeHandlers` (set by an init script before this one) may map
// commands to functions of their arguments, for commands whose answer depends on earlier calls.
(() => {
  const config = window.__fakeConfig || {};
  const emptySummary = { configured: false, host: "", updatedAt: null, nodes: [], traffic: null, expireAt: null };
  const answers = Object.assign(
    {
      // Nothing listens there: a suite that wants the account service names its address.
      get_api_base_url: "http://127.0.0.1:9",
      get_session: null,
      get_subscription: emptySummary,
      get_vpn_status: { connected: false },
      get_startup_enabled: false,
      connect: { ok: true, message: "VPN 已连接。" },
      disconnect: { ok: true },
      test_connection: { ok: true, message: "线路可用，延迟 42 ms。", latencyMs: 42 },
      minimize: null,
      close: null,
      exit_app: null,
    },
    config.answers || {},
  );
  const failures = Object.assign(
    { "plugin:window|set_title": "window.set_title not allowed. Permissions associated with this command: core:window:allow-set-title" },
    config.failures || {},
  );
  const handlers = window.__fakeHandlers || {};
  const calls = [];
  const held = new Map();
  const holding = new Set();
  const listeners = new Map();
  let nextId = 1;

  const invoke = (cmd, args) => {
    calls.push([cmd, args]);
    if (cmd === "plugin:event|listen") {
      const id = nextId++;
      return Promise.resolve(id);
    }
    if (cmd === "plugin:event|unlisten") return Promise.resolve(null);
    if (holding.has(cmd)) {
      return new Promise((resolve, reject) => {
        if (!held.has(cmd)) held.set(cmd, []);
        held.get(cmd).push({ resolve, reject });
      });
    }
    if (cmd in failures) return Promise.reject(failures[cmd]);
    if (Object.hasOwn(handlers, cmd)) return Promise.resolve().then(() => handlers[cmd](args));
    if (cmd in answers) return Promise.resolve(answers[cmd]);
    return Promise.reject("unknown command " + cmd);
  };

  const internals = {
    invoke,
    listen(event, handler) {
      return invoke("plugin:event|listen", { event }).then((id) => {
        listeners.set(id, { event, handler });
        return id;
      });
    },
    unlisten(event, id) {
      listeners.delete(id);
      return invoke("plugin:event|unlisten", { event, eventId: id }).then(() => undefined);
    },
  };
  Object.defineProperty(window, "__PELLIX_INTERNALS__", { value: internals });

  window.__fake = {
    /** The application's own commands, by name, in order. */
    calls: () => calls.map(([cmd]) => cmd).filter((cmd) => !cmd.startsWith("plugin:")),
    /** Framework commands with their arguments. */
    pluginCalls: () => calls.filter(([cmd]) => cmd.startsWith("plugin:") && !cmd.startsWith("plugin:event|")),
    hold: (cmd) => void holding.add(cmd),
    /** Answers the oldest held call of `cmd`; later calls of it answer at once again. */
    release(cmd, value, failure) {
      holding.delete(cmd);
      const waiting = (held.get(cmd) || []).shift();
      if (!waiting) return false;
      if (failure !== undefined) waiting.reject(failure);
      else waiting.resolve(value === undefined ? answers[cmd] : value);
      return true;
    },
    listening: (event) => [...listeners.values()].filter((l) => l.event === event).length,
    fire(event) {
      for (const listener of [...listeners.values()]) if (listener.event === event) listener.handler(null);
    },
  };
})();

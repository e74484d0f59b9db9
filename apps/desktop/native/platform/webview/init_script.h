#pragma once
// The script injected into every page at document start: the page's internal channel object and
// the drag-region watcher. Kept as one literal so it is embedded with the executable.
namespace pellix::webview {

inline constexpr const char* kInitScript = R"JS((() => {
  if (window.__PELLIX_INTERNALS__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.pellix;
  const dragChannel = handlers && handlers.pellix_drag;
  const listeners = new Map();
  const text = (e) => (e instanceof Error ? e.message : String(e));
  const invoke = (cmd, args) => {
    if (!channel) return Promise.reject("IPC channel unavailable");
    const payload = { cmd: String(cmd), args: args === undefined ? {} : args };
    return channel.postMessage(payload).then(
      (value) => (value === undefined ? null : value),
      (e) => { throw text(e); });
  };
  const listen = (event, handler) =>
    invoke("plugin:event|listen", { event: String(event) }).then((id) => {
      let forEvent = listeners.get(event);
      if (!forEvent) listeners.set(event, (forEvent = new Map()));
      forEvent.set(id, handler);
      return id;
    });
  const unlisten = (event, id) => {
    const forEvent = listeners.get(event);
    if (forEvent) forEvent.delete(id);
    return invoke("plugin:event|unlisten", { event: String(event), eventId: id }).then(() => undefined);
  };
  const dispatch = (event, payload) => {
    const forEvent = listeners.get(event);
    if (!forEvent) return 0;
    for (const handler of [...forEvent.values()]) {
      try { handler(payload); } catch (e) { setTimeout(() => { throw e; }); }
    }
    return forEvent.size;
  };
  Object.defineProperty(window, "__PELLIX_INTERNALS__", {
    value: Object.freeze({ invoke, listen, unlisten, __dispatch: dispatch }),
    enumerable: false, configurable: false, writable: false,
  });
  if (dragChannel) {
    window.addEventListener("mousedown", (ev) => {
      if (ev.button !== 0 || ev.detail > 1) return;
      const t = ev.target instanceof Element ? ev.target : null;
      if (!t || !t.closest("[data-drag-region]")) return;
      if (t.closest("[data-no-drag],button,input,a,select,textarea,label")) return;
      ev.preventDefault();
      dragChannel.postMessage(null);
    }, true);
  }
})();)JS";

}  // namespace pellix::webview

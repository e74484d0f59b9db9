// The framework's internal command channel, as the native side injects it at document start.
// Only the bridge uses this module; nothing else in the page touches the channel.
//
// Contract of the injected object `window.__PELLIX_INTERNALS__`:
//   invoke(cmd, args)  -> Promise resolving with the command's JSON answer; a command that fails
//                         rejects with its error text (a plain string).
//   listen(event, fn)  -> Promise<number>: registers fn for the named event (framework permission
//                         "event listen"); the id unregisters it.
//   unlisten(event, id)-> Promise<void>.
// Framework commands (events, window queries, the retitle) go through invoke with the reserved
// prefix "plugin:" and are checked against the window's permission set on the native side.

interface Internals {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<number>;
  unlisten(event: string, id: number): Promise<void>;
}

declare global {
  interface Window {
    __PELLIX_INTERNALS__?: Internals;
  }
}

function internals(): Internals | undefined {
  return typeof window === "undefined" ? undefined : window.__PELLIX_INTERNALS__;
}

/** True when the page runs inside the application (the channel is present). */
export function hasChannel(): boolean {
  return internals() !== undefined;
}

/** Invokes a command; rejects with the command's error text. */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const channel = internals();
  if (!channel) return Promise.reject("应用接口不可用。");
  return channel.invoke(cmd, args) as Promise<T>;
}

/** Listens to a framework event; resolves with the function that stops listening. */
export async function listen(event: string, handler: (payload: unknown) => void): Promise<() => void> {
  const channel = internals();
  if (!channel) return () => {};
  const id = await channel.listen(event, handler);
  return () => {
    void channel.unlisten(event, id).catch(() => {});
  };
}

/** Asks the framework to retitle the calling window (the permission set refuses this). */
export function setWindowTitle(title: string): Promise<unknown> {
  return invoke("plugin:window|set_title", { label: "main", value: title });
}

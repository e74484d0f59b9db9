// A tiny state container: the flows read and patch it without a DOM, the hook renders from it.

export type Listener<S> = (next: S, previous: S) => void;

/** What a flow needs of the page state. */
export interface StateAccess<S> {
  get(): S;
  /** Merges the patch; listeners hear of it only when a field changed (by `Object.is`). */
  set(patch: Partial<S>): void;
}

export interface Store<S> extends StateAccess<S> {
  subscribe(listener: Listener<S>): () => void;
}

export function createStore<S extends object>(initial: S): Store<S> {
  let state = initial;
  const listeners = new Set<Listener<S>>();
  // A listener may set state itself. Changes are delivered in order, one at a time, so that no
  // listener hears of a later change before an earlier one.
  const pending: Array<[S, S]> = [];
  let delivering = false;

  return {
    get: () => state,
    set(patch) {
      const previous = state;
      let changed = false;
      for (const key of Object.keys(patch) as Array<keyof S>) {
        if (!Object.is(previous[key], patch[key])) changed = true;
      }
      if (!changed) return;
      state = { ...previous, ...patch };
      pending.push([state, previous]);
      if (delivering) return;
      delivering = true;
      try {
        for (let change = pending.shift(); change; change = pending.shift()) {
          for (const listener of [...listeners]) listener(change[0], change[1]);
        }
      } finally {
        delivering = false;
        pending.length = 0;
      }
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

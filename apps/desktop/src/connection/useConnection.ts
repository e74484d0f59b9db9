import { useEffect, useState } from "preact/hooks";
import { createBridge } from "../bridge/bridge";
import type { KeloBridge } from "../bridge/types";
import type { SettingsStorage } from "../storage";
import {
  confirmClose,
  requestClose,
  selectRoute,
  testRoute,
  toggleSmartSplit,
  togglePower,
  type FlowContext,
} from "./flows";
import { startConnection, type RuntimeContext } from "./runtime";
import {
  createConnectionStore,
  initialConnectionState,
  type CloseChoice,
  type ConnectionState,
  type View,
} from "./state";
import type { Store } from "./store";

export interface UseConnectionOptions {
  /** Defaults to `window.kelo`. */
  bridge?: KeloBridge;
  /** Defaults to `window.localStorage`. */
  storage?: SettingsStorage;
  /**
   * The account side's session check, started at mount beside the start-up requests. It gets the
   * store to write `sessionToken`, `accountNodes`, `isMember`, `selectedRouteId`, `notice` and
   * `error`. The automatic connection waits for it to finish.
   */
  restoreSession?: (store: Store<ConnectionState>, bridge: KeloBridge) => Promise<unknown>;
}

export interface ConnectionActions {
  togglePower(): Promise<void>;
  selectRoute(id: string): Promise<void>;
  toggleSmartSplit(): Promise<void>;
  testRoute(): Promise<void>;
  requestClose(): void;
  confirmClose(): void;
  /** The dialog's cancel button and a press on its backdrop. */
  cancelClose(): void;
  setCloseDialogChoice(choice: CloseChoice): void;
  setRememberCloseChoice(remember: boolean): void;
  /** The settings row's switch; stored at once, used at the next start. */
  setAutoConnect(on: boolean): void;
  /** The notice bar's close button: clears both texts. */
  dismissNotice(): void;
  setView(view: View): void;
}

export interface Connection {
  state: ConnectionState;
  /** For the other areas' flows that read or write the shared fields. */
  store: Store<ConnectionState>;
  bridge: KeloBridge;
  actions: ConnectionActions;
}

// Outside the application there is no channel: every command of this stand-in fails, so the
// page renders and its start-up requests settle as failures.
const unavailableBridge = () => createBridge(async () => []);

/** The connection state and flows for `App`: one call, at the root, for the page's life. */
export function useConnection(options: UseConnectionOptions = {}): Connection {
  const [connection] = useState(() => {
    const bridge = options.bridge ?? window.kelo ?? unavailableBridge();
    const storage = options.storage ?? window.localStorage;
    const store = createConnectionStore(initialConnectionState(storage));
    const ctx: FlowContext = { state: store, bridge, storage };
    const actions: ConnectionActions = {
      togglePower: () => togglePower(ctx),
      selectRoute: (id) => selectRoute(ctx, id),
      toggleSmartSplit: () => toggleSmartSplit(ctx),
      testRoute: () => testRoute(ctx),
      requestClose: () => requestClose(ctx),
      confirmClose: () => confirmClose(ctx),
      cancelClose: () => store.set({ closeDialogOpen: false }),
      setCloseDialogChoice: (closeDialogChoice) => store.set({ closeDialogChoice }),
      setRememberCloseChoice: (rememberCloseChoice) => store.set({ rememberCloseChoice }),
      setAutoConnect: (autoConnect) => store.set({ autoConnect }),
      dismissNotice: () => store.set({ notice: "", error: "" }),
      setView: (view) => store.set({ view }),
    };
    return { store, bridge, storage, actions };
  });
  const [state, setState] = useState(connection.store.get());

  useEffect(() => {
    const { store, bridge, storage } = connection;
    const unsubscribe = store.subscribe((next) => setState(next));
    setState(store.get());
    const ctx: RuntimeContext = { state: store, bridge, storage };
    const restore = options.restoreSession;
    const stop = startConnection(ctx, { restoreSession: restore && (() => restore(store, bridge)) });
    return () => {
      stop();
      unsubscribe();
    };
  }, []);

  return { state, store: connection.store, bridge: connection.bridge, actions: connection.actions };
}

import type { ProxyNode } from "../subscription/types";
import type { NodeSummary, SubscriptionSummary } from "../bridge/types";
import { readAutoConnect, readSmartSplit, type SettingsStorage } from "../storage";
import { createStore, type Store } from "./store";

export type View = "connection" | "recharge" | "referrals" | "account";
export type CloseChoice = "tray" | "exit";

/**
 * The page state the connection flows work on. `sessionToken`, `accountNodes` and `isMember` are
 * written by the account side, `view` by the frame; they live here so that every flow reads one
 * consistent state.
 */
export interface ConnectionState {
  /** The page's belief that a core runs for it. */
  vpnConnected: boolean;
  /** A connect, disconnect or switch is under way. */
  connectBusy: boolean;
  testBusy: boolean;
  /** Empty means the automatic choice. */
  selectedRouteId: string;
  subscription: SubscriptionSummary;
  /** The stored subscription's lines; ids begin with "direct:". */
  subscriptionNodes: NodeSummary[];
  accountNodes: ProxyNode[];
  /** None, or an empty text, means signed out. */
  sessionToken: string | null;
  isMember: boolean;
  smartSplit: boolean;
  autoConnect: boolean;
  /** `autoConnect` as stored when the page started; never changes. */
  autoConnectAtStart: boolean;
  /** Once true, stays true: the automatic connection is considered once per page life. */
  autoConnectTried: boolean;
  /** The start-up subscription request settled and the session check finished. */
  startupDataLoaded: boolean;
  /** The start-up status request answered or failed. */
  statusKnown: boolean;
  view: View;
  notice: string;
  /**
   * Counts every setting of `notice`, also one that writes the text already shown: a notice runs
   * out 2,800 ms after it was last set, and the store reports no change for an equal text.
   */
  noticeSerial: number;
  error: string;
  closeDialogOpen: boolean;
  closeDialogChoice: CloseChoice;
  rememberCloseChoice: boolean;
}

export const DIRECT_PREFIX = "direct:";

export function emptySubscription(): SubscriptionSummary {
  return { configured: false, host: "", updatedAt: null, nodes: [], traffic: null, expireAt: null };
}

/** The state at page start; the two switches come from local storage. */
export function initialConnectionState(storage: SettingsStorage): ConnectionState {
  const autoConnect = readAutoConnect(storage);
  return {
    vpnConnected: false,
    connectBusy: false,
    testBusy: false,
    selectedRouteId: "",
    subscription: emptySubscription(),
    subscriptionNodes: [],
    accountNodes: [],
    sessionToken: null,
    isMember: false,
    smartSplit: readSmartSplit(storage),
    autoConnect,
    autoConnectAtStart: autoConnect,
    autoConnectTried: false,
    startupDataLoaded: false,
    statusKnown: false,
    view: "connection",
    notice: "",
    noticeSerial: 0,
    error: "",
    closeDialogOpen: false,
    closeDialogChoice: "tray",
    rememberCloseChoice: false,
  };
}

/** The store for the page state: as `createStore`, and every patch that holds `notice` counts. */
export function createConnectionStore(initial: ConnectionState): Store<ConnectionState> {
  const store = createStore(initial);
  return {
    get: store.get,
    subscribe: store.subscribe,
    set(patch) {
      if (patch.notice === undefined) store.set(patch);
      else store.set({ ...patch, noticeSerial: store.get().noticeSerial + 1 });
    },
  };
}

export const isDirect = (id: string) => id.startsWith(DIRECT_PREFIX);

type LineLists = Pick<ConnectionState, "subscriptionNodes" | "accountNodes">;

/** The first line with this id, subscription lines first. */
export function findLine(state: LineLists, id: string): NodeSummary | ProxyNode | undefined {
  return state.subscriptionNodes.find((line) => line.id === id) ?? state.accountNodes.find((line) => line.id === id);
}

/** `id` when not empty, else the first subscription line, else the first account line, else empty. */
export function lineOrFirst(state: LineLists, id: string): string {
  return id || state.subscriptionNodes[0]?.id || state.accountNodes[0]?.id || "";
}

/** The line the power button and the line test use. */
export function pickRouteId(
  state: LineLists & Pick<ConnectionState, "selectedRouteId" | "sessionToken" | "isMember">,
): string {
  const selected = state.selectedRouteId;
  if (state.subscriptionNodes.some((line) => line.id === selected)) return selected;
  const firstSubscriptionLine = state.subscriptionNodes[0];
  if (firstSubscriptionLine && (!selected || !state.sessionToken || !state.isMember)) return firstSubscriptionLine.id;
  if (selected) return selected;
  return state.accountNodes[0]?.id ?? "";
}

/** Some line can be connected: a subscription line, or an account line of a member. */
export function hasUsableLine(
  state: Pick<ConnectionState, "subscriptionNodes" | "accountNodes" | "isMember">,
): boolean {
  return state.subscriptionNodes.length > 0 || (state.isMember && state.accountNodes.length > 0);
}

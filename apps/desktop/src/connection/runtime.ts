// What runs for the page's whole life besides the flows: the start-up requests, the stored
// switches, the notice lifetime, the status poll, the automatic connection and the close event.
import { listen } from "../bridge/ipc";
import { writeAutoConnect, writeSmartSplit } from "../storage";
import { togglePower, requestClose, type FlowContext } from "./flows";
import { hasUsableLine, type ConnectionState } from "./state";
import type { Store } from "./store";
import { events, texts } from "./texts";

export const NOTICE_LIFETIME_MS = 2_800;
export const STATUS_POLL_MS = 2_000;
export const AUTO_CONNECT_DELAY_MS = 700;

type Stop = () => void;

/** The flows' context with the subscribable store the watchers need. */
export type RuntimeContext = FlowContext & { state: Store<ConnectionState> };

export interface RuntimeOptions {
  /** The account side's session check; the start-up data counts as loaded once it has finished. */
  restoreSession?: () => Promise<unknown>;
  /** Subscribes to the window's close requests; defaults to the framework event. */
  onCloseRequested?: (handler: () => void) => Stop;
}

/** Starts everything; the function returned stops the watchers, timers and the event subscription. */
export function startConnection(ctx: RuntimeContext, options: RuntimeOptions = {}): Stop {
  const stops = [
    persistSwitches(ctx),
    watchNoticeLifetime(ctx.state),
    watchStatusPoll(ctx),
    watchAutoConnect(ctx.state, () => void togglePower(ctx)),
    (options.onCloseRequested ?? onCloseRequested)(() => requestClose(ctx)),
  ];
  runStartupRequests(ctx, options.restoreSession);
  return () => stops.forEach((stop) => stop());
}

/** The two start-up reads, started at once beside the session check, none waiting for another. */
export function runStartupRequests({ state, bridge }: FlowContext, restoreSession?: () => Promise<unknown>): void {
  let subscriptionSettled = false;
  let sessionChecked = false;
  const markLoaded = () => {
    if (subscriptionSettled && sessionChecked) state.set({ startupDataLoaded: true });
  };

  // An import or a removal may replace the subscription while this read is under way; its
  // answer then describes a list that is no longer stored and must not put it back on screen.
  const before = state.get().subscription;
  bridge
    .getSubscription()
    .then(
      (summary) => {
        if (state.get().subscription !== before) return;
        const first = summary.nodes[0];
        // The selection may have been set meanwhile (by the session check): keep it then.
        const selectedRouteId = state.get().selectedRouteId || first?.id || "";
        state.set({ subscription: summary, subscriptionNodes: summary.nodes, selectedRouteId });
      },
      () => {},
    )
    .finally(() => {
      subscriptionSettled = true;
      markLoaded();
    });

  bridge.getVpnStatus().then(
    (status) => state.set({ vpnConnected: status.connected === true, statusKnown: true }),
    () => state.set({ statusKnown: true }),
  );

  (restoreSession ? restoreSession() : Promise.resolve())
    .catch(() => {})
    .finally(() => {
      sessionChecked = true;
      markLoaded();
    });
}

/** "kelo.autoConnect" and "kelo.smartSplit" are written at start and at every change. */
function persistSwitches({ state, storage }: RuntimeContext): Stop {
  const now = state.get();
  writeAutoConnect(storage, now.autoConnect);
  writeSmartSplit(storage, now.smartSplit);
  return state.subscribe((next, previous) => {
    if (next.autoConnect !== previous.autoConnect) writeAutoConnect(storage, next.autoConnect);
    if (next.smartSplit !== previous.smartSplit) writeSmartSplit(storage, next.smartSplit);
  });
}

/**
 * A notice runs out 2,800 ms after it was set unless it begins with "正在" (something under way);
 * every setting restarts the count, also one of the text already shown. Errors have no lifetime.
 */
export function watchNoticeLifetime(state: Store<ConnectionState>): Stop {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const unsubscribe = state.subscribe((next, previous) => {
    if (next.noticeSerial === previous.noticeSerial && next.notice === previous.notice) return;
    clearTimeout(timer);
    timer = undefined;
    if (next.notice && !next.notice.startsWith(texts.pendingPrefix)) {
      timer = setTimeout(() => {
        timer = undefined;
        state.set({ notice: "" });
      }, NOTICE_LIFETIME_MS);
    }
  });
  return () => {
    unsubscribe();
    clearTimeout(timer);
  };
}

/**
 * While connected, asks for the status every 2,000 ms and reports a core that stopped. An answer
 * that arrives after the poll stopped (a disconnect or a switch came first) is dropped: it
 * describes a connection the page no longer believes in.
 */
export function watchStatusPoll({ state, bridge }: RuntimeContext): Stop {
  let timer: ReturnType<typeof setInterval> | undefined;
  let round = 0;
  const start = () => {
    const mine = ++round;
    timer = setInterval(() => {
      bridge
        .getVpnStatus()
        .then((status) => {
          if (mine === round && status.connected === false) {
            state.set({ vpnConnected: false, error: texts.coreStopped });
          }
        })
        .catch(() => {});
    }, STATUS_POLL_MS);
  };
  const stop = () => {
    round++;
    clearInterval(timer);
    timer = undefined;
  };
  if (state.get().vpnConnected) start();
  const unsubscribe = state.subscribe((next, previous) => {
    if (next.vpnConnected === previous.vpnConnected) return;
    if (next.vpnConnected) start();
    else stop();
  });
  return () => {
    unsubscribe();
    stop();
  };
}

const AUTO_CONNECT_WATCHED = [
  "startupDataLoaded",
  "statusKnown",
  "autoConnect",
  "vpnConnected",
  "connectBusy",
  "subscriptionNodes",
  "isMember",
  "accountNodes",
] as const satisfies ReadonlyArray<keyof ConnectionState>;

/**
 * Once per page life, when the start-up data and the first status are known and the setting was
 * on at start and still is: connects 700 ms later, unless already connected, busy or without a
 * usable line. A change of a watched value within the 700 ms loses the attempt for good.
 */
export function watchAutoConnect(state: Store<ConnectionState>, connect: () => void): Stop {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const consider = () => {
    const s = state.get();
    if (!s.startupDataLoaded || !s.statusKnown || !s.autoConnect || !s.autoConnectAtStart || s.autoConnectTried) return;
    state.set({ autoConnectTried: true });
    if (s.vpnConnected || s.connectBusy || !hasUsableLine(s)) return;
    timer = setTimeout(() => {
      timer = undefined;
      connect();
    }, AUTO_CONNECT_DELAY_MS);
  };
  const unsubscribe = state.subscribe((next, previous) => {
    if (!AUTO_CONNECT_WATCHED.some((key) => !Object.is(next[key], previous[key]))) return;
    clearTimeout(timer);
    timer = undefined;
    consider();
  });
  consider();
  return () => {
    unsubscribe();
    clearTimeout(timer);
  };
}

/** The framework's "close-requested" event; the subscription ends when the returned function runs. */
function onCloseRequested(handler: () => void): Stop {
  let stopped = false;
  let unlisten: Stop | undefined;
  listen(events.closeRequested, () => handler()).then(
    (stop) => {
      if (stopped) stop();
      else unlisten = stop;
    },
    () => {},
  );
  return () => {
    stopped = true;
    unlisten?.();
  };
}

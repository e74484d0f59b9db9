// The flows behind the connection screen's controls and the close flow. Plain async functions
// over the page state and the bridge: each reads the state once when it starts and uses those
// values throughout, because other flows and answers may run while it waits for the back end.
import { errorText } from "../errors";
import { readCloseChoice, writeCloseChoice, type SettingsStorage } from "../storage";
import type { KeloBridge } from "../bridge/types";
import { findLine, isDirect, lineOrFirst, pickRouteId, type ConnectionState } from "./state";
import type { StateAccess } from "./store";
import { lineChosen, switched, switchFailed, switching, texts } from "./texts";

export interface FlowContext {
  state: StateAccess<ConnectionState>;
  bridge: KeloBridge;
  storage: SettingsStorage;
}

const ignore = () => {};

/** The power button: connects the picked line, or disconnects. */
export async function togglePower({ state, bridge }: FlowContext): Promise<void> {
  const s = state.get();
  const route = pickRouteId(s);
  // These checks keep any earlier error, which the bar shows in preference to their notice.
  if (!isDirect(route) && !s.sessionToken) {
    state.set({ view: "account", notice: texts.signInFirst });
    return;
  }
  if (!isDirect(route) && !s.isMember) {
    state.set({ view: "recharge", notice: texts.noValidPlan });
    return;
  }
  if (s.accountNodes.length === 0 && s.subscriptionNodes.length === 0) {
    state.set({ error: texts.noLinesConfigured });
    return;
  }

  state.set({ connectBusy: true, error: "" });
  try {
    if (s.vpnConnected) {
      await bridge.disconnect();
      state.set({ vpnConnected: false });
    } else {
      const result = await bridge.connect(route, s.smartSplit, s.sessionToken, s.accountNodes);
      state.set({ vpnConnected: true });
      if (typeof result?.message === "string" && result.message !== texts.connected) {
        state.set({ notice: result.message });
      }
    }
  } catch (failure) {
    state.set({ error: errorText(failure, texts.connectFallback) });
  } finally {
    state.set({ connectBusy: false });
  }
}

/** A choice in the line picker; an empty id is the automatic choice. Switches when connected. */
export async function selectRoute({ state, bridge }: FlowContext, id: string): Promise<void> {
  const s = state.get();
  const chosen = id ? findLine(s, id) : undefined;
  const previous = s.selectedRouteId;
  state.set({ selectedRouteId: id, error: "" });

  if (id && chosen && !s.vpnConnected) {
    state.set({ notice: lineChosen(chosen.name) });
    return;
  }
  if (id && !chosen) {
    // The lists changed while the picker was open; the id stays selected all the same.
    state.set({ notice: texts.lineListChanged });
    return;
  }
  if (!id) {
    state.set({ notice: texts.automaticChosen });
    if (!s.vpnConnected) return;
  }

  const target = lineOrFirst(s, id);
  const targetLine = findLine(s, target);
  const targetName = targetLine ? targetLine.name : texts.automaticLineName;
  if (!isDirect(target) && !s.sessionToken) {
    state.set({ selectedRouteId: previous, error: texts.lineNeedsSignIn });
    return;
  }
  if (!isDirect(target) && !s.isMember) {
    state.set({ selectedRouteId: previous, error: texts.lineNeedsPlan });
    return;
  }

  state.set({ connectBusy: true, notice: switching(targetName) });
  try {
    await bridge.disconnect();
    state.set({ vpnConnected: false });
    await bridge.connect(target, s.smartSplit, s.sessionToken, s.accountNodes);
    state.set({ vpnConnected: true, notice: switched(targetName) });
  } catch (failure) {
    // The new id stays selected. The "正在切换到 …" notice never runs out by itself, so it goes
    // with the failure: otherwise it would reappear, and stay, once a later flow clears the error
    // (a reconnect by the power button, which sets no notice of its own). A notice that another
    // flow has set meanwhile is left alone.
    const patch: Partial<ConnectionState> = {
      vpnConnected: false,
      error: switchFailed(targetName, errorText(failure, texts.switchFallback)),
    };
    if (state.get().notice === switching(targetName)) patch.notice = "";
    state.set(patch);
  } finally {
    state.set({ connectBusy: false });
  }
}

/** The line test, through the picked line, or through the running tunnel when one is up. */
export async function testRoute({ state, bridge }: FlowContext): Promise<void> {
  const s = state.get();
  const route = pickRouteId(s);
  if (!route) {
    state.set({ error: texts.noLineToTest });
    return;
  }
  state.set({ testBusy: true, error: "", notice: texts.testing });
  try {
    const result = await bridge.testConnection(route, s.smartSplit, s.sessionToken, s.accountNodes);
    state.set({ notice: result.message });
  } catch (failure) {
    state.set({ notice: "", error: errorText(failure, texts.testFallback) });
  } finally {
    state.set({ testBusy: false });
  }
}

/**
 * The smart-routing switch. Never guarded: while disconnected, or while a connect is under way,
 * it only flips the flag (the connect under way keeps the value it started with).
 */
export async function toggleSmartSplit({ state, bridge }: FlowContext): Promise<void> {
  const s = state.get();
  const smartSplit = !s.smartSplit;
  state.set({ smartSplit });
  if (!s.vpnConnected) return;

  state.set({ connectBusy: true, error: "" });
  const line = lineOrFirst(s, s.selectedRouteId);
  try {
    await bridge.disconnect();
    state.set({ vpnConnected: false });
    await bridge.connect(line, smartSplit, s.sessionToken, s.accountNodes);
    state.set({ vpnConnected: true, notice: smartSplit ? texts.smartSplitOn : texts.smartSplitOff });
  } catch (failure) {
    state.set({
      vpnConnected: false,
      error: errorText(failure, texts.reconnectFallback) + texts.reconnectFailedSuffix,
    });
  } finally {
    state.set({ connectBusy: false });
  }
}

/** A close request: the remembered choice acts at once, otherwise the dialog opens afresh. */
export function requestClose({ state, bridge, storage }: FlowContext): void {
  const choice = readCloseChoice(storage);
  if (choice === "tray") void bridge.close().catch(ignore);
  else if (choice === "exit") void bridge.exit().catch(ignore);
  else state.set({ closeDialogChoice: "tray", rememberCloseChoice: false, closeDialogOpen: true });
}

/** The close dialog's confirm button; does not wait for the window to hide or the program to end. */
export function confirmClose({ state, bridge, storage }: FlowContext): void {
  const { rememberCloseChoice, closeDialogChoice } = state.get();
  if (rememberCloseChoice) writeCloseChoice(storage, closeDialogChoice);
  void (closeDialogChoice === "exit" ? bridge.exit() : bridge.close()).catch(ignore);
  state.set({ closeDialogOpen: false });
}

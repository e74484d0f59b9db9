import type { Translate } from "../i18n";
import type { ConnectionState, View } from "../connection/state";
import { AccountTile } from "./AccountTile";
import { NoteBox } from "./NoteBox";
import { PowerButton } from "./PowerButton";
import { RouteCard } from "./RouteCard";
import { SmartRoutingTile } from "./SmartRoutingTile";
import { stateLineText, type TileAccount } from "./screenState";
import type { RoutePickerControl } from "./useRoutePicker";

export interface ConnectionViewActions {
  togglePower(): void;
  testRoute(): void;
  toggleSmartSplit(): void;
  setView(view: View): void;
}

export interface ConnectionViewProps {
  state: ConnectionState;
  /** The signed-in account as last read, or none. */
  account: TileAccount | null;
  t: Translate;
  picker: RoutePickerControl;
  actions: ConnectionViewActions;
}

/** The home screen: the coloured band, the power button, the state, the line and the tiles. */
export function ConnectionView({ state, account, t, picker, actions }: ConnectionViewProps) {
  const { vpnConnected, connectBusy } = state;
  const configured = state.subscription.configured;
  return (
    <section class={vpnConnected ? "connection-view is-connected" : "connection-view"}>
      <div class="connection-band" aria-hidden="true">
        <span class="band-disc" />
        <span class="band-glow" />
        <span class="band-ring band-ring-340" />
        <span class="band-ring band-ring-600" />
        <span class="band-ring band-ring-760" />
      </div>
      <div class="connection-column">
        <PowerButton connected={vpnConnected} busy={connectBusy} onPress={actions.togglePower} />
        <p class={vpnConnected ? "state-line is-connected" : "state-line"}>{t(stateLineText(state))}</p>
        <NoteBox state={state} t={t} onTest={actions.testRoute} />
        <RouteCard state={state} t={t} picker={picker} />
        <div class={configured ? "tiles is-single" : "tiles"}>
          <SmartRoutingTile smartSplit={state.smartSplit} wide={configured} t={t} onToggle={actions.toggleSmartSplit} />
          {!configured && <AccountTile state={state} account={account} t={t} onOpen={actions.setView} />}
        </div>
      </div>
    </section>
  );
}

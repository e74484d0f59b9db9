import type { Translate } from "../i18n";
import type { ConnectionState } from "../connection/state";
import { connectionFixedTexts, connectionTexts } from "../texts";
import { Card } from "./ui/Card";
import { currentRouteName } from "./screenState";
import type { RoutePickerControl } from "./useRoutePicker";

export interface RouteCardProps {
  state: ConnectionState;
  t: Translate;
  picker: RoutePickerControl;
}

/** The current line, with the picker button that opens the line list. */
export function RouteCard({ state, t, picker }: RouteCardProps) {
  const name = currentRouteName(state);
  const { open } = picker;
  return (
    <Card class="route-card">
      <span class="route-card-mark" aria-hidden="true">
        ⌖
      </span>
      <div class="route-card-body">
        <div class="route-card-label">{t(connectionTexts.currentRoute)}</div>
        <div class="route-card-name">{name}</div>
      </div>
      <div class="route-picker" ref={picker.holderRef}>
        <button
          ref={picker.buttonRef}
          type="button"
          class={open ? "route-picker-button is-open" : "route-picker-button"}
          aria-label={connectionFixedTexts.routePicker}
          aria-haspopup="listbox"
          aria-expanded={open}
          aria-controls={open ? "route-list" : undefined}
          disabled={state.connectBusy || state.testBusy}
          onClick={picker.toggle}
        >
          <span class="route-picker-name">{name}</span>
          <svg class="route-picker-chevron" viewBox="0 0 10 10" width="10" height="10" aria-hidden="true">
            <path d="M2 3.6 5 6.6l3-3" />
          </svg>
        </button>
      </div>
    </Card>
  );
}

import type { ConnectionState } from "../connection/state";
import { connectionFixedTexts as f } from "../texts";
import type { RoutePickerControl } from "./useRoutePicker";

export interface RouteListProps {
  state: Pick<ConnectionState, "subscriptionNodes" | "accountNodes" | "selectedRouteId">;
  picker: RoutePickerControl;
  /** Runs after the list has closed. */
  onChoose: (id: string) => void;
}

interface Option {
  id: string;
  name: string;
}

/**
 * The open line picker, at the placement the picker computed; with `above` the placement's top
 * is the list's bottom edge. Fixed to the window and rendered outside the main area, so that
 * area's scrolling box never clips it.
 */
export function RouteList({ state, picker, onChoose }: RouteListProps) {
  const { open, placement } = picker;
  if (!open || !placement) return null;
  const choose = (id: string) => {
    picker.close();
    onChoose(id);
  };
  // Keys carry the group: nothing stops an account line from having an id like another's.
  const option =
    (group: string) =>
    ({ id, name }: Option) => {
      const selected = id === state.selectedRouteId;
      return (
        <button
          key={group + id}
          type="button"
          role="option"
          aria-selected={selected}
          class={selected ? "route-option is-selected" : "route-option"}
          onClick={() => choose(id)}
        >
          <span class="route-option-mark" aria-hidden="true">
            ⌖
          </span>
          <span class="route-option-name">{name}</span>
          {selected && (
            <span class="route-option-tick" aria-hidden="true">
              ✓
            </span>
          )}
        </button>
      );
    };
  const style = {
    left: placement.left + "px",
    width: placement.width + "px",
    maxHeight: placement.maxHeight + "px",
    ...(placement.above ? { bottom: window.innerHeight - placement.top + "px" } : { top: placement.top + "px" }),
  };
  return (
    <div
      ref={picker.listRef}
      id="route-list"
      role="listbox"
      aria-label={f.routeList}
      class={placement.above ? "route-list is-above" : "route-list"}
      style={style}
    >
      <div class="route-list-label">{f.routeListHeading}</div>
      {option("auto:")({ id: "", name: f.automaticRoute })}
      {state.subscriptionNodes.length > 0 && <div class="route-list-label">{f.subscriptionLines}</div>}
      {state.subscriptionNodes.map(option("sub:"))}
      {state.accountNodes.length > 0 && <div class="route-list-label">{f.accountLines}</div>}
      {state.accountNodes.map(option("account:"))}
    </div>
  );
}

export interface SwitchProps {
  checked: boolean;
  /** The accessible name: the title of the row or tile it belongs to. */
  label: string;
  disabled?: boolean;
  onToggle: () => void;
}

/** A 36 × 21 px on/off switch, announced as a switch with its state. */
export function Switch({ checked, label, disabled = false, onToggle }: SwitchProps) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      class={checked ? "ui-switch is-on" : "ui-switch"}
      disabled={disabled}
      onClick={onToggle}
    >
      <span class="ui-switch-knob" aria-hidden="true" />
    </button>
  );
}

import { connectionFixedTexts } from "../texts";

export interface PowerButtonProps {
  connected: boolean;
  busy: boolean;
  onPress: () => void;
}

/** The round power button; its name says what a press does, in Chinese in both languages. */
export function PowerButton({ connected, busy, onPress }: PowerButtonProps) {
  const tone = busy ? " is-busy" : connected ? " is-connected" : "";
  return (
    <button
      type="button"
      class={"power-button" + tone}
      aria-label={connected ? connectionFixedTexts.disconnect : connectionFixedTexts.connect}
      disabled={busy}
      onClick={onPress}
    >
      <svg class="power-symbol" viewBox="0 0 24 24" width="50" height="50" aria-hidden="true">
        <path d="M12 3.2v8.6" />
        <path d="M17.1 6.8a8 8 0 1 1-10.2 0" />
      </svg>
    </button>
  );
}

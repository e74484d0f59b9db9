import type { Translate } from "../i18n";
import type { ConnectionState } from "../connection/state";
import { connectionTexts } from "../texts";
import { Button } from "./ui/Button";
import { noteText } from "./screenState";

export interface NoteBoxProps {
  state: ConnectionState;
  t: Translate;
  onTest: () => void;
}

/** The note under the state line, with the line test button at its right. */
export function NoteBox({ state, t, onTest }: NoteBoxProps) {
  const { vpnConnected, testBusy, connectBusy } = state;
  return (
    <div class={vpnConnected ? "note-box is-connected" : "note-box"}>
      <span class="note-box-mark" aria-hidden="true">
        {vpnConnected ? "✓" : "◇"}
      </span>
      <p class="note-box-text">{t(noteText(state))}</p>
      <Button variant="outline" class="line-test-button" disabled={testBusy || connectBusy} onClick={onTest}>
        {t(testBusy ? connectionTexts.testing : connectionTexts.testRoute)}
      </Button>
    </div>
  );
}

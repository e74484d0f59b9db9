import type { CloseChoice } from "../connection/state";
import { closeDialogTexts as c } from "../texts";
import { Button } from "./ui/Button";

export interface CloseDialogProps {
  choice: CloseChoice;
  remember: boolean;
  onChoice: (choice: CloseChoice) => void;
  onRemember: (remember: boolean) => void;
  /** The cancel button and a press that starts on the backdrop. */
  onCancel: () => void;
  onConfirm: () => void;
}

const choices: Array<{ value: CloseChoice; title: string; detail: string }> = [
  { value: "tray", title: c.trayTitle, detail: c.trayDetail },
  { value: "exit", title: c.exitTitle, detail: c.exitDetail },
];

/**
 * What closing the window should do: hide it to the tray or end the program. Shown while the
 * close flow has it open; the Escape key deliberately does nothing here.
 */
export function CloseDialog({ choice, remember, onChoice, onRemember, onCancel, onConfirm }: CloseDialogProps) {
  return (
    <div
      class="close-backdrop"
      onMouseDown={(event) => {
        // Only a press that starts on the backdrop itself: a drag out of the dialog is no cancel.
        if (event.target === event.currentTarget) onCancel();
      }}
    >
      <div class="close-dialog" role="dialog" aria-modal="true" aria-labelledby="close-dialog-heading">
        <span class="close-dialog-icon">
          <img src="/pellix-mark.svg" alt="" draggable={false} />
        </span>
        <h2 id="close-dialog-heading" class="close-dialog-heading">
          {c.heading}
        </h2>
        <p class="close-dialog-description">{c.description}</p>
        <div class="close-choices">
          {choices.map((item) => {
            const selected = item.value === choice;
            return (
              <label key={item.value} class={selected ? "close-choice is-selected" : "close-choice"}>
                <input
                  type="radio"
                  name="close-choice"
                  value={item.value}
                  checked={selected}
                  onChange={() => onChoice(item.value)}
                />
                <span class="close-choice-body">
                  <span class="close-choice-title">{item.title}</span>
                  <span class="close-choice-detail">{item.detail}</span>
                </span>
                <span class="close-choice-tick" aria-hidden="true">
                  {selected ? "✓" : ""}
                </span>
              </label>
            );
          })}
        </div>
        <label class="close-remember">
          <input type="checkbox" checked={remember} onChange={(event) => onRemember(event.currentTarget.checked)} />
          <span>{c.remember}</span>
        </label>
        <div class="close-dialog-buttons">
          <Button variant="quiet" onClick={onCancel}>
            {c.cancel}
          </Button>
          <Button variant="primary" class="close-confirm" onClick={onConfirm}>
            {c.confirm}
          </Button>
        </div>
      </div>
    </div>
  );
}

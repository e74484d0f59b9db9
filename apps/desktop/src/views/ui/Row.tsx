import type { ComponentChildren } from "preact";

export interface RowProps {
  title: ComponentChildren;
  text?: ComponentChildren;
  /** The row's control, drawn at its right (a switch, a list, a button). */
  children?: ComponentChildren;
  class?: string;
}

/** A title over a line of text, with the control at the right on the same line. */
export function Row({ title, text, children, class: extra }: RowProps) {
  return (
    <div class={extra ? "ui-row " + extra : "ui-row"}>
      <div class="ui-row-body">
        <div class="ui-row-title">{title}</div>
        {text !== undefined && <div class="ui-row-text">{text}</div>}
      </div>
      {children !== undefined && <div class="ui-row-control">{children}</div>}
    </div>
  );
}

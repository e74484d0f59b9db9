import type { ComponentChildren, HTMLAttributes } from "preact";

export interface CardProps extends Omit<HTMLAttributes<HTMLDivElement>, "class" | "className"> {
  /** Extra classes for the block's own layout. */
  class?: string;
  children?: ComponentChildren;
}

/** A white block with a 1 px light border and rounded corners (14 px unless the class says other). */
export function Card({ class: extra, children, ...rest }: CardProps) {
  return (
    <div {...rest} class={extra ? "ui-card " + extra : "ui-card"}>
      {children}
    </div>
  );
}

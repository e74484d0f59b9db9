import type { ComponentChildren } from "preact";

/** A small pill; green for something active, grey otherwise. */
export function Badge({ tone, children }: { tone: "green" | "grey"; children: ComponentChildren }) {
  return <span class={"ui-badge ui-badge-" + tone}>{children}</span>;
}

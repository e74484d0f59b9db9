/**
 * The text shown for a failure. Back-end commands fail with a bare text, shown as written
 * (untrimmed); page-side failures are error objects, whose `message` is shown even when empty
 * (the notice bar then falls back to the notice). Anything else gives `fallback`.
 */
export function errorText(value: unknown, fallback: string): string {
  if (typeof value === "string") return /\S/u.test(value) ? value : fallback;
  if (typeof value === "object" && value !== null && "message" in value) {
    const { message } = value as { message: unknown };
    if (typeof message === "string") return message;
  }
  return fallback;
}

/**
 * The narrower rule of the flows that must not show the back end's own texts: an error object
 * (the account client, the parser, the transport) gives its `message`; anything else, a
 * back-end command's error text included, gives `fallback`.
 */
export function errorObjectText(value: unknown, fallback: string): string {
  if (typeof value === "object" && value !== null && "message" in value) {
    const { message } = value as { message: unknown };
    if (typeof message === "string") return message;
  }
  return fallback;
}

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

// The outcome of the account-service address bootstrap, handed to whoever needs it (the account
// client registers its `applyApiBaseUrl` here). Settles exactly once per page: with the back end's
// answer, or with an empty text when the command failed or the page runs without a bridge.

type Handler = (answer: string) => void;

let outcome: string | undefined;
const waiting: Handler[] = [];

/**
 * Calls `handler` exactly once with the bootstrap's outcome: at once when it is already known,
 * else as soon as it is.
 */
export function onApiBaseUrl(handler: Handler): void {
  if (outcome !== undefined) handler(outcome);
  else waiting.push(handler);
}

/** Records the outcome; later calls change nothing. */
export function settleApiBaseUrl(answer: string): void {
  if (outcome !== undefined) return;
  outcome = answer;
  for (const handler of waiting.splice(0)) handler(answer);
}

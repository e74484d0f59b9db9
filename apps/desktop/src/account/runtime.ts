// What runs beside the session flows for the page's life: the membership poll with its focus
// refresh, and the second look at a stored token the start-up check could not verify.
import type { ConnectionState } from "../connection/state";
import type { Store } from "../connection/store";
import { recheckSession, refreshAccount, type SessionContext } from "./session";

export const MEMBERSHIP_POLL_MS = 12_000;

type Stop = () => void;

/** The window's focus events; tests hand in their own target. */
export type FocusTarget = Pick<Window, "addEventListener" | "removeEventListener">;

export type SessionRuntimeContext = SessionContext & { conn: Store<ConnectionState> };

/**
 * While signed in and on the membership view, refreshes the account every 12,000 ms and each
 * time the window gains focus, so a membership bought in the browser shows up by itself. Leaving
 * the view or a new token restarts or stops it; failures are ignored. Entering does not refresh.
 */
export function watchMembershipPoll(ctx: SessionRuntimeContext, focus: FocusTarget = window): Stop {
  let timer: ReturnType<typeof setInterval> | undefined;
  const refresh = () => void refreshAccount(ctx).catch(() => {});
  const stop = () => {
    clearInterval(timer);
    timer = undefined;
    focus.removeEventListener("focus", refresh);
  };
  const sync = (s: ConnectionState) => {
    stop();
    if (!s.sessionToken || s.view !== "recharge") return;
    timer = setInterval(refresh, MEMBERSHIP_POLL_MS);
    focus.addEventListener("focus", refresh);
  };
  sync(ctx.conn.get());
  const unsubscribe = ctx.conn.subscribe((next, previous) => {
    if (next.sessionToken !== previous.sessionToken || next.view !== previous.view) sync(next);
  });
  return () => {
    unsubscribe();
    stop();
  };
}

/** When the start-up check kept an unverified token, the next focus checks it again. */
export function watchSessionRecheck(ctx: SessionContext, focus: FocusTarget = window): Stop {
  const recheck = () => void recheckSession(ctx);
  focus.addEventListener("focus", recheck);
  return () => focus.removeEventListener("focus", recheck);
}

// What the connection screen shows, derived from the page state. Pure, so each table is tested
// without a DOM.
import type { TextPair } from "../i18n";
import type { Account } from "../account/types";
import type { ConnectionState, View } from "../connection/state";
import { accountTileTexts as a, connectionFixedTexts, connectionTexts as c, remainingDaysText } from "../texts";

type Lines = Pick<ConnectionState, "subscriptionNodes" | "accountNodes">;

/** The chosen line's name, or "自动选择" when none is chosen, no list holds it, or it has no name. */
export function currentRouteName(state: Lines & Pick<ConnectionState, "selectedRouteId">): string {
  const id = state.selectedRouteId;
  const line = state.subscriptionNodes.find((l) => l.id === id) ?? state.accountNodes.find((l) => l.id === id);
  return line?.name || connectionFixedTexts.automaticRoute;
}

/** "Connecting" also covers a disconnect or a switch under way. */
export function stateLineText(state: Pick<ConnectionState, "connectBusy" | "vpnConnected">): TextPair {
  if (state.connectBusy) return c.stateConnecting;
  return state.vpnConnected ? c.stateConnected : c.stateDisconnected;
}

export function noteText(
  state: Pick<ConnectionState, "connectBusy" | "vpnConnected" | "subscriptionNodes" | "sessionToken" | "isMember">,
): TextPair {
  if (state.connectBusy) return c.noteConnecting;
  if (state.vpnConnected) return c.noteConnected;
  const noSubscriptionLine = state.subscriptionNodes.length === 0;
  if (noSubscriptionLine && !state.sessionToken) return c.noteSignIn;
  if (noSubscriptionLine && !state.isMember) return c.noteChoosePlan;
  return c.notePressPower;
}

export interface AccountTileContent {
  heading: TextPair;
  badge: TextPair;
  badgeTone: "green" | "grey";
  text: TextPair;
  link: TextPair;
  /** Where the link leads. */
  target: View;
}

/** What the account tile reads of the signed-in account. */
export type TileAccount = Pick<Account, "isGuest" | "remainingDays">;

/**
 * The account tile, for the signed-out, guest, member and plain signed-in states. Signed in
 * means both a session token and an account record.
 */
export function accountTileContent(
  state: Pick<ConnectionState, "sessionToken" | "isMember">,
  account: TileAccount | null,
): AccountTileContent {
  const signedIn = Boolean(state.sessionToken) && account !== null;
  const guest = account !== null && account.isGuest;
  const member = state.isMember;
  const days = account?.remainingDays ?? 0;
  return {
    heading: guest ? a.headingGuest : a.headingMembership,
    badge: member ? a.badgeActive : guest ? a.badgeReady : a.badgeInactive,
    badgeTone: member ? "green" : "grey",
    text: member ? remainingDaysText(days) : guest ? a.textGuest : signedIn ? a.textSignedIn : a.textSignedOut,
    link: !signedIn ? a.linkSignIn : guest ? a.linkGuest : member ? a.linkMember : a.linkPlans,
    target: signedIn && !guest && !member ? "recharge" : "account",
  };
}

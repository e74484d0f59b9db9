// The page's session life cycle: the check at start, the one shared guest creation, completing a
// sign-in, refreshing the account, the checkout and sign-out. Plain async functions over the two
// state stores and the bridge, so they run without a DOM.
import { errorText, errorObjectText } from "../errors";
import type { KeloBridge } from "../bridge/types";
import { isDirect, type ConnectionState } from "../connection/state";
import type { StateAccess } from "../connection/store";
import { apiClient, isTokenRefused } from "./api";
import { texts } from "./texts";
import { DEFAULT_PLAN_ID } from "./prices";
import type { Account, AuthResult, Plan, ReferralStats } from "./types";

export type AuthView = "login" | "register" | "forgot" | "reset";

/** The account side of the page state, and the fields of the account area's forms. */
export interface AccountState {
  /** The signed-in account as last read. */
  currentAccount: Account | null;
  /** The plans as last received; empty means the built-in ones are shown. */
  servicePlans: Plan[];
  /** One busy flag for every form of the page. */
  formBusy: boolean;
  authView: AuthView;
  /** Shared by the sign-in card and the guest binding, as are the password and e-mail. */
  formUsername: string;
  formPassword: string;
  formEmail: string;
  formCode: string;
  recoveryEmail: string;
  recoveryCode: string;
  subscriptionUrlInput: string;
  startupEnabled: boolean;
  /** A change of the launch-at-log-on setting is under way. */
  startupBusy: boolean;
  selectedPlanId: string;
  referralStats: ReferralStats | null;
  inviteCodeInput: string;
}

export function initialAccountState(): AccountState {
  return {
    currentAccount: null,
    servicePlans: [],
    formBusy: false,
    authView: "login",
    formUsername: "",
    formPassword: "",
    formEmail: "",
    formCode: "",
    recoveryEmail: "",
    recoveryCode: "",
    subscriptionUrlInput: "",
    startupEnabled: false,
    startupBusy: false,
    selectedPlanId: DEFAULT_PLAN_ID,
    referralStats: null,
    inviteCodeInput: "",
  };
}

/** What the session flows keep besides render state. */
export interface SessionRuntime {
  /** The start-up check; `startCheckout` waits on it. Never fails. */
  startupSessionCheck: Promise<void>;
  /**
   * The start-up check kept a stored token it could not verify (no answer, or a failure that
   * does not refuse the token). The check runs again when the window next gains focus.
   */
  recheckPending: boolean;
  /**
   * Counts the session's changes (every sign-in, sign-out or new token). A check that started
   * under an older count lost its race and drops whatever it learns.
   */
  epoch: number;
}

export interface SessionContext {
  conn: StateAccess<ConnectionState>;
  account: StateAccess<AccountState>;
  bridge: KeloBridge;
  session: SessionRuntime;
}

export function createSessionRuntime(): SessionRuntime {
  return { startupSessionCheck: Promise.resolve(), recheckPending: false, epoch: 0 };
}

export const isMemberAccount = (account: Account | null) => account !== null && account.remainingDays > 0;

/** `currentAccount` and the connection side's derived `isMember` change together. */
export function setAccount(ctx: SessionContext, currentAccount: Account | null): void {
  ctx.account.set({ currentAccount });
  ctx.conn.set({ isMember: isMemberAccount(currentAccount) });
}

// --- the shared guest creation ------------------------------------------------------------------

let guestCreation: Promise<AuthResult> | null = null;

/**
 * One guest account per page however many callers ask at once: a creation that is pending or has
 * succeeded is shared; a failed one is forgotten so that the next call starts afresh. A creation
 * forgotten before the service answered (a sign-in or sign-out came first) does not store its
 * token, which would replace the newer session's.
 */
export function ensureGuestSession(bridge: KeloBridge): Promise<AuthResult> {
  if (guestCreation) return guestCreation;
  // Assigned before the service can answer: the body goes on only after its first wait.
  let creation: Promise<AuthResult> | undefined = undefined;
  creation = (async () => {
    const result = await apiClient.createGuest();
    if (guestCreation === creation) await bridge.setSession(result.token);
    return result;
  })();
  guestCreation = creation;
  creation.catch(() => {
    if (guestCreation === creation) guestCreation = null;
  });
  return creation;
}

export function forgetGuestCreation(): void {
  guestCreation = null;
}

// --- sign-in ------------------------------------------------------------------------------------

/**
 * Stores the token (a failure here fails the call before anything is shown), shows the account,
 * then reads plans, orders and, for a member, the lines. A failure of those reads only empties
 * the lines; the call still succeeds. Answers that arrive after the session changed are dropped.
 *
 * The session counts as changed from the start, before the token is stored: a check or guest
 * creation that answers while the store is under way must not store or show its own account
 * after this one (the back end stores in the order it is asked).
 */
export async function completeSignIn(
  ctx: SessionContext,
  result: AuthResult,
  notice: string = texts.signedIn,
): Promise<void> {
  const { token, account } = result;
  ctx.session.epoch += 1;
  if (!account.isGuest) forgetGuestCreation();
  await ctx.bridge.setSession(token);
  ctx.session.recheckPending = false;
  // Figures read under the previous session are not this one's to show.
  ctx.account.set({ referralStats: null });
  ctx.conn.set({ sessionToken: token, error: "", notice });
  setAccount(ctx, account);

  try {
    const [plans, , nodes] = await Promise.all([
      apiClient.plans(token),
      apiClient.orders(token),
      account.remainingDays > 0 ? apiClient.nodes(token) : Promise.resolve({ nodes: [] }),
    ]);
    if (ctx.conn.get().sessionToken !== token) return;
    ctx.account.set({ servicePlans: plans.plans });
    ctx.conn.set({ accountNodes: nodes.nodes, selectedRouteId: nodes.nodes[0]?.id ?? "" });
  } catch {
    if (ctx.conn.get().sessionToken === token) ctx.conn.set({ accountNodes: [] });
  }
}

/**
 * The stored token checked with the service; a new guest when there is none or it is refused.
 * The user may sign in or out while it waits: from then on every answer it gets is dropped, so it
 * neither replaces that session nor clears its stored token.
 */
async function checkStoredSession(ctx: SessionContext): Promise<void> {
  const { bridge, conn } = ctx;
  let epoch = ctx.session.epoch;
  const superseded = () => ctx.session.epoch !== epoch;
  // completeSignIn counts its change as it begins; the check's own sign-in does not supersede it.
  const signIn = (result: AuthResult, notice: string) => {
    epoch += 1;
    return completeSignIn(ctx, result, notice);
  };
  try {
    const token = (await bridge.getSession()) || null;
    if (superseded()) return;
    if (token) {
      let account: Account | undefined;
      try {
        account = (await apiClient.account(token)).account;
      } catch (failure) {
        if (superseded()) return;
        if (!isTokenRefused(failure)) {
          // No answer, or a failure that says nothing about the token: keep it, it may be a
          // guest's only credential. Signed out for now; checked again on the next focus.
          ctx.session.recheckPending = true;
          conn.set({ error: errorText(failure, texts.guestCreationFailed) });
          return;
        }
      }
      if (superseded()) return;
      if (account) {
        try {
          await signIn({ token, account }, "");
          return;
        } catch {
          // The token could not be stored again: start over as without one.
        }
      }
      if (superseded()) return;
      await bridge.clearSession();
      if (superseded()) return;
    }
    const guest = await ensureGuestSession(bridge);
    if (superseded()) return;
    await signIn(guest, texts.guestAssigned);
  } catch (failure) {
    if (!superseded()) conn.set({ error: errorText(failure, texts.guestCreationFailed) });
  }
}

/** Runs once at start; its handle goes into `startupSessionCheck`, which never fails. */
export function restoreSession(ctx: SessionContext): Promise<void> {
  const check = checkStoredSession(ctx);
  ctx.session.startupSessionCheck = check;
  return check;
}

/** The start-up check again, after it kept a token it could not verify; only while signed out. */
export async function recheckSession(ctx: SessionContext): Promise<void> {
  if (!ctx.session.recheckPending || ctx.conn.get().sessionToken) return;
  ctx.session.recheckPending = false;
  await checkStoredSession(ctx);
}

// --- keeping the account fresh -----------------------------------------------------------------

/**
 * Re-reads account, plans and orders at once (any failure fails the refresh and changes nothing),
 * then the lines for a member. Answers for a session that has since changed are dropped.
 */
export async function refreshAccount(ctx: SessionContext): Promise<void> {
  const token = ctx.conn.get().sessionToken;
  if (!token) return;
  const [{ account }, { plans }] = await Promise.all([
    apiClient.account(token),
    apiClient.plans(token),
    apiClient.orders(token),
  ]);
  if (ctx.conn.get().sessionToken !== token) return;
  setAccount(ctx, account);
  ctx.account.set({ servicePlans: plans });

  if (account.remainingDays > 0) {
    const { nodes } = await apiClient.nodes(token);
    if (ctx.conn.get().sessionToken !== token) return;
    const { selectedRouteId } = ctx.conn.get();
    ctx.conn.set({ accountNodes: nodes, selectedRouteId: selectedRouteId || nodes[0]?.id || "" });
  } else {
    const { selectedRouteId, subscriptionNodes } = ctx.conn.get();
    ctx.conn.set({
      accountNodes: [],
      selectedRouteId: isDirect(selectedRouteId) ? selectedRouteId : (subscriptionNodes[0]?.id ?? ""),
    });
  }
}

// --- checkout and sign-out ---------------------------------------------------------------------

/**
 * Opens the payment page for a plan. Waits for the start-up check, so a plan chosen during
 * start-up never makes a second guest; without any token it creates the guest itself.
 */
export async function startCheckout(ctx: SessionContext, plan: Plan): Promise<void> {
  const { bridge, conn } = ctx;
  ctx.account.set({ formBusy: true });
  conn.set({ error: "" });
  try {
    await ctx.session.startupSessionCheck;
    let token = conn.get().sessionToken || (await bridge.getSession()) || null;
    if (!token) {
      const guest = await ensureGuestSession(bridge);
      await completeSignIn(ctx, guest, texts.guestAssignedAtCheckout);
      token = guest.token;
    }
    const { checkoutUrl } = await apiClient.checkout(token, plan.id);
    await bridge.openCheckout(checkoutUrl);
    conn.set({ notice: texts.checkoutOpened });
  } catch (failure) {
    // The back end's own texts (opening the page, storing the token) are not shown here.
    conn.set({ error: errorObjectText(failure, texts.checkoutFailed) });
  } finally {
    ctx.account.set({ formBusy: false });
  }
}

/**
 * Disconnects, forgets the stored token and the account. A failing command stops the steps
 * after it, so the page stays signed in, and its text is shown.
 */
export async function signOut(ctx: SessionContext): Promise<void> {
  const { bridge, conn } = ctx;
  try {
    await bridge.disconnect();
    await bridge.clearSession();
  } catch (failure) {
    conn.set({ error: errorText(failure, texts.signOutFailed) });
    return;
  }
  forgetGuestCreation();
  ctx.session.recheckPending = false;
  ctx.session.epoch += 1;
  const { subscriptionNodes } = conn.get();
  ctx.account.set({ currentAccount: null, servicePlans: [], referralStats: null });
  conn.set({
    sessionToken: null,
    isMember: false,
    accountNodes: [],
    vpnConnected: false,
    selectedRouteId: subscriptionNodes[0]?.id ?? "",
    view: "connection",
    notice: texts.signedOut,
  });
}

// The flows behind the account, membership and referral views: the sign-in card, the guest
// binding, the recovery address, the subscription panel, the settings rows, the invite code, and
// the loads each view makes when it is entered. Every flow that sets `formBusy` clears it again.
import { errorObjectText, errorText } from "../errors";
import { emptySubscription, isDirect, type ConnectionState } from "../connection/state";
import type { Store } from "../connection/store";
import { apiClient } from "./api";
import { completeSignIn, setAccount, type AuthView, type SessionContext } from "./session";
import { imported, inviteCodeIs, inviteMessage, texts } from "./texts";

/** Runs `work` under `formBusy`, clearing it however the work ends. */
async function busy(ctx: SessionContext, work: () => Promise<void>): Promise<void> {
  ctx.account.set({ formBusy: true });
  try {
    await work();
  } finally {
    ctx.account.set({ formBusy: false });
  }
}

/** A switch link of the sign-in card: the fields keep their values. */
export function switchAuthView(ctx: SessionContext, authView: AuthView): void {
  ctx.account.set({ authView });
  ctx.conn.set({ error: "", notice: "" });
}

/** The sign-in card's submit, by its current view. */
export function submitAuth(ctx: SessionContext): Promise<void> {
  const { conn, account } = ctx;
  return busy(ctx, async () => {
    conn.set({ error: "", notice: "" });
    const f = account.get();
    try {
      switch (f.authView) {
        case "register":
          await completeSignIn(ctx, await apiClient.register(f.formUsername, f.formPassword, f.formEmail));
          conn.set({ notice: texts.accountCreated });
          account.set({ formPassword: "" });
          break;
        case "login":
          await completeSignIn(ctx, await apiClient.login(f.formUsername, f.formPassword));
          account.set({ formPassword: "" });
          break;
        case "forgot": {
          const { message } = await apiClient.forgotPassword(f.formEmail);
          account.set({ authView: "reset" });
          conn.set({ notice: message });
          break;
        }
        case "reset": {
          const { message } = await apiClient.resetPassword(f.formEmail, f.formCode, f.formPassword);
          account.set({ authView: "login", formPassword: "", formCode: "" });
          conn.set({ notice: message });
          break;
        }
      }
    } catch (failure) {
      // A failure of the back end (storing the token) shows the general sentence, not its text.
      conn.set({ error: errorObjectText(failure, texts.authFailed) });
    }
  });
}

/** The guest binding: a guest becomes a user account and keeps what it bought. */
export async function bindGuestAccount(ctx: SessionContext): Promise<void> {
  const token = ctx.conn.get().sessionToken;
  if (!token || !ctx.account.get().currentAccount?.isGuest) return;
  await busy(ctx, async () => {
    ctx.conn.set({ error: "", notice: "" });
    const f = ctx.account.get();
    try {
      await completeSignIn(
        ctx,
        await apiClient.bindGuest(token, f.formUsername, f.formPassword, f.formEmail),
        texts.guestBound,
      );
      ctx.account.set({ formPassword: "" });
    } catch (failure) {
      ctx.conn.set({ error: errorText(failure, texts.guestBindFailed) });
    }
  });
}

/** Sends a code to the recovery address typed; the account is not re-read. */
export async function sendRecoveryCode(ctx: SessionContext): Promise<void> {
  const token = ctx.conn.get().sessionToken;
  if (!token) return;
  await busy(ctx, async () => {
    ctx.conn.set({ error: "", notice: "" });
    try {
      const { message } = await apiClient.setRecoveryEmail(token, ctx.account.get().recoveryEmail);
      ctx.conn.set({ notice: message });
    } catch (failure) {
      ctx.conn.set({ error: errorText(failure, texts.recoveryCodeFailed) });
    }
  });
}

/** Verifies the code for the address in the other form; the answer's account replaces ours. */
export async function verifyRecoveryCode(ctx: SessionContext): Promise<void> {
  const token = ctx.conn.get().sessionToken;
  if (!token) return;
  await busy(ctx, async () => {
    ctx.conn.set({ error: "", notice: "" });
    const { recoveryEmail, recoveryCode } = ctx.account.get();
    try {
      const { account } = await apiClient.verifyRecoveryEmail(token, recoveryEmail, recoveryCode);
      setAccount(ctx, account);
      ctx.conn.set({ notice: texts.recoveryVerified });
    } catch (failure) {
      ctx.conn.set({ error: errorText(failure, texts.recoveryVerifyFailed) });
    }
  });
}

/** Downloads, parses and stores the typed link; the first new line becomes the selection. */
export function submitSubscription(ctx: SessionContext): Promise<void> {
  const { conn, account, bridge } = ctx;
  return busy(ctx, async () => {
    conn.set({ error: "", notice: "" });
    try {
      const summary = await bridge.importSubscription(account.get().subscriptionUrlInput.trim());
      // A running connection stays as it is; only the choice for the next one changes.
      conn.set({
        subscription: summary,
        subscriptionNodes: summary.nodes,
        selectedRouteId: summary.nodes[0]?.id ?? "",
      });
      account.set({ subscriptionUrlInput: "" });
      conn.set({ notice: imported(summary.nodes.length) });
    } catch (failure) {
      conn.set({ error: errorObjectText(failure, texts.importFailed) });
    }
  });
}

/** Removes the stored subscription (the back end stops a subscription line first). */
export function dropSubscription(ctx: SessionContext): Promise<void> {
  const { conn, bridge } = ctx;
  return busy(ctx, async () => {
    conn.set({ error: "" });
    try {
      await bridge.removeSubscription();
      const { selectedRouteId, accountNodes } = conn.get();
      conn.set({
        subscription: emptySubscription(),
        subscriptionNodes: [],
        selectedRouteId: isDirect(selectedRouteId) ? (accountNodes[0]?.id ?? "") : selectedRouteId,
      });
      const { connected } = await bridge.getVpnStatus();
      conn.set({ vpnConnected: connected, notice: texts.subscriptionRemoved });
    } catch (failure) {
      conn.set({ error: errorObjectText(failure, texts.removeFailed) });
    }
  });
}

/** The launch-at-log-on switch; the switch keeps its place when the change fails. */
export async function toggleStartup(ctx: SessionContext, enabled: boolean): Promise<void> {
  ctx.account.set({ startupBusy: true });
  ctx.conn.set({ error: "" });
  try {
    await ctx.bridge.setStartupEnabled(enabled);
    ctx.account.set({ startupEnabled: enabled });
    ctx.conn.set({ notice: enabled ? texts.startupOn : texts.startupOff });
  } catch (failure) {
    ctx.conn.set({ error: errorText(failure, texts.startupFailed) });
  } finally {
    ctx.account.set({ startupBusy: false });
  }
}

/** Once at start; a failure leaves the switch off and shows nothing. */
export async function readStartupSetting(ctx: SessionContext): Promise<void> {
  try {
    ctx.account.set({ startupEnabled: (await ctx.bridge.getStartupEnabled()) === true });
  } catch {
    // ignored
  }
}

/** Binds a friend's invite code; the account is marked bound here, without reading it again. */
export async function bindInviteCode(ctx: SessionContext): Promise<void> {
  const token = ctx.conn.get().sessionToken;
  if (!token) return;
  await busy(ctx, async () => {
    ctx.conn.set({ error: "" });
    try {
      const { message } = await apiClient.bindReferralCode(token, ctx.account.get().inviteCodeInput);
      ctx.conn.set({ notice: message });
      const current = ctx.account.get().currentAccount;
      ctx.account.set({ inviteCodeInput: "", currentAccount: current && { ...current, referralBound: true } });
    } catch (failure) {
      ctx.conn.set({ error: errorText(failure, texts.inviteBindFailed) });
    }
  });
}

/** The part of the Clipboard API used here. */
export interface ClipboardWriter {
  writeText(text: string): Promise<void>;
}

/** Copies the invite message; when the clipboard refuses, the notice tells the code instead. */
export async function copyInviteMessage(ctx: SessionContext, clipboard: ClipboardWriter | undefined): Promise<void> {
  const code = ctx.account.get().currentAccount?.referralCode;
  if (!code) return;
  try {
    if (!clipboard) throw new Error("no clipboard");
    await clipboard.writeText(inviteMessage(code));
    ctx.conn.set({ notice: texts.inviteCopied });
  } catch {
    ctx.conn.set({ notice: inviteCodeIs(code) });
  }
}

type Stop = () => void;

/**
 * Runs `load` each time `view` is entered and whenever the token changes while it is shown.
 * `load` gets a check that says whether its answer still belongs to the visit that asked:
 * an answer after the view was left, or after the token changed, is dropped.
 */
function onViewVisit(
  conn: Store<ConnectionState>,
  view: ConnectionState["view"],
  load: (token: string | null, current: () => boolean) => void,
): Stop {
  let visit = 0;
  const enter = (s: ConnectionState) => {
    const mine = ++visit;
    load(s.sessionToken, () => mine === visit);
  };
  if (conn.get().view === view) enter(conn.get());
  return conn.subscribe((next, previous) => {
    const entered = next.view === view && previous.view !== view;
    const left = next.view !== view && previous.view === view;
    if (left) visit++;
    else if (entered || (next.view === view && next.sessionToken !== previous.sessionToken)) enter(next);
  });
}

/** The plans, read on each entry of the membership view; a failure keeps what is shown. */
export function watchPlanLoads(ctx: SessionContext & { conn: Store<ConnectionState> }): Stop {
  return onViewVisit(ctx.conn, "recharge", (token, current) => {
    apiClient.plans(token).then(
      ({ plans }) => {
        if (current()) ctx.account.set({ servicePlans: plans });
      },
      () => {},
    );
  });
}

/** The referral figures, read on each entry of the referral view while signed in. */
export function watchReferralLoads(ctx: SessionContext & { conn: Store<ConnectionState> }): Stop {
  return onViewVisit(ctx.conn, "referrals", (token, current) => {
    if (!token) return;
    apiClient.referrals(token).then(
      (referralStats) => {
        if (current()) ctx.account.set({ referralStats });
      },
      (failure) => {
        if (current()) ctx.conn.set({ error: errorText(failure, texts.referralsFailed) });
      },
    );
  });
}

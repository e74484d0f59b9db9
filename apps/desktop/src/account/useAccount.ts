import { useEffect, useState } from "preact/hooks";
import type { KeloBridge } from "../bridge/types";
import type { ConnectionState } from "../connection/state";
import { createStore, type Store } from "../connection/store";
import type { Connection } from "../connection/useConnection";
import {
  bindGuestAccount,
  bindInviteCode,
  copyInviteMessage,
  dropSubscription,
  readStartupSetting,
  sendRecoveryCode,
  submitAuth,
  submitSubscription,
  switchAuthView,
  toggleStartup,
  verifyRecoveryCode,
  watchPlanLoads,
  watchReferralLoads,
} from "./flows";
import { watchMembershipPoll, watchSessionRecheck, type SessionRuntimeContext } from "./runtime";
import {
  createSessionRuntime,
  initialAccountState,
  restoreSession,
  signOut,
  startCheckout,
  type AccountState,
  type AuthView,
} from "./session";
import type { Plan } from "./types";

/** The account side's state, made before the connection side so that its start-up can run. */
export interface AccountArea {
  store: Store<AccountState>;
  /** The flows' context over the connection's store and bridge; the same one on every call. */
  context(conn: Store<ConnectionState>, bridge: KeloBridge): SessionRuntimeContext;
  /** For `useConnection`: the start-up session check and the read of the log-on setting. */
  restoreSession(conn: Store<ConnectionState>, bridge: KeloBridge): Promise<void>;
}

export function useAccountArea(): AccountArea {
  const [area] = useState<AccountArea>(() => {
    const store = createStore(initialAccountState());
    const session = createSessionRuntime();
    let ctx: SessionRuntimeContext | undefined;
    const context = (conn: Store<ConnectionState>, bridge: KeloBridge) =>
      (ctx ??= { conn, account: store, bridge, session });
    return {
      store,
      context,
      restoreSession(conn, bridge) {
        const c = context(conn, bridge);
        void readStartupSetting(c);
        return restoreSession(c);
      },
    };
  });
  return area;
}

/** The fields a form control writes as the user types. */
export type FormFields = Pick<
  AccountState,
  | "formUsername"
  | "formPassword"
  | "formEmail"
  | "formCode"
  | "recoveryEmail"
  | "recoveryCode"
  | "subscriptionUrlInput"
  | "inviteCodeInput"
>;

export interface AccountActions {
  setFields(patch: Partial<FormFields>): void;
  switchAuthView(view: AuthView): void;
  submitAuth(): Promise<void>;
  bindGuestAccount(): Promise<void>;
  sendRecoveryCode(): Promise<void>;
  verifyRecoveryCode(): Promise<void>;
  submitSubscription(): Promise<void>;
  dropSubscription(): Promise<void>;
  toggleStartup(enabled: boolean): Promise<void>;
  bindInviteCode(): Promise<void>;
  copyInviteMessage(): Promise<void>;
  /** A plan card: selects the plan and at once starts its checkout. */
  choosePlan(plan: Plan): Promise<void>;
  /** The pay button. */
  startCheckout(plan: Plan): Promise<void>;
  signOut(): Promise<void>;
}

/** The account side for `App`, over the connection's store and bridge. */
export function useAccount(area: AccountArea, connection: Pick<Connection, "store" | "bridge">) {
  const [state, setState] = useState(area.store.get());
  const [actions] = useState<AccountActions>(() => {
    const ctx = area.context(connection.store, connection.bridge);
    return {
      setFields: (patch) => area.store.set(patch),
      switchAuthView: (view) => switchAuthView(ctx, view),
      submitAuth: () => submitAuth(ctx),
      bindGuestAccount: () => bindGuestAccount(ctx),
      sendRecoveryCode: () => sendRecoveryCode(ctx),
      verifyRecoveryCode: () => verifyRecoveryCode(ctx),
      submitSubscription: () => submitSubscription(ctx),
      dropSubscription: () => dropSubscription(ctx),
      toggleStartup: (enabled) => toggleStartup(ctx, enabled),
      bindInviteCode: () => bindInviteCode(ctx),
      copyInviteMessage: () =>
        copyInviteMessage(ctx, typeof navigator === "undefined" ? undefined : navigator.clipboard),
      choosePlan: (plan) => {
        area.store.set({ selectedPlanId: plan.id });
        return startCheckout(ctx, plan);
      },
      startCheckout: (plan) => startCheckout(ctx, plan),
      signOut: () => signOut(ctx),
    };
  });

  useEffect(() => {
    const ctx = area.context(connection.store, connection.bridge);
    const unsubscribe = area.store.subscribe((next) => setState(next));
    setState(area.store.get());
    const stops = [watchMembershipPoll(ctx), watchSessionRecheck(ctx), watchPlanLoads(ctx), watchReferralLoads(ctx)];
    return () => {
      unsubscribe();
      stops.forEach((stop) => stop());
    };
  }, []);

  return { state, actions };
}

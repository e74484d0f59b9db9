import type { Language, Translate } from "../../i18n";
import type { ConnectionState } from "../../connection/state";
import type { AccountState } from "../../account/session";
import type { AccountActions } from "../../account/useAccount";
import { AuthCard } from "./AuthCard";
import { GuestBindingCard } from "./GuestBindingCard";
import { RecoveryEmailCard } from "./RecoveryEmailCard";
import { RecoveryEmailRow } from "./RecoveryEmailRow";
import { SettingsPanel } from "./SettingsPanel";
import { SubscriptionPanel } from "./SubscriptionPanel";
import { UserCard } from "./UserCard";

export interface AccountViewProps {
  conn: ConnectionState;
  state: AccountState;
  language: Language;
  t: Translate;
  actions: AccountActions;
  setAutoConnect: (on: boolean) => void;
  setLanguage: (language: Language) => void;
}

/** The account view: who is signed in (or the sign-in card), the subscription, the settings. */
export function AccountView({ conn, state, language, t, actions, setAutoConnect, setLanguage }: AccountViewProps) {
  const account = conn.sessionToken ? state.currentAccount : null;
  return (
    <section class="account-view">
      {account ? (
        <>
          <UserCard account={account} t={t} onSignOut={() => void actions.signOut()} />
          {account.isGuest ? (
            <GuestBindingCard state={state} t={t} actions={actions} />
          ) : (
            <>
              <RecoveryEmailRow account={account} t={t} />
              {!account.emailVerified && <RecoveryEmailCard state={state} t={t} actions={actions} />}
            </>
          )}
        </>
      ) : (
        <AuthCard state={state} error={conn.error} notice={conn.notice} t={t} actions={actions} />
      )}
      <SubscriptionPanel subscription={conn.subscription} state={state} language={language} t={t} actions={actions} />
      <SettingsPanel
        startupEnabled={state.startupEnabled}
        startupBusy={state.startupBusy}
        autoConnect={conn.autoConnect}
        language={language}
        t={t}
        onStartup={(enabled) => void actions.toggleStartup(enabled)}
        onAutoConnect={setAutoConnect}
        onLanguage={setLanguage}
      />
    </section>
  );
}

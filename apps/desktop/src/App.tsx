import { useEffect, useRef } from "preact/hooks";
import { useAccount, useAccountArea } from "./account/useAccount";
import { useConnection } from "./connection/useConnection";
import { translator, useLanguage } from "./i18n";
import { BottomNav } from "./views/BottomNav";
import { CloseDialog } from "./views/CloseDialog";
import { ConnectionView } from "./views/ConnectionView";
import { RouteList } from "./views/RouteList";
import { TitleBar } from "./views/TitleBar";
import { AccountView } from "./views/account/AccountView";
import { MembershipView } from "./views/membership/MembershipView";
import { ReferralView } from "./views/referrals/ReferralView";
import { NoticeBar } from "./views/ui/NoticeBar";
import { useRoutePicker } from "./views/useRoutePicker";

/**
 * The page's root: a column exactly as high as the window, title bar, main area, bottom
 * navigation. Only the main area scrolls, and the membership view never does. The line list and
 * the close dialog lie over the whole window.
 */
export function App() {
  const [language, setLanguage] = useLanguage();
  // The account side's store exists first, so that the connection's start-up runs its session check.
  const area = useAccountArea();
  const connection = useConnection({ restoreSession: area.restoreSession });
  const { state, actions } = connection;
  const account = useAccount(area, connection);
  const mainRef = useRef<HTMLElement>(null);
  const picker = useRoutePicker(mainRef);
  const { view } = state;
  // The picker's button is disabled while a connect or a test runs; a list left open by a flow
  // that started from a timer (the automatic connection) goes too, so no switch can start then.
  const pickerDisabled = state.connectBusy || state.testBusy;
  useEffect(() => {
    if (pickerDisabled) picker.close();
  }, [pickerDisabled]);
  // Signed in means both a session token and an account record.
  const currentAccount = state.sessionToken ? account.state.currentAccount : null;
  const t = translator(language);
  const onConnection = view === "connection";
  const noticeBar = (
    <NoticeBar notice={state.notice} error={state.error} floating={onConnection} onDismiss={actions.dismissNotice} />
  );

  return (
    <div class="shell">
      <TitleBar onClose={actions.requestClose} />
      <main ref={mainRef} class={view === "recharge" ? "main-area is-fixed" : "main-area"} data-view={view}>
        {onConnection ? (
          <>
            {noticeBar}
            <ConnectionView state={state} account={currentAccount} t={t} picker={picker} actions={actions} />
          </>
        ) : (
          <div class="view-page">
            {noticeBar}
            {view === "account" && (
              <AccountView
                conn={state}
                state={account.state}
                language={language}
                t={t}
                actions={account.actions}
                setAutoConnect={actions.setAutoConnect}
                setLanguage={setLanguage}
              />
            )}
            {view === "recharge" && (
              <MembershipView state={account.state} language={language} t={t} actions={account.actions} />
            )}
            {view === "referrals" && (
              <ReferralView conn={state} state={account.state} language={language} t={t} actions={account.actions} />
            )}
          </div>
        )}
      </main>
      <BottomNav view={view} onSelect={actions.setView} t={t} />
      <RouteList state={state} picker={picker} onChoose={(id) => void actions.selectRoute(id)} />
      {state.closeDialogOpen && (
        <CloseDialog
          choice={state.closeDialogChoice}
          remember={state.rememberCloseChoice}
          onChoice={actions.setCloseDialogChoice}
          onRemember={actions.setRememberCloseChoice}
          onCancel={actions.cancelClose}
          onConfirm={actions.confirmClose}
        />
      )}
    </div>
  );
}

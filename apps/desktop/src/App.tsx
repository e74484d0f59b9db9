import { useEffect, useRef } from "preact/hooks";
import { useConnection } from "./connection/useConnection";
import { translator, useLanguage } from "./i18n";
import { BottomNav } from "./views/BottomNav";
import { CloseDialog } from "./views/CloseDialog";
import { ConnectionView } from "./views/ConnectionView";
import { RouteList } from "./views/RouteList";
import { TitleBar } from "./views/TitleBar";
import { ViewPlaceholder } from "./views/ViewPlaceholder";
import { NoticeBar } from "./views/ui/NoticeBar";
import { useRoutePicker } from "./views/useRoutePicker";

/**
 * The page's root: a column exactly as high as the window, title bar, main area, bottom
 * navigation. Only the main area scrolls, and the membership view never does. The line list and
 * the close dialog lie over the whole window.
 */
export function App() {
  const [language] = useLanguage();
  const { state, actions } = useConnection();
  const mainRef = useRef<HTMLElement>(null);
  const picker = useRoutePicker(mainRef);
  const { view } = state;
  // The picker's button is disabled while a connect or a test runs; a list left open by a flow
  // that started from a timer (the automatic connection) goes too, so no switch can start then.
  const pickerDisabled = state.connectBusy || state.testBusy;
  useEffect(() => {
    if (pickerDisabled) picker.close();
  }, [pickerDisabled]);
  // The account side's record; until its session flows are mounted here nobody is signed in.
  const currentAccount = null;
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
            <ViewPlaceholder view={view} t={t} />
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

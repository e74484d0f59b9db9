import { useConnection } from "./connection/useConnection";
import { translator, useLanguage } from "./i18n";
import { BottomNav } from "./views/BottomNav";
import { TitleBar } from "./views/TitleBar";
import { ViewPlaceholder } from "./views/ViewPlaceholder";

/**
 * The page's root: a column exactly as high as the window, title bar, main area, bottom
 * navigation. Only the main area scrolls, and the membership view never does.
 */
export function App() {
  const [language] = useLanguage();
  const { state, actions } = useConnection();
  const { view } = state;
  const t = translator(language);

  return (
    <div class="shell">
      <TitleBar onClose={actions.requestClose} />
      <main class={view === "recharge" ? "main-area is-fixed" : "main-area"} data-view={view}>
        <ViewPlaceholder view={view} t={t} />
      </main>
      <BottomNav view={view} onSelect={actions.setView} t={t} />
    </div>
  );
}

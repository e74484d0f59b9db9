import { useState } from "preact/hooks";
import { translator, useLanguage } from "./i18n";
import { BottomNav, type View } from "./views/BottomNav";
import { TitleBar } from "./views/TitleBar";
import { ViewPlaceholder } from "./views/ViewPlaceholder";

// The close button will run the close flow's `requestClose`; until that flow is wired in, a
// press does nothing.
const requestClose = () => {};

/**
 * The page's root: a column exactly as high as the window, title bar, main area, bottom
 * navigation. Only the main area scrolls, and the membership view never does.
 */
export function App() {
  const [language] = useLanguage();
  const [view, setView] = useState<View>("connection");
  const t = translator(language);

  return (
    <div class="shell">
      <TitleBar onClose={requestClose} />
      <main class={view === "recharge" ? "main-area is-fixed" : "main-area"} data-view={view}>
        <ViewPlaceholder view={view} t={t} />
      </main>
      <BottomNav view={view} onSelect={setView} t={t} />
    </div>
  );
}

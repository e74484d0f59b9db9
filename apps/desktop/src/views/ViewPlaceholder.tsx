import type { Translate } from "../i18n";
import type { View } from "../connection/state";
import { navTexts } from "../texts";

/** Stands in for a view whose screen is not built yet. */
export function ViewPlaceholder({ view, t }: { view: Exclude<View, "connection">; t: Translate }) {
  return (
    <section class="view-placeholder" data-view={view}>
      <h1>{t(navTexts[view])}</h1>
    </section>
  );
}

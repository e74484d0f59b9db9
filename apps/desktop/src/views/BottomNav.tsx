import type { View } from "../connection/state";
import type { Translate } from "../i18n";
import { frameTexts, navTexts } from "../texts";

export interface BottomNavProps {
  view: View;
  onSelect: (view: View) => void;
  t: Translate;
}

export function BottomNav({ view, onSelect, t }: BottomNavProps) {
  const items: Array<{ view: View; symbol: string; label: string }> = [
    { view: "connection", symbol: "⏻", label: t(navTexts.connection) },
    { view: "recharge", symbol: "✦", label: t(navTexts.recharge) },
    { view: "referrals", symbol: "♧", label: t(navTexts.referrals) },
    { view: "account", symbol: "◉", label: t(navTexts.account) },
  ];
  return (
    <nav class="bottom-nav" aria-label={frameTexts.navigation}>
      {items.map((item) => {
        const current = item.view === view;
        return (
          <button
            key={item.view}
            type="button"
            class={current ? "bottom-nav-item is-current" : "bottom-nav-item"}
            aria-current={current ? "page" : undefined}
            onClick={() => onSelect(item.view)}
          >
            <span class="bottom-nav-symbol" aria-hidden="true">
              {item.symbol}
            </span>
            <span class="bottom-nav-label">{item.label}</span>
          </button>
        );
      })}
    </nav>
  );
}

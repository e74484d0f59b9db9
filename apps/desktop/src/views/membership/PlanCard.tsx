import type { Language, Translate } from "../../i18n";
import type { Plan } from "../../account/types";
import { planInterval, planPrice, planTitle } from "../../account/prices";
import { discountBadge, membershipTexts as x, perDayText } from "../../account/texts";

export interface PlanCardProps {
  plan: Plan;
  shown: readonly Plan[];
  selected: boolean;
  busy: boolean;
  language: Language;
  t: Translate;
  onChoose: (plan: Plan) => void;
}

/** One plan as a button of fixed height: badge, title, interval, price and per-day price. */
export function PlanCard({ plan, shown, selected, busy, language, t, onChoose }: PlanCardProps) {
  const { price, perDay, discount } = planPrice(plan, shown);
  const yearly = plan.id === "yearly";
  const classes = "plan-card" + (selected ? " is-selected" : "") + (yearly ? " is-yearly" : "");
  return (
    <button type="button" class={classes} aria-pressed={selected} disabled={busy} onClick={() => onChoose(plan)}>
      {discount > 0 && <span class="plan-badge">{t(discountBadge(discount))}</span>}
      <span class="plan-main">
        <span class="plan-title">{planTitle(plan, language)}</span>
        <span class="plan-interval">{planInterval(plan, language)}</span>
      </span>
      <span class="plan-price">{price}</span>
      <span class="plan-value">
        {t(perDayText(perDay))}
        {yearly ? t(x.popular) : ""}
      </span>
      <span class="plan-mark" aria-hidden="true">
        {selected ? "✓" : ""}
      </span>
    </button>
  );
}

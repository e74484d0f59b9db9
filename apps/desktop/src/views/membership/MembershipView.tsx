import type { Language, Translate } from "../../i18n";
import type { AccountState } from "../../account/session";
import type { AccountActions } from "../../account/useAccount";
import { planInterval, planPrice, planTitle, selectedPlan, shownPlans } from "../../account/prices";
import { membershipTexts as x } from "../../account/texts";
import { Button } from "../ui/Button";
import { PlanCard } from "./PlanCard";

export interface MembershipViewProps {
  state: AccountState;
  language: Language;
  t: Translate;
  actions: Pick<AccountActions, "choosePlan" | "startCheckout">;
}

/** The plans and the order summary, laid out to fit the main area without scrolling. */
export function MembershipView({ state, language, t, actions }: MembershipViewProps) {
  const shown = shownPlans(state.servicePlans);
  const chosen = selectedPlan(shown, state.selectedPlanId);
  const busy = state.formBusy;
  return (
    <section class="membership-view">
      <header class="membership-heading">
        <h1 class="membership-title">{t(x.title)}</h1>
        <p class="membership-slogan">{t(x.slogan)}</p>
        <p class="membership-note">{t(x.note)}</p>
      </header>
      <div class="plan-list">
        {shown.map((plan) => (
          <PlanCard
            key={plan.id}
            plan={plan}
            shown={shown}
            selected={plan === chosen}
            busy={busy}
            language={language}
            t={t}
            onChoose={(p) => void actions.choosePlan(p)}
          />
        ))}
      </div>
      {chosen && (
        <div class="order-summary">
          <div class="order-body">
            <div class="order-label">{t(x.selected)}</div>
            <div class="order-plan">{planTitle(chosen, language) + " · " + planPrice(chosen, shown).price}</div>
            <div class="order-interval">{planInterval(chosen, language) + t(x.membership)}</div>
          </div>
          <Button
            variant="primary"
            class="pay-button"
            disabled={busy}
            onClick={() => void actions.startCheckout(chosen)}
          >
            {t(busy ? x.pleaseWait : x.pay) + " →"}
          </Button>
        </div>
      )}
    </section>
  );
}

// The plans the membership view shows and their prices: per-day price and the discount against
// the weekly plan, computed in whole minor units so that halves round up exactly.
import { formatMoney } from "../format";
import type { Language } from "../i18n";
import type { Plan } from "./types";

/** Shown until the service's plans arrive. */
export const FALLBACK_PLANS: readonly Plan[] = [
  { id: "weekly", label: "周卡", amount: 690, currency: "cny", interval: "7 天" },
  { id: "monthly", label: "月卡", amount: 1500, currency: "cny", interval: "30 天" },
  { id: "quarterly", label: "季卡", amount: 3900, currency: "cny", interval: "90 天" },
  { id: "yearly", label: "年卡", amount: 14900, currency: "cny", interval: "365 天" },
];

export const DEFAULT_PLAN_ID = "yearly";
const WEEKLY = "weekly";

const DAYS: Record<string, number> = { weekly: 7, monthly: 30, quarterly: 90, yearly: 365 };
const ENGLISH_TITLES: Record<string, string> = {
  weekly: "Weekly",
  monthly: "Monthly",
  quarterly: "Quarterly",
  yearly: "Annual",
};

/** Days by id (never read from the interval text); any other id counts 30. */
export function planDays(id: string): number {
  return Object.hasOwn(DAYS, id) ? DAYS[id]! : 30;
}

export function shownPlans(servicePlans: readonly Plan[]): readonly Plan[] {
  return servicePlans.length > 0 ? servicePlans : FALLBACK_PLANS;
}

/** The plan with the chosen id, else the yearly one, else the first. */
export function selectedPlan(shown: readonly Plan[], selectedPlanId: string): Plan | undefined {
  return shown.find((p) => p.id === selectedPlanId) ?? shown.find((p) => p.id === DEFAULT_PLAN_ID) ?? shown[0];
}

/** p ÷ q rounded to a whole number, halves up, exactly for integers. */
const roundHalfUp = (p: number, q: number) => Math.floor((2 * p + q) / (2 * q));

export interface PlanPrice {
  price: string;
  perDay: string;
  /** Percent saved per day against the weekly plan of the same currency; 0 shows no badge. */
  discount: number;
}

export function planPrice(plan: Plan, shown: readonly Plan[]): PlanPrice {
  const days = planDays(plan.id);
  const perDay = roundHalfUp(plan.amount, days);
  // Letter case counts: "cny" and "CNY" are different currencies here.
  const weekly = shown.find((p) => p.id === WEEKLY && p.currency === plan.currency)?.amount ?? 0;
  let discount = 0;
  if (plan.id !== WEEKLY && weekly !== 0) {
    // 100 × (1 − (amount ÷ days) ÷ (weekly ÷ 7)) = 100 × (days × weekly − 7 × amount) ÷ (days × weekly)
    discount = Math.max(0, roundHalfUp(100 * (days * weekly - 7 * plan.amount), days * weekly));
  }
  return { price: formatMoney(plan.amount, plan.currency), perDay: formatMoney(perDay, plan.currency), discount };
}

export function planTitle(plan: Plan, language: Language): string {
  return language === "en" && Object.hasOwn(ENGLISH_TITLES, plan.id) ? ENGLISH_TITLES[plan.id]! : plan.label;
}

/** In English the first " 天" reads " days". */
export function planInterval(plan: Plan, language: Language): string {
  return language === "en" ? plan.interval.replace(" 天", " days") : plan.interval;
}

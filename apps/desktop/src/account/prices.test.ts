import { describe, expect, it } from "vitest";
import { FALLBACK_PLANS, planInterval, planPrice, planTitle, selectedPlan } from "./prices";
import type { Plan } from "./types";

const plan = (id: string, amount: number, currency = "cny", interval = "30 天"): Plan => ({
  id,
  label: id,
  amount,
  currency,
  interval,
});

describe("prices of the built-in plans", () => {
  it("price, per-day price and discount of each", () => {
    expect(FALLBACK_PLANS.map((p) => [p.id, planPrice(p, FALLBACK_PLANS)])).toEqual([
      ["weekly", { price: "¥6.90", perDay: "¥0.99", discount: 0 }],
      ["monthly", { price: "¥15.00", perDay: "¥0.50", discount: 49 }],
      ["quarterly", { price: "¥39.00", perDay: "¥0.43", discount: 56 }],
      ["yearly", { price: "¥149.00", perDay: "¥0.41", discount: 59 }],
    ]);
  });

  it("the yearly plan is selected unless another id is chosen, else the first", () => {
    expect(selectedPlan(FALLBACK_PLANS, "yearly")?.id).toBe("yearly");
    expect(selectedPlan(FALLBACK_PLANS, "monthly")?.id).toBe("monthly");
    expect(selectedPlan(FALLBACK_PLANS, "gone")?.id).toBe("yearly");
    expect(selectedPlan([plan("a", 1), plan("b", 2)], "yearly")?.id).toBe("a");
    expect(selectedPlan([], "yearly")).toBeUndefined();
  });
});

describe("discount rules", () => {
  it.each([
    ["another currency than the weekly plan's", [plan("weekly", 690), plan("monthly", 1500, "usd")], 0],
    ["the currency's letter case counts", [plan("weekly", 690), plan("monthly", 1500, "CNY")], 0],
    ["no weekly plan", [plan("monthly", 1500)], 0],
    ["a weekly plan of 0", [plan("weekly", 0), plan("monthly", 1500)], 0],
    ["dearer per day than weekly", [plan("weekly", 700), plan("monthly", 6000)], 0],
    // 100 × (1 − (1050 ÷ 30) ÷ (700 ÷ 7)) = 65 exactly; 100 × (1 − 1035 ÷ 3000) = 65.5 rounds up.
    ["an exact whole number", [plan("weekly", 700), plan("monthly", 1050)], 65],
    ["an exact half rounds up", [plan("weekly", 700), plan("monthly", 1035)], 66],
  ])("%s", (_, plans, discount) => {
    expect(planPrice(plans[plans.length - 1]!, plans).discount).toBe(discount);
  });

  it("an unknown id is priced over 30 days", () => {
    const plans = [plan("weekly", 700), plan("lifetime", 3000)];
    expect(planPrice(plans[1]!, plans)).toEqual({ price: "¥30.00", perDay: "¥1.00", discount: 0 });
    const halves = [plan("weekly", 700), plan("trial", 45)];
    // 45 ÷ 30 = 1.5 minor units → 2
    expect(planPrice(halves[1]!, halves).perDay).toBe("¥0.02");
  });
});

describe("titles and intervals", () => {
  it.each([
    ["weekly", "en", "Weekly"],
    ["yearly", "en", "Annual"],
    ["custom", "en", "custom"],
    ["yearly", "zh", "yearly"],
  ] as const)("%s in %s is %s", (id, language, title) => {
    expect(planTitle(plan(id, 1), language)).toBe(title);
  });

  it("in English only the first ' 天' reads ' days'", () => {
    expect(planInterval(plan("m", 1, "cny", "30 天"), "en")).toBe("30 days");
    expect(planInterval(plan("m", 1, "cny", "30 天 + 3 天"), "en")).toBe("30 days + 3 天");
    expect(planInterval(plan("m", 1, "cny", "30 天"), "zh")).toBe("30 天");
  });
});

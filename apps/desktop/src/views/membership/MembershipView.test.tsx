import { cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, describe, expect, it, vi } from "vitest";
import { translator, type Language } from "../../i18n";
import { initialAccountState, type AccountState } from "../../account/session";
import type { Plan } from "../../account/types";
import { MembershipView } from "./MembershipView";

afterEach(cleanup);

function show(state: Partial<AccountState> = {}, language: Language = "zh") {
  const actions = { choosePlan: vi.fn(async () => {}), startCheckout: vi.fn(async () => {}) };
  render(
    <MembershipView
      state={{ ...initialAccountState(), ...state }}
      language={language}
      t={translator(language)}
      actions={actions}
    />,
  );
  const cards = () => [...document.querySelectorAll<HTMLButtonElement>(".plan-card")];
  return { actions, cards };
}

describe("membership view", () => {
  it("the built-in plans until the service's arrive; yearly selected, highlighted and popular", () => {
    const { cards } = show();
    expect(cards().map((card) => card.querySelector(".plan-title")?.textContent)).toEqual([
      "周卡",
      "月卡",
      "季卡",
      "年卡",
    ]);
    expect(cards().map((card) => card.getAttribute("aria-pressed"))).toEqual(["false", "false", "false", "true"]);
    expect(cards()[3]!.classList.contains("is-yearly")).toBe(true);
    expect(cards()[3]!.querySelector(".plan-value")?.textContent).toBe("约 ¥0.41 / 天 · 最受欢迎");
    expect(cards()[0]!.querySelector(".plan-badge")).toBeNull();
  });

  it("a card selects its plan and checks out; the pay button checks out the selected plan", () => {
    const { actions, cards } = show({ selectedPlanId: "monthly" });
    fireEvent.click(cards()[2]!);
    expect(actions.choosePlan).toHaveBeenCalledWith(expect.objectContaining({ id: "quarterly" }));
    fireEvent.click(screen.getByRole("button", { name: "前往支付 →" }));
    expect(actions.startCheckout).toHaveBeenCalledWith(expect.objectContaining({ id: "monthly" }));
    expect(document.querySelector(".order-plan")?.textContent).toBe("月卡 · ¥15.00");
  });

  it("busy: every card and the pay button wait", () => {
    const { cards } = show({ formBusy: true }, "en");
    expect(cards().every((card) => card.disabled)).toBe(true);
    expect((screen.getByRole("button", { name: "Please wait… →" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("the service's plans replace the built-in ones; a missing yearly plan selects the first", () => {
    const plans: Plan[] = [
      { id: "trial", label: "体验卡", amount: 300, currency: "usd", interval: "3 天" },
      { id: "monthly", label: "月卡", amount: 1500, currency: "cny", interval: "30 天" },
    ];
    const { cards } = show({ servicePlans: plans }, "en");
    expect(cards().map((card) => card.querySelector(".plan-title")?.textContent)).toEqual(["体验卡", "Monthly"]);
    expect(cards()[0]!.getAttribute("aria-pressed")).toBe("true");
    expect(cards()[0]!.querySelector(".plan-price")?.textContent).toBe("US$3.00");
    expect(document.querySelector(".order-interval")?.textContent).toBe("3 days membership");
  });
});

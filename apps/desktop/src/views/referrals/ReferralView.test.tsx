import { cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { useState } from "preact/hooks";
import { afterEach, describe, expect, it, vi } from "vitest";
import { translator, type Language } from "../../i18n";
import { initialAccountState, type AccountState } from "../../account/session";
import type { Account } from "../../account/types";
import { ReferralView } from "./ReferralView";

afterEach(cleanup);

const me: Account = {
  id: "a1",
  isGuest: true,
  username: "",
  email: "",
  emailVerified: false,
  remainingDays: 0,
  referralCode: "MYCODE2345",
  referralBound: false,
};

/** The view with its invite field's state kept, as App keeps it. */
function Harness({ initial, token, language }: { initial: AccountState; token: string | null; language: Language }) {
  const [state, setState] = useState(initial);
  return (
    <ReferralView
      conn={{ sessionToken: token }}
      state={state}
      language={language}
      t={translator(language)}
      actions={{
        setFields: (patch) => setState((s) => ({ ...s, ...patch })),
        bindInviteCode: vi.fn(async () => {}),
        copyInviteMessage: vi.fn(async () => {}),
      }}
    />
  );
}

function show(state: Partial<AccountState> = {}, { token = "tok" as string | null, language = "zh" as Language } = {}) {
  render(
    <Harness initial={{ ...initialAccountState(), currentAccount: me, ...state }} token={token} language={language} />,
  );
  const input = () =>
    screen.getByRole("textbox", { name: language === "en" ? "Friend invite code" : "好友邀请码" }) as HTMLInputElement;
  const bind = () => document.querySelector<HTMLButtonElement>(".referral-bind button")!;
  const figures = () => [...document.querySelectorAll(".referral-figure-value")].map((f) => f.textContent);
  return { input, bind, figures };
}

describe("referral view", () => {
  it("before any figures each shows —; a figure of 0 shows 0", () => {
    expect(show().figures()).toEqual(["—", "—", "—"]);
    cleanup();
    const stats = { invitedCount: 0, rewardedCount: 2, totalBonusDays: 14, rewards: [] };
    expect(show({ referralStats: stats }, { language: "en" }).figures()).toEqual(["0", "2", "14 days"]);
  });

  it("letters turn capitals as typed; bind enables at exactly 10 characters after trimming", () => {
    const { input, bind } = show();
    fireEvent.input(input(), { target: { value: "abc" } });
    expect(input().value).toBe("ABC");
    expect(bind().disabled).toBe(true);
    fireEvent.input(input(), { target: { value: " abcdefghjk" } });
    expect(input().value).toBe(" ABCDEFGHJK");
    expect(bind().disabled).toBe(false);
    expect(input().maxLength).toBe(10);
    expect(input().getAttribute("autocomplete")).toBe("off");
  });

  it("signed out: Loading…, the field, copy and bind off; bound: the bound text and Linked", () => {
    const signedOut = show({ currentAccount: null }, { token: null, language: "en" });
    expect(document.querySelector(".referral-code")?.textContent).toBe("Loading…");
    expect(signedOut.input().disabled).toBe(true);
    expect(signedOut.bind().disabled).toBe(true);
    expect((screen.getByRole("button", { name: "Copy invite message" }) as HTMLButtonElement).disabled).toBe(true);
    cleanup();
    const bound = show({ currentAccount: { ...me, referralBound: true } });
    expect(bound.bind().textContent).toBe("已绑定");
    expect(bound.input().disabled).toBe(true);
    expect(screen.getByText("你已绑定好友邀请码。")).toBeTruthy();
  });

  it("reward rows in the order received, uncut; none: the mark and the empty line", () => {
    const rewards = Array.from({ length: 12 }, (_, i) => ({
      id: "r" + i,
      label: "好友 " + i,
      createdAt: "2026-05-0" + ((i % 9) + 1) + "T08:00:00Z",
      bonusDays: i,
    }));
    show({ referralStats: { invitedCount: 12, rewardedCount: 12, totalBonusDays: 66, rewards } });
    const rows = [...document.querySelectorAll(".reward-row")];
    expect(rows).toHaveLength(12);
    expect(rows[3]!.querySelector(".reward-days")?.textContent).toBe("+3 天");
    expect(rows[0]!.querySelector(".reward-label")?.textContent).toBe("好友 0");
    cleanup();
    show({ referralStats: { invitedCount: 0, rewardedCount: 0, totalBonusDays: 0, rewards: [] } });
    expect(screen.getByText("还没有奖励记录，邀请好友即可开始累计会员时长。")).toBeTruthy();
  });
});

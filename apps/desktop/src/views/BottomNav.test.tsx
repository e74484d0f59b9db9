import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { translator, type Language } from "../i18n";
import type { View } from "../connection/state";
import { BottomNav } from "./BottomNav";

describe("BottomNav", () => {
  let root: HTMLDivElement;

  beforeEach(() => {
    root = document.createElement("div");
    document.body.append(root);
  });

  afterEach(() => {
    render(null, root);
    root.remove();
  });

  const mount = (view: View, language: Language = "zh", onSelect = vi.fn()) => {
    act(() => render(<BottomNav view={view} onSelect={onSelect} t={translator(language)} />, root));
    return [...root.querySelectorAll<HTMLButtonElement>("nav button")];
  };

  it.each([
    ["zh", ["⏻连接", "✦会员", "♧推荐", "◉账户"]],
    ["en", ["⏻Connect", "✦Membership", "♧Invite", "◉Account"]],
  ] as const)("labels the four buttons in %s", (language, expected) => {
    const buttons = mount("connection", language);
    expect(root.querySelector("nav")?.getAttribute("aria-label")).toBe("主导航");
    expect(buttons.map((button) => button.textContent)).toEqual(expected);
  });

  it("each button selects its view", () => {
    const onSelect = vi.fn();
    const buttons = mount("connection", "zh", onSelect);
    buttons.forEach((button) => act(() => button.click()));
    expect(onSelect.mock.calls).toEqual([["connection"], ["recharge"], ["referrals"], ["account"]]);
  });

  it("marks only the current view's button", () => {
    const buttons = mount("referrals");
    expect(buttons.map((button) => button.classList.contains("is-current"))).toEqual([false, false, true, false]);
    expect(buttons.map((button) => button.getAttribute("aria-current"))).toEqual([null, null, "page", null]);
  });
});

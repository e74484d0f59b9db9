import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "./App";
import { fakeBridge } from "./connection/testSupport";
import { languageKey } from "./i18n";

describe("App", () => {
  let root: HTMLDivElement;

  beforeEach(() => {
    localStorage.clear();
    root = document.createElement("div");
    document.body.append(root);
  });

  afterEach(() => {
    render(null, root);
    root.remove();
    vi.restoreAllMocks();
    delete window.kelo;
  });

  const mount = () => act(() => render(<App />, root));
  const main = () => root.querySelector<HTMLElement>("main.main-area")!;
  const navButton = (index: number) => root.querySelectorAll<HTMLButtonElement>(".bottom-nav button")[index]!;

  it("stacks title bar, main area and navigation, starting on the connection view", () => {
    mount();
    const shell = root.querySelector(".shell")!;
    expect([...shell.children].map((child) => child.className.split(" ")[0])).toEqual([
      "titlebar",
      "main-area",
      "bottom-nav",
    ]);
    expect(main().dataset.view).toBe("connection");
  });

  it("the navigation switches the view; only the membership view stops scrolling", () => {
    mount();
    const seen: Array<[string | undefined, boolean]> = [];
    for (const index of [1, 2, 3, 0]) {
      act(() => navButton(index).click());
      seen.push([main().dataset.view, main().classList.contains("is-fixed")]);
    }
    expect(seen).toEqual([
      ["recharge", true],
      ["referrals", false],
      ["account", false],
      ["connection", false],
    ]);
    expect(navButton(0).classList.contains("is-current")).toBe(true);
  });

  it("the title bar's close button runs the close flow", () => {
    const bridge = fakeBridge();
    window.kelo = bridge;
    localStorage.setItem("kelo.closeChoice", "tray");
    mount();
    act(() => root.querySelector<HTMLButtonElement>('button[aria-label="关闭"]')!.click());
    expect(bridge.close).toHaveBeenCalledTimes(1);
    expect(bridge.exit).not.toHaveBeenCalled();
  });

  it("applies the stored language at start", () => {
    localStorage.setItem(languageKey, "en");
    document.title = "entry page";
    mount();
    expect(document.title).toBe("Pellix");
    expect(document.documentElement.lang).toBe("en");
    expect(navButton(0).textContent).toContain("Connect");
  });

  it.each([
    [["en-US", "fr-FR"], "en", "Connect"],
    [["fr-FR", "en-US"], "zh", "连接"],
  ])("first start with %j stores %s", (languages, stored, label) => {
    vi.spyOn(navigator, "languages", "get").mockReturnValue(languages);
    mount();
    expect(localStorage.getItem(languageKey)).toBe(stored);
    expect(navButton(0).textContent).toContain(label);
  });
});

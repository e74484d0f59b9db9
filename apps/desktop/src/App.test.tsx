import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "./App";
import { settleApiBaseUrl } from "./bridge/apiBase";
import { fakeBridge } from "./connection/testSupport";
import { languageKey } from "./i18n";

// The address bootstrap as the bridge set-up settles it; these tests have no account service, so
// every request of the account client fails at once, as without a network.
settleApiBaseUrl("");

describe("App", () => {
  let root: HTMLDivElement;

  beforeEach(() => {
    localStorage.clear();
    vi.stubGlobal(
      "fetch",
      vi.fn(async () => Promise.reject(new TypeError("Failed to fetch"))),
    );
    root = document.createElement("div");
    document.body.append(root);
  });

  afterEach(() => {
    render(null, root);
    root.remove();
    vi.restoreAllMocks();
    vi.unstubAllGlobals();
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

  it("a close request with no remembered choice opens the dialog, whose confirm acts and closes it", async () => {
    const bridge = fakeBridge();
    window.kelo = bridge;
    mount();
    const closeButton = root.querySelector<HTMLButtonElement>('button[aria-label="关闭"]')!;
    act(() => closeButton.click());
    const dialog = () => root.querySelector('[role="dialog"]');
    expect(dialog()?.getAttribute("aria-labelledby")).toBe("close-dialog-heading");
    act(() => root.querySelector<HTMLButtonElement>(".close-dialog-buttons .ui-button-quiet")!.click());
    expect(dialog()).toBeNull();
    expect(bridge.close).not.toHaveBeenCalled();

    act(() => closeButton.click());
    act(() => root.querySelectorAll<HTMLInputElement>('input[type="radio"]')[1]!.click());
    act(() => root.querySelector<HTMLInputElement>('input[type="checkbox"]')!.click());
    act(() => root.querySelector<HTMLButtonElement>(".close-confirm")!.click());
    expect(dialog()).toBeNull();
    expect(bridge.exit).toHaveBeenCalledTimes(1);
    expect(localStorage.getItem("kelo.closeChoice")).toBe("exit");
  });

  it("the notice bar floats on the connection view and is the first block elsewhere", async () => {
    const bridge = fakeBridge();
    bridge.testConnection.mockRejectedValue("公网检查失败");
    bridge.getSubscription.mockResolvedValue({
      configured: true,
      host: "h",
      updatedAt: null,
      nodes: [{ id: "direct:a", name: "东京", region: "" }],
      traffic: null,
      expireAt: null,
    });
    window.kelo = bridge;
    mount();
    await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
    await act(async () => {
      root.querySelector<HTMLButtonElement>(".line-test-button")!.click();
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
    const bar = () => root.querySelector<HTMLElement>(".notice-bar");
    expect(bar()?.textContent).toBe("公网检查失败×");
    expect(bar()?.classList.contains("is-floating")).toBe(true);
    act(() => navButton(3).click());
    expect(bar()?.classList.contains("is-floating")).toBe(false);
    expect(main().querySelector(".view-page")?.firstElementChild).toBe(bar());
    act(() => root.querySelector<HTMLButtonElement>('button[aria-label="关闭提示"]')!.click());
    expect(bar()).toBeNull();
  });

  it("an open line list closes when a flow that disables the picker starts", async () => {
    const bridge = fakeBridge();
    bridge.getSubscription.mockResolvedValue({
      configured: true,
      host: "h",
      updatedAt: null,
      nodes: [{ id: "direct:a", name: "东京", region: "" }],
      traffic: null,
      expireAt: null,
    });
    bridge.connect.mockReturnValue(new Promise(() => {}));
    window.kelo = bridge;
    localStorage.setItem("kelo.autoConnect", "true");
    vi.useFakeTimers();
    try {
      mount();
      await act(async () => void (await vi.advanceTimersByTimeAsync(0)));
      act(() => root.querySelector<HTMLButtonElement>('button[aria-label="选择线路"]')!.click());
      expect(root.querySelector('[role="listbox"]')).not.toBeNull();
      await act(async () => void (await vi.advanceTimersByTimeAsync(700)));
      expect(bridge.connect).toHaveBeenCalledTimes(1);
      expect(root.querySelector('[role="listbox"]')).toBeNull();
    } finally {
      vi.useRealTimers();
    }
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

import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { TitleBar } from "./TitleBar";
import { unhandledRejectionsDuring } from "./testing";

type Loose = { kelo?: { minimize(): Promise<unknown> } };

describe("TitleBar", () => {
  let root: HTMLDivElement;

  beforeEach(() => {
    root = document.createElement("div");
    document.body.append(root);
  });

  afterEach(() => {
    render(null, root);
    root.remove();
    delete (window as Loose).kelo;
  });

  const mount = (onClose = vi.fn()) => {
    act(() => render(<TitleBar onClose={onClose} />, root));
    const button = (name: string) => root.querySelector<HTMLButtonElement>(`button[aria-label="${name}"]`)!;
    return { onClose, minimize: button("最小化"), close: button("关闭") };
  };

  it("shows the brand and the two buttons with their glyphs and names", () => {
    const { minimize, close } = mount();
    expect(root.querySelector(".titlebar img")?.getAttribute("src")).toBe("/pellix-mark.svg");
    expect(root.querySelector(".titlebar")?.textContent).toContain("Pellix");
    expect(minimize.textContent).toBe("\u2212");
    expect(close.textContent).toBe("\u00d7");
    expect(minimize.disabled || close.disabled).toBe(false);
  });

  it("marks the bar as the drag region, with the buttons inside it", () => {
    const { minimize, close } = mount();
    const bar = root.querySelector("[data-drag-region]");
    expect(bar?.classList.contains("titlebar")).toBe(true);
    expect(bar?.contains(minimize) && bar.contains(close)).toBe(true);
  });

  it("close runs the close handler and nothing else", () => {
    const minimizeSpy = vi.fn(() => Promise.resolve());
    (window as Loose).kelo = { minimize: minimizeSpy };
    const { onClose, close } = mount();
    act(() => close.click());
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(minimizeSpy).not.toHaveBeenCalled();
  });

  it("minimize calls the bridge and ignores its failure", async () => {
    // Not a vi.fn: a spy subscribes to the promise it returns, which would hide an unhandled one.
    let calls = 0;
    (window as Loose).kelo = {
      minimize: () => {
        calls += 1;
        return Promise.reject("窗口不可用");
      },
    };
    const { onClose, minimize } = mount();
    expect(await unhandledRejectionsDuring(() => act(() => minimize.click()))).toEqual([]);
    expect(calls).toBe(1);
    expect(onClose).not.toHaveBeenCalled();
  });

  it("minimize outside the application does nothing", () => {
    const { minimize } = mount();
    expect(() => act(() => minimize.click())).not.toThrow();
  });
});

import { cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, describe, expect, it, vi } from "vitest";
import { NoticeBar } from "./NoticeBar";

afterEach(cleanup);

describe("NoticeBar", () => {
  it.each([
    ["the error wins over the notice", "已选择线路", "核心启动失败", true, "核心启动失败", "alert", "is-error"],
    ["the notice alone", "已切换到全局代理。", "", false, "已切换到全局代理。", "status", "is-notice"],
    ["an empty error lets the notice show", "正在切换到 东京…", "", true, "正在切换到 东京…", "status", "is-notice"],
  ] as const)("%s", (_name, notice, error, floating, shown, role, tone) => {
    render(<NoticeBar notice={notice} error={error} floating={floating} onDismiss={() => {}} />);
    const bar = screen.getByRole(role);
    expect(bar.textContent).toBe(shown + "×");
    expect(bar.classList.contains(tone)).toBe(true);
    expect(bar.classList.contains("is-floating")).toBe(floating);
  });

  it("shows nothing while both texts are empty", () => {
    const { container } = render(<NoticeBar notice="" error="" floating onDismiss={() => {}} />);
    expect(container.innerHTML).toBe("");
  });

  it("the × button dismisses", () => {
    const onDismiss = vi.fn();
    render(<NoticeBar notice="n" error="e" floating={false} onDismiss={onDismiss} />);
    fireEvent.click(screen.getByRole("button", { name: "关闭提示" }));
    expect(onDismiss).toHaveBeenCalledTimes(1);
  });
});

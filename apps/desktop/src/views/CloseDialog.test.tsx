import { cleanup, fireEvent, render, screen, within } from "@testing-library/preact";
import { afterEach, describe, expect, it, vi } from "vitest";
import { CloseDialog } from "./CloseDialog";

afterEach(cleanup);

function show(choice: "tray" | "exit" = "tray", remember = false) {
  const handlers = { onChoice: vi.fn(), onRemember: vi.fn(), onCancel: vi.fn(), onConfirm: vi.fn() };
  render(<CloseDialog choice={choice} remember={remember} {...handlers} />);
  return handlers;
}

describe("CloseDialog", () => {
  it("is a modal dialog titled by its heading, with two choices, the tick box and two buttons", () => {
    show();
    const dialog = screen.getByRole("dialog", { name: "关闭Pellix" });
    expect(dialog.getAttribute("aria-modal")).toBe("true");
    expect(within(dialog).getByText("请选择关闭窗口后的操作。")).toBeTruthy();
    const radios = within(dialog).getAllByRole("radio") as HTMLInputElement[];
    expect(radios.map((r) => [r.name, r.checked])).toEqual([
      ["close-choice", true],
      ["close-choice", false],
    ]);
    expect(within(dialog).getByRole("radio", { name: "最小化到托盘 程序继续在后台运行" })).toBe(radios[0]);
    expect(within(dialog).getByRole("radio", { name: "直接关闭 退出Pellix" })).toBe(radios[1]);
    expect((within(dialog).getByRole("checkbox", { name: "记住我的选项" }) as HTMLInputElement).checked).toBe(false);
    expect(
      within(dialog)
        .getAllByRole("button")
        .map((b) => b.textContent),
    ).toEqual(["取消", "确定"]);
  });

  it.each(["tray", "exit"] as const)("marks only the selected row (%s) with the tick", (choice) => {
    show(choice, true);
    const rows = [...document.querySelectorAll(".close-choice")];
    expect(rows.map((row) => row.classList.contains("is-selected"))).toEqual([choice === "tray", choice === "exit"]);
    expect(rows.map((row) => row.querySelector(".close-choice-tick")!.textContent)).toEqual(
      choice === "tray" ? ["✓", ""] : ["", "✓"],
    );
    expect((screen.getByRole("checkbox") as HTMLInputElement).checked).toBe(true);
  });

  it("hands each control's change to its handler", () => {
    const h = show();
    fireEvent.click(screen.getByRole("radio", { name: /直接关闭/ }));
    fireEvent.click(screen.getByRole("checkbox", { name: "记住我的选项" }));
    fireEvent.click(screen.getByRole("button", { name: "确定" }));
    fireEvent.click(screen.getByRole("button", { name: "取消" }));
    expect(h.onChoice).toHaveBeenCalledWith("exit");
    expect(h.onRemember).toHaveBeenCalledWith(true);
    expect(h.onConfirm).toHaveBeenCalledTimes(1);
    expect(h.onCancel).toHaveBeenCalledTimes(1);
  });

  it("a press on the backdrop cancels; a press inside the dialog and the Escape key do not", () => {
    const h = show();
    const dialog = screen.getByRole("dialog");
    fireEvent.mouseDown(dialog);
    fireEvent.mouseDown(within(dialog).getByText("请选择关闭窗口后的操作。"));
    fireEvent.keyDown(dialog, { key: "Escape" });
    fireEvent.keyDown(document, { key: "Escape" });
    expect(h.onCancel).not.toHaveBeenCalled();
    fireEvent.mouseDown(dialog.parentElement!);
    expect(h.onCancel).toHaveBeenCalledTimes(1);
    expect(h.onConfirm).not.toHaveBeenCalled();
  });
});

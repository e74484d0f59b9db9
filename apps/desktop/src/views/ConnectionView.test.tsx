import { cleanup, fireEvent, render, screen, within } from "@testing-library/preact";
import { useRef } from "preact/hooks";
import { afterEach, describe, expect, it, vi } from "vitest";
import { initialConnectionState, type ConnectionState } from "../connection/state";
import { accountLine, memoryStorage, subLine } from "../connection/testSupport";
import { translator, type Language } from "../i18n";
import { ConnectionView, type ConnectionViewActions } from "./ConnectionView";
import { RouteList } from "./RouteList";
import type { TileAccount } from "./screenState";
import { useRoutePicker } from "./useRoutePicker";

afterEach(cleanup);

const subs = [subLine("a", "东京 A"), subLine("b", "大阪 B")];
const configured = {
  configured: true,
  host: "sub.example.com",
  updatedAt: null,
  nodes: subs,
  traffic: null,
  expireAt: null,
};

type ScreenProps = {
  state: ConnectionState;
  account: TileAccount | null;
  language: Language;
  actions: ConnectionViewActions & { selectRoute: (id: string) => void };
};

function Screen({ state, account, language, actions }: ScreenProps) {
  const main = useRef<HTMLElement>(null);
  const picker = useRoutePicker(main);
  return (
    <>
      <main ref={main}>
        <ConnectionView state={state} account={account} t={translator(language)} picker={picker} actions={actions} />
      </main>
      <RouteList state={state} picker={picker} onChoose={actions.selectRoute} />
    </>
  );
}

/** `currentAccount` stands for the account side's record, kept apart from the connection state. */
type Patch = Partial<ConnectionState> & { currentAccount?: TileAccount };

function show({ currentAccount, ...patch }: Patch = {}, language: Language = "zh") {
  const actions = {
    togglePower: vi.fn(),
    testRoute: vi.fn(),
    toggleSmartSplit: vi.fn(),
    setView: vi.fn(),
    selectRoute: vi.fn(),
  };
  const state = { ...initialConnectionState(memoryStorage()), ...patch };
  const view = render(<Screen state={state} account={currentAccount ?? null} language={language} actions={actions} />);
  return { actions, view };
}

const power = () => screen.getByRole("button", { name: /VPN$/ });

describe("note text", () => {
  it.each([
    [
      "connecting wins over connected",
      { connectBusy: true, vpnConnected: true },
      "正在建立安全连接…",
      "Establishing a secure connection…",
    ],
    [
      "connected",
      { vpnConnected: true },
      "连接已加密，网络流量受到保护。",
      "Your connection is encrypted and protected.",
    ],
    ["no line, signed out", {}, "登录账户后即可开启安全连接。", "Sign in to start a secure connection."],
    ["no line, signed in without a plan", { sessionToken: "tok" }, "选择套餐后即可连接。", "Choose a plan to connect."],
    [
      "no subscription line, a member",
      { sessionToken: "tok", isMember: true },
      "点击电源按钮开启连接。",
      "Press the power button to connect.",
    ],
    [
      "a subscription line, signed out",
      { subscriptionNodes: subs },
      "点击电源按钮开启连接。",
      "Press the power button to connect.",
    ],
  ] as const)("%s", (_name, patch, zh, en) => {
    show(patch);
    expect(screen.getByText(zh)).toBeTruthy();
    cleanup();
    show(patch, "en");
    expect(screen.getByText(en)).toBeTruthy();
  });
});

describe("power button and state line", () => {
  it.each([
    ["disconnected", {}, "连接 VPN", "未连接", "Disconnected", "", false],
    ["connected", { vpnConnected: true }, "断开 VPN", "已连接", "Connected", "is-connected", false],
    ["connecting", { connectBusy: true }, "连接 VPN", "正在连接", "Connecting", "is-busy", true],
    ["disconnecting", { connectBusy: true, vpnConnected: true }, "断开 VPN", "正在连接", "Connecting", "is-busy", true],
  ] as const)("%s", (_name, patch, name, zh, en, tone, disabled) => {
    show(patch);
    const button = screen.getByRole("button", { name });
    expect(button.className).toBe(tone ? "power-button " + tone : "power-button");
    expect((button as HTMLButtonElement).disabled).toBe(disabled);
    const line = screen.getByText(zh);
    // The state line is green whenever connected, also while a disconnect runs.
    expect(line.classList.contains("is-connected")).toBe((patch as Partial<ConnectionState>).vpnConnected === true);
    cleanup();
    show(patch, "en");
    expect(screen.getByText(en)).toBeTruthy();
    expect(screen.getByRole("button", { name }).getAttribute("aria-label")).toBe(name);
  });

  it("a press runs the power flow", () => {
    const { actions } = show({ subscriptionNodes: subs });
    fireEvent.click(power());
    expect(actions.togglePower).toHaveBeenCalledTimes(1);
  });
});

describe("line test button and line picker", () => {
  it.each([
    ["idle", {}, "测试线路", false, false],
    ["testing", { testBusy: true }, "测试中…", true, true],
    ["connecting", { connectBusy: true }, "测试线路", true, true],
  ] as const)("%s", (_name, patch, label, testDisabled, pickerDisabled) => {
    const { actions } = show({ ...patch, subscriptionNodes: subs });
    const test = screen.getByRole("button", { name: label }) as HTMLButtonElement;
    const picker = screen.getByRole("button", { name: "选择线路" }) as HTMLButtonElement;
    expect([test.disabled, picker.disabled]).toEqual([testDisabled, pickerDisabled]);
    fireEvent.click(test);
    fireEvent.click(picker);
    expect(actions.testRoute).toHaveBeenCalledTimes(testDisabled ? 0 : 1);
    expect(screen.queryByRole("listbox")).toBe(
      pickerDisabled ? null : screen.getByRole("listbox", { name: "可用线路" }),
    );
  });

  it.each([
    ["no line chosen", ""],
    ["an id no list holds", "direct:gone"],
  ])("shows 自动选择 with %s, also in English", (_name, selectedRouteId) => {
    show({ subscriptionNodes: subs, selectedRouteId }, "en");
    expect(screen.getByRole("button", { name: "选择线路" }).textContent).toBe("自动选择");
    expect(screen.getByText("Current route").nextElementSibling?.textContent).toBe("自动选择");
  });

  it("lists the automatic choice, then each group under its label, marking the chosen line", () => {
    show({ subscriptionNodes: subs, accountNodes: [accountLine("hk1", "香港 1")], selectedRouteId: "direct:b" });
    const button = screen.getByRole("button", { name: "选择线路" });
    expect(button.getAttribute("aria-haspopup")).toBe("listbox");
    expect(button.getAttribute("aria-expanded")).toBe("false");
    fireEvent.click(button);
    expect(button.getAttribute("aria-expanded")).toBe("true");
    const list = screen.getByRole("listbox", { name: "可用线路" });
    expect(list.textContent).toBe("线路选择⌖自动选择订阅线路⌖东京 A⌖大阪 B✓账户套餐线路⌖香港 1");
    const options = within(list).getAllByRole("option");
    expect(options.map((o) => o.getAttribute("aria-selected"))).toEqual(["false", "false", "true", "false"]);
  });

  it("choosing closes the list and then chooses; Escape and an outside press close without choosing", () => {
    const { actions } = show({ subscriptionNodes: subs });
    const button = screen.getByRole("button", { name: "选择线路" });
    fireEvent.click(button);
    fireEvent.click(screen.getByRole("option", { name: /大阪 B/ }));
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(actions.selectRoute).toHaveBeenCalledWith("direct:b");

    fireEvent.click(button);
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByRole("listbox")).toBeNull();

    fireEvent.click(button);
    fireEvent.pointerDown(within(screen.getByRole("listbox")).getByText("订阅线路"));
    expect(screen.getByRole("listbox")).toBeTruthy();
    fireEvent.pointerDown(screen.getByText("当前线路"));
    expect(screen.queryByRole("listbox")).toBeNull();

    fireEvent.click(button);
    fireEvent.click(button);
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(actions.selectRoute).toHaveBeenCalledTimes(1);
  });
});

describe("tiles", () => {
  it("without a stored subscription both tiles stand side by side; with one only smart routing", () => {
    show();
    expect(screen.getByText("账户套餐")).toBeTruthy();
    cleanup();
    show({ subscription: configured, subscriptionNodes: subs });
    expect(screen.queryByText("账户套餐")).toBeNull();
    expect(screen.getByText("智能分流").closest(".tile")?.classList.contains("is-wide")).toBe(true);
  });

  it.each([
    [true, "国内流量直连", "Domestic traffic direct"],
    [false, "所有流量走 VPN", "All traffic through VPN"],
  ])("the smart-routing switch, on %s", (smartSplit, zh, en) => {
    const { actions } = show({ smartSplit, connectBusy: true });
    const toggle = screen.getByRole("switch", { name: "智能分流" }) as HTMLButtonElement;
    expect(toggle.getAttribute("aria-checked")).toBe(String(smartSplit));
    expect(toggle.disabled).toBe(false);
    expect(screen.getByText(zh)).toBeTruthy();
    fireEvent.click(toggle);
    expect(actions.toggleSmartSplit).toHaveBeenCalledTimes(1);
    cleanup();
    show({ smartSplit }, "en");
    expect(screen.getByRole("switch", { name: "Smart routing" })).toBeTruthy();
    expect(screen.getByText(en)).toBeTruthy();
  });

  type TileCase = [string, Patch, string[], string[], string];
  const tileCases: TileCase[] = [
    [
      "signed out",
      {},
      ["账户套餐", "未开通", "登录后管理账户", "登录 →"],
      ["Membership", "Inactive", "Sign in to manage account", "Sign in →"],
      "account",
    ],
    [
      "a guest",
      { sessionToken: "tok", currentAccount: { isGuest: true, remainingDays: 0 } },
      ["游客账户", "已分配", "可稍后绑定登录账号", "绑定 →"],
      ["Guest account", "Ready", "Link an account later", "Link →"],
      "account",
    ],
    [
      "a signed-in non-member",
      { sessionToken: "tok", currentAccount: { isGuest: false, remainingDays: 0 } },
      ["账户套餐", "未开通", "选择套餐开启连接", "查看套餐 →"],
      ["Membership", "Inactive", "Choose a plan to connect", "Plans →"],
      "recharge",
    ],
    [
      "a member with 30 days left",
      { sessionToken: "tok", currentAccount: { isGuest: false, remainingDays: 30 }, isMember: true },
      ["账户套餐", "已开通", "剩余 30 天", "账户 →"],
      ["Membership", "Active", "30 days left", "Account →"],
      "account",
    ],
    [
      "a guest member",
      { sessionToken: "tok", currentAccount: { isGuest: true, remainingDays: 7 }, isMember: true },
      ["游客账户", "已开通", "剩余 7 天", "绑定 →"],
      ["Guest account", "Active", "7 days left", "Link →"],
      "account",
    ],
  ];
  it.each(tileCases)("the account tile for %s", (_name, patch, zh, en, target) => {
    const tileTexts = () => {
      const tile = screen.getByText(/→$/).closest(".tile")!;
      const link = within(tile as HTMLElement).getByRole("button");
      return [
        tile.querySelector(".tile-heading span")!.textContent,
        tile.querySelector(".ui-badge")!.textContent,
        tile.querySelector(".tile-text")!.textContent,
        link.textContent,
      ];
    };
    const { actions } = show(patch);
    expect(tileTexts()).toEqual(zh);
    fireEvent.click(screen.getByRole("button", { name: zh[3] }));
    expect(actions.setView).toHaveBeenCalledWith(target);
    cleanup();
    show(patch, "en");
    expect(tileTexts()).toEqual(en);
  });

  it("the badge is green only for a member", () => {
    show({ sessionToken: "tok", currentAccount: { isGuest: false, remainingDays: 3 }, isMember: true });
    expect(screen.getByText("已开通").className).toBe("ui-badge ui-badge-green");
    cleanup();
    show({ sessionToken: "tok", currentAccount: { isGuest: true, remainingDays: 0 } });
    expect(screen.getByText("已分配").className).toBe("ui-badge ui-badge-grey");
  });
});

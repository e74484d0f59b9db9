import { cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, describe, expect, it, vi } from "vitest";
import { initialConnectionState, type ConnectionState } from "../../connection/state";
import { memoryStorage } from "../../connection/testSupport";
import { translator, type Language } from "../../i18n";
import { initialAccountState, type AccountState } from "../../account/session";
import type { Account } from "../../account/types";
import type { AccountActions } from "../../account/useAccount";
import { AccountView } from "./AccountView";

afterEach(cleanup);

const account = (patch: Partial<Account> = {}): Account => ({
  id: "0123456789abcdef01234567",
  isGuest: false,
  username: "",
  email: "",
  emailVerified: false,
  remainingDays: 0,
  referralCode: "ABCDEFGHJK",
  referralBound: false,
  ...patch,
});

function actions(): AccountActions {
  const flow = () => vi.fn(async () => {});
  return {
    setFields: vi.fn(),
    switchAuthView: vi.fn(),
    submitAuth: flow(),
    bindGuestAccount: flow(),
    sendRecoveryCode: flow(),
    verifyRecoveryCode: flow(),
    submitSubscription: flow(),
    dropSubscription: flow(),
    toggleStartup: flow(),
    bindInviteCode: flow(),
    copyInviteMessage: flow(),
    choosePlan: flow(),
    startCheckout: flow(),
    signOut: flow(),
  };
}

function show({
  signedIn,
  conn = {},
  state = {},
  language = "zh",
}: { signedIn?: Account; conn?: Partial<ConnectionState>; state?: Partial<AccountState>; language?: Language } = {}) {
  const a = actions();
  const connState = { ...initialConnectionState(memoryStorage()), sessionToken: signedIn ? "tok" : null, ...conn };
  const accountState = { ...initialAccountState(), currentAccount: signedIn ?? null, ...state };
  render(
    <AccountView
      conn={connState}
      state={accountState}
      language={language}
      t={translator(language)}
      actions={a}
      setAutoConnect={vi.fn()}
      setLanguage={vi.fn()}
    />,
  );
  return a;
}

describe("user card", () => {
  it.each([
    ["a guest", account({ isGuest: true }), "zh", "K", "游客账户", "游客 ID：0123456789ab · 可绑定登录信息", false],
    [
      "a guest in English",
      account({ isGuest: true }),
      "en",
      "K",
      "Guest account",
      "Guest ID: 0123456789ab · bind sign-in details anytime",
      false,
    ],
    [
      "a verified user",
      account({ username: "alice01", email: "a@example.com", emailVerified: true }),
      "zh",
      "A",
      "alice01",
      "找回邮箱已验证",
      true,
    ],
    [
      "an e-mail only, pending",
      account({ email: "zoe@example.com" }),
      "en",
      "Z",
      "zoe@example.com",
      "Email pending verification",
      true,
    ],
    ["neither name nor e-mail", account(), "zh", "K", "账户", "未绑定找回邮箱", true],
    ["neither, in English", account(), "en", "K", "Account", "No recovery email", true],
  ] as const)("%s", (_, signedIn, language, avatar, name, detail, canSignOut) => {
    show({ signedIn, language });
    expect(document.querySelector(".user-avatar")?.textContent).toBe(avatar);
    expect(document.querySelector(".user-name")?.textContent).toBe(name);
    expect(document.querySelector(".user-detail")?.textContent).toBe(detail);
    expect(screen.queryByRole("button", { name: language === "en" ? "Sign out" : "退出登录" }) !== null).toBe(
      canSignOut,
    );
  });

  it("a guest gets the binding card; a user the recovery row, and its card only until verified", () => {
    show({ signedIn: account({ isGuest: true }) });
    expect(screen.getByText("绑定登录账号")).toBeTruthy();
    expect(screen.queryByText("找回邮箱")).toBeNull();
    cleanup();
    show({ signedIn: account({ username: "bob001" }) });
    expect(screen.getByText("尚未绑定")).toBeTruthy();
    expect(screen.getByRole("button", { name: "发送验证码" })).toBeTruthy();
    cleanup();
    show({ signedIn: account({ username: "bob001", email: "b@example.com", emailVerified: true }) });
    expect(screen.getByText("已验证 ✓")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "发送验证码" })).toBeNull();
  });

  it("an account record without a token counts as signed out", () => {
    show({ state: { currentAccount: account({ username: "ghost01" }) } });
    expect(screen.getByRole("heading", { name: "欢迎回来" })).toBeTruthy();
  });
});

describe("sign-in card", () => {
  const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement;
  const rules = (input: HTMLInputElement) => ({
    type: input.type,
    required: input.required,
    pattern: input.getAttribute("pattern"),
    min: input.minLength,
    max: input.maxLength,
    autocomplete: input.getAttribute("autocomplete"),
  });

  it.each([
    [
      "login",
      [
        ["用户名或邮箱", { type: "text", required: true, pattern: null, min: -1, max: 254, autocomplete: "username" }],
        [
          "登录密码",
          { type: "password", required: true, pattern: null, min: -1, max: -1, autocomplete: "current-password" },
        ],
      ],
    ],
    [
      "register",
      [
        [
          "用户名",
          { type: "text", required: true, pattern: "[A-Za-z0-9]{6,20}", min: 6, max: 20, autocomplete: "username" },
        ],
        [
          "找回邮箱（选填）",
          { type: "email", required: false, pattern: null, min: -1, max: -1, autocomplete: "email" },
        ],
        [
          "登录密码",
          {
            type: "password",
            required: true,
            pattern: "[A-Za-z0-9]{6,20}",
            min: 6,
            max: 20,
            autocomplete: "new-password",
          },
        ],
      ],
    ],
    [
      "forgot",
      [["邮箱地址", { type: "email", required: true, pattern: null, min: -1, max: -1, autocomplete: "email" }]],
    ],
    [
      "reset",
      [
        ["邮箱地址", { type: "email", required: true, pattern: null, min: -1, max: -1, autocomplete: "email" }],
        [
          "新密码",
          {
            type: "password",
            required: true,
            pattern: "[A-Za-z0-9]{6,20}",
            min: 6,
            max: 20,
            autocomplete: "new-password",
          },
        ],
        ["邮箱验证码", { type: "text", required: true, pattern: null, min: -1, max: 6, autocomplete: null }],
      ],
    ],
  ] as const)("the %s view's fields, in order, with their rules", (authView, fields) => {
    show({ state: { authView } });
    const labels = [...document.querySelectorAll(".auth-card .form-field-label")].map((label) => label.textContent);
    expect(labels).toEqual(fields.map(([label]) => label));
    for (const [label, expected] of fields) expect(rules(field(label)), label).toEqual(expected);
  });

  it("the code field hints a numeric keyboard; the resend button goes back to the forgot view", () => {
    const a = show({ state: { authView: "reset" } });
    expect(field("邮箱验证码").getAttribute("inputmode")).toBe("numeric");
    fireEvent.click(screen.getByRole("button", { name: "重发验证码" }));
    expect(a.switchAuthView).toHaveBeenCalledWith("forgot");
  });

  it("the bar's texts show again under the fields; busy, the submit waits", () => {
    show({ conn: { error: "用户名或密码错误。", notice: "n" }, state: { formBusy: true } });
    expect(document.querySelector(".auth-error")?.textContent).toBe("用户名或密码错误。");
    expect(document.querySelector(".auth-notice")?.textContent).toBe("n");
    const submit = screen.getByRole("button", { name: "请稍候…" }) as HTMLButtonElement;
    expect(submit.disabled).toBe(true);
  });

  it.each([
    ["login", ["创建新账户", "忘记密码？"]],
    ["register", ["返回登录", "已有账户？"]],
    ["forgot", ["返回登录"]],
    ["reset", ["返回登录"]],
  ] as const)("the %s view's switch links", (authView, links) => {
    show({ state: { authView } });
    expect([...document.querySelectorAll(".auth-link")].map((link) => link.textContent)).toEqual(links);
  });
});

describe("subscription panel", () => {
  const stored = {
    configured: true,
    host: "sub.example.com",
    updatedAt: "2026-05-01T08:00:00Z",
    nodes: [{ id: "direct:a", name: "A", region: "" }],
    traffic: { uploadBytes: 0, downloadBytes: 0, totalBytes: 1024 ** 3 },
    expireAt: null,
  };

  it("is closed when built; open, it shows the host, the time, and the figures", () => {
    show({ conn: { subscription: stored }, language: "en" });
    const heading = screen.getByRole("button", { name: /Subscription link/ });
    expect(heading.getAttribute("aria-expanded")).toBe("false");
    expect(screen.queryByRole("textbox", { name: "Subscription URL" })).toBeNull();
    fireEvent.click(heading);
    expect(heading.getAttribute("aria-expanded")).toBe("true");
    const link = screen.getByRole("textbox", { name: "Subscription URL" }) as HTMLInputElement;
    expect([link.type, link.required, link.getAttribute("autocomplete")]).toEqual(["url", true, "off"]);
    expect(document.querySelector(".subscription-status-line")?.textContent).toBe(
      "sub.example.com · " + new Date("2026-05-01T08:00:00Z").toLocaleString("en-US"),
    );
    expect([...document.querySelectorAll(".figure-value")].map((v) => v.textContent)).toEqual(["1.00 GB", "未提供"]);
    expect(screen.getAllByText("1 routes imported")).toHaveLength(2);
  });

  it("nothing stored: the empty line; busy, import and remove wait", () => {
    show({ state: { formBusy: true } });
    fireEvent.click(screen.getByRole("button", { name: /订阅链接/ }));
    expect(screen.getByText("尚未导入订阅链接。")).toBeTruthy();
    expect((screen.getByRole("button", { name: "导入中…" }) as HTMLButtonElement).disabled).toBe(true);
  });
});

describe("settings rows", () => {
  it("the log-on switch waits while busy; the other two never do", () => {
    const a = show({ state: { startupEnabled: true, startupBusy: true }, conn: { autoConnect: false } });
    const startup = screen.getByRole("switch", { name: "开机启动" }) as HTMLButtonElement;
    expect([startup.getAttribute("aria-checked"), startup.disabled]).toEqual(["true", true]);
    const auto = screen.getByRole("switch", { name: "启动时自动连接" }) as HTMLButtonElement;
    expect(auto.disabled).toBe(false);
    expect((screen.getByRole("combobox", { name: "语言" }) as HTMLSelectElement).value).toBe("zh");
    cleanup();
    const b = show({ state: { startupEnabled: false } });
    fireEvent.click(screen.getByRole("switch", { name: "开机启动" }));
    expect(b.toggleStartup).toHaveBeenCalledWith(true);
    expect(a.toggleStartup).not.toHaveBeenCalled();
  });
});

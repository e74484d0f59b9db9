// @vitest-environment node
/// <reference types="node" />
// The session flows against the real local account service, on a free loopback port.
import { describe, expect, it, vi } from "vitest";
import { deferred, subLine } from "../connection/testSupport";
import { loadPage, useLocalService, type Page } from "./testSupport";

const service = useLocalService();
const count = service.count;
const control = service.control;
const page = (options: { storedToken?: string | null; base?: string } = {}) =>
  loadPage(options.base ?? service.url, options);
const signedIn = (p: Page) => p.signedIn();

describe("start-up check", () => {
  it("without a stored token: a new guest, stored, with its notice", async () => {
    const p = await page();
    await p.session.restoreSession(p.ctx);
    const { currentAccount, servicePlans } = p.account.get();
    expect(currentAccount).toMatchObject({ isGuest: true, remainingDays: 0 });
    expect(p.conn.get()).toMatchObject({
      sessionToken: p.stored(),
      notice: "已为你分配游客 ID，可直接购买套餐。",
      error: "",
      isMember: false,
    });
    expect(servicePlans.map((plan) => plan.id)).toEqual(["weekly", "monthly", "quarterly", "yearly"]);
    // A non-member's lines are not asked for.
    expect(count("GET /api/client/nodes")).toBe(0);
    expect(p.conn.get().accountNodes).toEqual([]);
  });

  it("a stored token the service accepts signs in without a notice, and a member gets its lines", async () => {
    const guest = await control("/api/auth/guest", {});
    await control("/__test/grant", { token: guest.token, days: 5 });
    const p = await page({ storedToken: guest.token });
    p.conn.set({ selectedRouteId: "direct:old" });
    await p.session.restoreSession(p.ctx);
    expect(p.account.get().currentAccount?.id).toBe(guest.account.id);
    const { notice, isMember, accountNodes, selectedRouteId } = p.conn.get();
    expect(notice).toBe("");
    expect(isMember).toBe(true);
    expect(accountNodes.length).toBeGreaterThan(0);
    // A sign-in replaces any earlier choice with the first account line.
    expect(selectedRouteId).toBe(accountNodes[0]!.id);
    expect(count("POST /api/auth/guest")).toBe(1); // only the fixture's
  });

  it("a stored token the service refuses is cleared and a guest created", async () => {
    const p = await page({ storedToken: "pxs_revoked" });
    await p.session.restoreSession(p.ctx);
    expect(p.bridge.clearSession).toHaveBeenCalledTimes(1);
    expect(p.stored()).not.toBe("pxs_revoked");
    expect(p.conn.get().notice).toBe("已为你分配游客 ID，可直接购买套餐。");
    expect(signedIn(p)).toBe(true);
  });

  it("an unreachable service keeps the token; the next focus checks again and signs in", async () => {
    const guest = await control("/api/auth/guest", {});
    const { port, url } = service;
    await service.stop();
    const p = await page({ storedToken: guest.token, base: url });
    await p.session.restoreSession(p.ctx);
    expect(p.stored()).toBe(guest.token);
    expect(p.bridge.clearSession).not.toHaveBeenCalled();
    expect(signedIn(p)).toBe(false);
    expect(p.conn.get().error).not.toBe("");

    // The service is back on the same address, with empty data.
    await service.restart(port);
    const focus = new EventTarget();
    const stop = p.runtime.watchSessionRecheck(p.ctx, focus);
    focus.dispatchEvent(new Event("focus"));
    await vi.waitFor(() => expect(signedIn(p)).toBe(true));
    stop();
    // The restarted service did not know the token, so it was refused, cleared and a guest made.
    expect(p.bridge.clearSession).toHaveBeenCalledTimes(1);
  });

  it("a service failure that does not refuse the token keeps it, signed out with the service's text", async () => {
    const guest = await control("/api/auth/guest", {});
    await control("/__test/fail", { status: 503, path: "/api/account", message: "服务维护中" });
    const p = await page({ storedToken: guest.token });
    await p.session.restoreSession(p.ctx);
    expect(p.stored()).toBe(guest.token);
    expect(p.conn.get().error).toBe("服务维护中");
    expect(signedIn(p)).toBe(false);

    const focus = new EventTarget();
    p.runtime.watchSessionRecheck(p.ctx, focus);
    focus.dispatchEvent(new Event("focus"));
    await vi.waitFor(() => expect(p.account.get().currentAccount?.id).toBe(guest.account.id));
    expect(p.conn.get().error).toBe("");
  });

  it("the second look runs once for a burst of focus events, and not at all once signed in", async () => {
    const guest = await control("/api/auth/guest", {});
    await control("/__test/fail", { status: 502, path: "/api/account" });
    const p = await page({ storedToken: guest.token });
    await p.session.restoreSession(p.ctx);
    const focus = new EventTarget();
    p.runtime.watchSessionRecheck(p.ctx, focus);
    for (let i = 0; i < 3; i++) focus.dispatchEvent(new Event("focus"));
    await vi.waitFor(() => expect(p.signedIn()).toBe(true));
    expect(count("GET /api/account")).toBe(2);
    focus.dispatchEvent(new Event("focus"));
    await new Promise((resolve) => setTimeout(resolve, 30));
    expect(count("GET /api/account")).toBe(2);
  });

  it.each([
    ["the service refuses", "service", "请求失败，请稍后重试。"],
    ["storing the token fails with a blank text", "store", "游客账户暂时无法创建，请检查网络后重试。"],
  ])("no guest can be created when %s: its text, signed out", async (_, fault, shown) => {
    const p = await page();
    if (fault === "service") await control("/__test/fail", { status: 500, path: "/api/auth/guest" });
    else p.bridge.setSession.mockRejectedValue(" ");
    await p.session.restoreSession(p.ctx);
    expect(p.conn.get().error).toBe(shown);
    expect(signedIn(p)).toBe(false);
  });
});

/**
 * Lets the requests `match` picks reach the service but holds their answers back until
 * `release`: a slow service, as seen from the page.
 */
function slowAnswers(match: (method: string, url: string) => boolean) {
  const realFetch = globalThis.fetch;
  const gate = deferred<void>();
  let held = 0;
  const spy = vi.spyOn(globalThis, "fetch").mockImplementation(async (input, init) => {
    const response = await realFetch(input, init);
    if (match(init?.method ?? "GET", String(input))) {
      held += 1;
      await gate.promise;
    }
    return response;
  });
  return {
    held: () => held,
    release: () => {
      gate.resolve();
      spy.mockRestore();
    },
  };
}

describe("a session change while the start-up or focus check waits", () => {
  const signInAsUser = async (p: Page) => {
    const user = await control("/api/auth/register", { username: "carol01", password: "secret123", email: "" });
    p.account.set({ authView: "login", formUsername: "carol01", formPassword: "secret123" });
    await p.flows.submitAuth(p.ctx);
    return user.account.id as string;
  };
  const isGuestCreation = (method: string, url: string) => method === "POST" && url.endsWith("/api/auth/guest");
  const isAccountRead = (method: string, url: string) => method === "GET" && url.endsWith("/api/account");

  type Row = [string, { storedToken?: string; firstCheckFails?: boolean }, typeof isGuestCreation];
  const rows: Row[] = [
    ["the start-up check's slow guest creation", {}, isGuestCreation],
    ["the start-up check's slow refusal of a stored token", { storedToken: "pxs_revoked" }, isAccountRead],
    ["the focus check's slow account read", { storedToken: "guest", firstCheckFails: true }, isAccountRead],
  ];

  it.each(rows)("a sign-in during %s survives its answer", async (_, setup, slow) => {
    let storedToken = setup.storedToken;
    if (storedToken === "guest") storedToken = (await control("/api/auth/guest", {})).token;
    const p = await page({ storedToken });
    const focus = new EventTarget();
    let check: Promise<void>;
    if (setup.firstCheckFails) {
      await control("/__test/fail", { status: 503, path: "/api/account" });
      await p.session.restoreSession(p.ctx);
      expect(signedIn(p)).toBe(false);
      p.runtime.watchSessionRecheck(p.ctx, focus);
    }
    const service = slowAnswers(slow);
    if (setup.firstCheckFails) {
      focus.dispatchEvent(new Event("focus"));
      check = Promise.resolve();
    } else {
      check = p.session.restoreSession(p.ctx);
    }
    await vi.waitFor(() => expect(service.held()).toBe(1));

    const userId = await signInAsUser(p);
    const userToken = p.conn.get().sessionToken;
    expect(p.stored()).toBe(userToken);
    service.release();
    await check;
    await new Promise((resolve) => setTimeout(resolve, 50));

    expect(p.account.get().currentAccount).toMatchObject({ id: userId, isGuest: false, username: "carol01" });
    expect(p.conn.get()).toMatchObject({ sessionToken: userToken, notice: "登录成功。", error: "" });
    expect(p.stored()).toBe(userToken);
    expect(p.bridge.clearSession).not.toHaveBeenCalled();
  });

  it("a guest creation that answers while the sign-in's token is being stored neither stores nor shows the guest", async () => {
    const p = await page();
    // The back end stores tokens in the order it is asked; the first one asked for after this
    // point (the user's) takes its time.
    const store = p.bridge.setSession.getMockImplementation()!;
    const userStored = deferred<void>();
    let queue: Promise<void> = Promise.resolve();
    let holdNext = false;
    p.bridge.setSession.mockImplementation((token: string) => {
      const held = holdNext;
      holdNext = false;
      queue = queue.then(async () => {
        if (held) await userStored.promise;
        await store(token);
      });
      return queue;
    });
    const service = slowAnswers(isGuestCreation);
    const check = p.session.restoreSession(p.ctx);
    await vi.waitFor(() => expect(service.held()).toBe(1));

    holdNext = true;
    const signingIn = signInAsUser(p);
    await vi.waitFor(() => expect(p.bridge.setSession).toHaveBeenCalledTimes(1));
    service.release();
    await new Promise((resolve) => setTimeout(resolve, 50)); // the guest's answer is in
    userStored.resolve();
    const userId = await signingIn;
    await check;
    await new Promise((resolve) => setTimeout(resolve, 50));

    const userToken = p.bridge.setSession.mock.calls[0]![0];
    expect(p.bridge.setSession.mock.calls.map(([token]) => token)).toEqual([userToken]);
    expect(p.stored()).toBe(userToken);
    expect(p.conn.get()).toMatchObject({ sessionToken: userToken, notice: "登录成功。", error: "" });
    expect(p.account.get().currentAccount).toMatchObject({ id: userId, isGuest: false });
  });

  it("a sign-in and sign-out during a slow guest creation leave the page signed out, nothing stored", async () => {
    const p = await page();
    const service = slowAnswers(isGuestCreation);
    const check = p.session.restoreSession(p.ctx);
    await vi.waitFor(() => expect(service.held()).toBe(1));
    await signInAsUser(p);
    await p.session.signOut(p.ctx);
    service.release();
    await check;

    expect(signedIn(p)).toBe(false);
    expect(p.stored()).toBeNull();
    expect(p.conn.get().notice).toBe("已退出登录。");
    // The guest the service made meanwhile was never stored, and the next creation is a new one.
    const setTokens = p.bridge.setSession.mock.calls.map(([token]) => token);
    expect(setTokens).toHaveLength(1);
    await p.session.startCheckout(p.ctx, {
      id: "weekly",
      label: "周卡",
      amount: 690,
      currency: "cny",
      interval: "7 天",
    });
    expect(count("POST /api/auth/guest")).toBe(2);
  });
});

describe("the shared guest creation", () => {
  it("two concurrent callers make one request and get the same account; a failed one is forgotten", async () => {
    const p = await page();
    const [a, b] = await Promise.all([p.session.ensureGuestSession(p.bridge), p.session.ensureGuestSession(p.bridge)]);
    expect(a).toBe(b);
    expect(count("POST /api/auth/guest")).toBe(1);
    expect(p.bridge.setSession).toHaveBeenCalledTimes(1);

    const q = await page();
    await control("/__test/fail", { status: 500, path: "/api/auth/guest" });
    await expect(q.session.ensureGuestSession(q.bridge)).rejects.toThrow();
    const again = await q.session.ensureGuestSession(q.bridge);
    expect(again.account.isGuest).toBe(true);
    expect(count("POST /api/auth/guest")).toBe(3);
  });
});

describe("register, sign in, sign out", () => {
  it("registers and signs in as a user; signing out clears everything and shows the connection view", async () => {
    const p = await page();
    await p.session.restoreSession(p.ctx);
    const result = await p.api.apiClient.register("alice01", "secret123", "");
    await p.session.completeSignIn(p.ctx, result);
    expect(p.conn.get().notice).toBe("登录成功。");
    expect(p.account.get().currentAccount).toMatchObject({ isGuest: false, username: "alice01" });
    expect(p.stored()).toBe(result.token);

    p.conn.set({ subscriptionNodes: [subLine("a")], vpnConnected: true, view: "account" });
    await p.session.signOut(p.ctx);
    expect(p.bridge.disconnect).toHaveBeenCalled();
    expect(p.stored()).toBeNull();
    expect(p.account.get()).toMatchObject({ currentAccount: null, servicePlans: [] });
    expect(p.conn.get()).toMatchObject({
      sessionToken: null,
      isMember: false,
      accountNodes: [],
      vpnConnected: false,
      selectedRouteId: "direct:a",
      view: "connection",
      notice: "已退出登录。",
    });

    const login = await p.api.apiClient.login("alice01", "secret123");
    await p.session.completeSignIn(p.ctx, login);
    expect(p.account.get().currentAccount?.id).toBe(result.account.id);
  });

  it("a sign-out whose command fails stops there and stays signed in", async () => {
    const p = await page();
    await p.session.restoreSession(p.ctx);
    const token = p.conn.get().sessionToken;
    p.bridge.clearSession.mockRejectedValueOnce("无法删除登录状态。");
    await p.session.signOut(p.ctx);
    expect(p.conn.get()).toMatchObject({ sessionToken: token, error: "无法删除登录状态。" });
    expect(p.stored()).toBe(token);
  });

  it("lines that arrive after a sign-out are dropped", async () => {
    const guest = await control("/api/auth/guest", {});
    await control("/__test/grant", { token: guest.token, days: 5 });
    const p = await page();
    const signIn = p.session.completeSignIn(p.ctx, {
      token: guest.token,
      account: { ...guest.account, remainingDays: 5 },
    });
    await p.session.signOut(p.ctx);
    await signIn;
    expect(p.conn.get()).toMatchObject({ sessionToken: null, accountNodes: [] });
  });
});

describe("startCheckout", () => {
  it("waits for the start-up check and uses the guest it created; opens the link", async () => {
    const p = await page();
    const session = deferred<string | null>();
    p.bridge.getSession.mockImplementationOnce(() => session.promise);
    p.session.restoreSession(p.ctx);
    const checkout = p.session.startCheckout(p.ctx, {
      id: "monthly",
      label: "月卡",
      amount: 1500,
      currency: "cny",
      interval: "30 天",
    });
    expect(p.account.get().formBusy).toBe(true);
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(count("POST /api/billing/checkout")).toBe(0);
    session.resolve(null);
    await checkout;

    expect(count("POST /api/auth/guest")).toBe(1);
    expect(p.bridge.openCheckout).toHaveBeenCalledTimes(1);
    const url = new URL(p.bridge.openCheckout.mock.calls[0]![0]);
    expect([url.protocol, url.hostname]).toEqual(["https:", "checkout.paynura.com"]);
    expect(p.conn.get().notice).toBe("已打开安全收银台。付款完成后，账户权益会自动更新。");
    expect(p.account.get().formBusy).toBe(false);
  });

  it("signed out with no stored token: creates the guest itself, with the short notice", async () => {
    const p = await page();
    p.bridge.openCheckout.mockImplementationOnce(async () => {
      expect(p.conn.get().notice).toBe("已为你分配游客 ID。");
    });
    await p.session.startCheckout(p.ctx, {
      id: "weekly",
      label: "周卡",
      amount: 690,
      currency: "cny",
      interval: "7 天",
    });
    expect(p.bridge.openCheckout).toHaveBeenCalledTimes(1);
    expect(signedIn(p)).toBe(true);
  });

  it.each([
    [
      "the service's text",
      () => control("/__test/fail", { status: 400, path: "/api/billing/checkout", message: "套餐已下架" }),
      undefined,
      "套餐已下架",
    ],
    ["not the back end's own text", async () => {}, "支付地址不是有效的安全收银台地址。", "暂时无法创建支付订单。"],
  ])("a failure shows %s", async (_, arrange, openFailure, shown) => {
    const p = await page();
    await p.session.restoreSession(p.ctx);
    await arrange();
    if (openFailure) p.bridge.openCheckout.mockRejectedValueOnce(openFailure);
    await p.session.startCheckout(p.ctx, {
      id: "yearly",
      label: "年卡",
      amount: 14900,
      currency: "cny",
      interval: "365 天",
    });
    expect(p.conn.get().error).toBe(shown);
    expect(p.account.get().formBusy).toBe(false);
  });
});

describe("refreshAccount and the membership poll", () => {
  it("membership granted in the service shows up through the poll and on focus, only on the membership view", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    const p = await page();
    await p.session.restoreSession(p.ctx);
    const token = p.conn.get().sessionToken!;
    const focus = new EventTarget();
    const stop = p.runtime.watchMembershipPoll(p.ctx, focus);

    await control("/__test/grant", { token, days: 30 });
    vi.advanceTimersByTime(12_000);
    focus.dispatchEvent(new Event("focus"));
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(count("GET /api/account")).toBe(0); // not on the membership view

    p.conn.set({ view: "recharge" });
    expect(count("GET /api/account")).toBe(0); // entering does not refresh at once
    vi.advanceTimersByTime(12_000);
    await vi.waitFor(() => expect(p.conn.get().isMember).toBe(true));
    expect(p.account.get().currentAccount?.remainingDays).toBe(30);
    await vi.waitFor(() => expect(p.conn.get().accountNodes.length).toBeGreaterThan(0));
    expect(p.conn.get().selectedRouteId).toBe(p.conn.get().accountNodes[0]!.id);

    await control("/__test/grant", { token, days: -30 });
    p.conn.set({ subscriptionNodes: [subLine("s1")] });
    focus.dispatchEvent(new Event("focus"));
    await vi.waitFor(() => expect(p.conn.get().isMember).toBe(false));
    expect(p.conn.get()).toMatchObject({ accountNodes: [], selectedRouteId: "direct:s1" });

    p.conn.set({ view: "account" });
    const before = count("GET /api/account");
    vi.advanceTimersByTime(36_000);
    focus.dispatchEvent(new Event("focus"));
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(count("GET /api/account")).toBe(before);
    stop();
  });

  it("a failed refresh changes nothing", async () => {
    const p = await page();
    await p.session.restoreSession(p.ctx);
    const before = { conn: p.conn.get(), account: p.account.get() };
    await control("/__test/fail", { status: 500, path: "/api/billing/orders" });
    await expect(p.session.refreshAccount(p.ctx)).rejects.toThrow();
    expect(p.conn.get()).toBe(before.conn);
    expect(p.account.get()).toBe(before.account);
  });
});

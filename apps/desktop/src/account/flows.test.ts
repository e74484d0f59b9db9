// @vitest-environment node
/// <reference types="node" />
// The account area's flows; those that reach the account service run against the real local one.
import { describe, expect, it, vi } from "vitest";
import { accountLine, deferred, subLine } from "../connection/testSupport";
import { loadPage, useLocalService, type Page } from "./testSupport";

const service = useLocalService();
const page = (options: { storedToken?: string | null } = {}) => loadPage(service.url, options);

async function asGuest(): Promise<Page> {
  const p = await page();
  await p.session.restoreSession(p.ctx);
  return p;
}

describe("the sign-in card", () => {
  it("registers: signed in, its notice, the password emptied and the user name kept", async () => {
    const p = await page();
    p.account.set({ authView: "register", formUsername: "alice01", formPassword: "secret123", formEmail: "" });
    await p.flows.submitAuth(p.ctx);
    expect(p.signedIn()).toBe(true);
    expect(p.conn.get().notice).toBe("账户创建成功。你可以稍后在账户页验证找回邮箱。");
    expect(p.account.get()).toMatchObject({ formPassword: "", formUsername: "alice01", formBusy: false });
    expect(p.account.get().currentAccount).toMatchObject({ username: "alice01", isGuest: false });
  });

  it("signs in; a wrong password shows the service's text and keeps the fields", async () => {
    await service.control("/api/auth/register", { username: "bobby01", password: "secret123", email: "" });
    const p = await page();
    p.account.set({ authView: "login", formUsername: "bobby01", formPassword: "wrong999" });
    await p.flows.submitAuth(p.ctx);
    expect(p.conn.get().error).toBe("用户名或密码错误。");
    expect(p.account.get().formPassword).toBe("wrong999");
    expect(p.signedIn()).toBe(false);

    p.account.set({ formPassword: "secret123" });
    await p.flows.submitAuth(p.ctx);
    expect(p.conn.get()).toMatchObject({ error: "", notice: "登录成功。" });
    expect(p.account.get().formPassword).toBe("");
  });

  it("forgot and reset: the service's messages, the views in turn, then a sign-in with the new password", async () => {
    await service.control("/api/auth/register", {
      username: "carol01",
      password: "secret123",
      email: "carol@example.com",
    });
    const p = await page();
    p.account.set({ authView: "forgot", formEmail: "carol@example.com" });
    await p.flows.submitAuth(p.ctx);
    expect(p.account.get()).toMatchObject({ authView: "reset", formEmail: "carol@example.com" });
    expect(p.conn.get().notice).toBe("如果该邮箱已注册，重置验证码已发送，请查收。");

    const { code } = await service.control("/__test/email-code?email=carol%40example.com");
    p.account.set({ formCode: code, formPassword: "newpass1" });
    await p.flows.submitAuth(p.ctx);
    expect(p.account.get()).toMatchObject({ authView: "login", formCode: "", formPassword: "" });
    expect(p.conn.get().notice).toBe("密码已更新，请使用新密码登录。");

    p.account.set({ formUsername: "carol@example.com", formPassword: "newpass1" });
    await p.flows.submitAuth(p.ctx);
    expect(p.signedIn()).toBe(true);
  });

  it("a failure of the back end while storing the token shows the general sentence", async () => {
    const p = await page();
    p.bridge.setSession.mockRejectedValueOnce("登录状态保存失败。");
    p.account.set({ authView: "register", formUsername: "dave001", formPassword: "secret123" });
    await p.flows.submitAuth(p.ctx);
    expect(p.conn.get().error).toBe("操作失败，请稍后再试。");
    expect(p.signedIn()).toBe(false);
  });

  it("a switch link clears both texts and keeps the fields", async () => {
    const p = await page();
    p.conn.set({ error: "e", notice: "n" });
    p.account.set({ formUsername: "kept01" });
    p.flows.switchAuthView(p.ctx, "register");
    expect(p.conn.get()).toMatchObject({ error: "", notice: "" });
    expect(p.account.get()).toMatchObject({ authView: "register", formUsername: "kept01" });
  });

  it("formBusy is set while the request runs", async () => {
    const p = await page();
    const answer = deferred<{ message: string }>();
    vi.spyOn(p.api.apiClient, "forgotPassword").mockReturnValueOnce(answer.promise);
    p.account.set({ authView: "forgot", formEmail: "x@example.com" });
    const run = p.flows.submitAuth(p.ctx);
    expect(p.account.get().formBusy).toBe(true);
    answer.resolve({ message: "ok" });
    await run;
    expect(p.account.get().formBusy).toBe(false);
  });
});

describe("guest binding and the recovery address", () => {
  it("binds a guest into a user account with its notice; a user account is not sent again", async () => {
    const p = await asGuest();
    const guestId = p.account.get().currentAccount!.id;
    p.account.set({ formUsername: "guest001", formPassword: "secret123", formEmail: "" });
    await p.flows.bindGuestAccount(p.ctx);
    expect(p.account.get().currentAccount).toMatchObject({ id: guestId, isGuest: false, username: "guest001" });
    expect(p.conn.get().notice).toBe("登录账号已绑定，会员和订单会保留。");
    expect(p.account.get().formPassword).toBe("");
    expect(p.stored()).toBe(p.conn.get().sessionToken);

    const before = service.count("POST /api/account/bind");
    await p.flows.bindGuestAccount(p.ctx);
    expect(service.count("POST /api/account/bind")).toBe(before);
  });

  it("a refused binding shows the service's text", async () => {
    await service.control("/api/auth/register", { username: "taken01", password: "secret123", email: "" });
    const p = await asGuest();
    p.account.set({ formUsername: "taken01", formPassword: "secret123" });
    await p.flows.bindGuestAccount(p.ctx);
    expect(p.conn.get().error).toBe("该用户名已被使用。");
    expect(p.account.get().currentAccount?.isGuest).toBe(true);
  });

  it("sends the code without re-reading the account; verifying it replaces the account", async () => {
    const p = await page();
    p.account.set({ authView: "register", formUsername: "erin001", formPassword: "secret123" });
    await p.flows.submitAuth(p.ctx);

    p.account.set({ recoveryEmail: "erin@example.com" });
    await p.flows.sendRecoveryCode(p.ctx);
    expect(p.conn.get().notice).toContain("erin@example.com");
    expect(p.account.get().currentAccount?.email).toBe("");

    const { code } = await service.control("/__test/email-code?email=erin%40example.com");
    p.account.set({ recoveryCode: code === "000000" ? "111111" : "000000" });
    await p.flows.verifyRecoveryCode(p.ctx);
    expect(p.conn.get().error).toBe("验证码错误或已过期。");

    p.account.set({ recoveryCode: code });
    await p.flows.verifyRecoveryCode(p.ctx);
    expect(p.conn.get()).toMatchObject({ error: "", notice: "找回邮箱已验证。" });
    expect(p.account.get().currentAccount).toMatchObject({ email: "erin@example.com", emailVerified: true });
  });
});

describe("the subscription panel", () => {
  const summary = (keys: string[]) => ({
    configured: true,
    host: "sub.example.com",
    updatedAt: "2026-05-01T08:00:00Z",
    nodes: keys.map((key) => subLine(key)),
    traffic: null,
    expireAt: null,
  });

  it("imports the trimmed link: the lines, the first one chosen, the field emptied, the count in the notice", async () => {
    const p = await page();
    p.bridge.importSubscription.mockResolvedValueOnce(summary(["a", "b"]));
    p.conn.set({ selectedRouteId: "hk-01", vpnConnected: true });
    p.account.set({ subscriptionUrlInput: "  https://sub.example.com/s?t=1 " });
    await p.flows.submitSubscription(p.ctx);
    expect(p.bridge.importSubscription).toHaveBeenCalledWith("https://sub.example.com/s?t=1");
    expect(p.conn.get()).toMatchObject({
      selectedRouteId: "direct:a",
      vpnConnected: true,
      notice: "订阅导入成功，已添加 2 条线路。",
    });
    expect(p.conn.get().subscriptionNodes).toHaveLength(2);
    expect(p.bridge.connect).not.toHaveBeenCalled();
    expect(p.account.get()).toMatchObject({ subscriptionUrlInput: "", formBusy: false });
  });

  it.each([
    ["the parser's message", new Error("无法识别订阅内容。"), "无法识别订阅内容。"],
    ["the fallback for a back-end text", "订阅下载失败：HTTP 404", "导入订阅失败，请检查链接后重试。"],
  ])("a failed import shows %s and keeps the stored lines and the field", async (_, failure, shown) => {
    const p = await page();
    p.conn.set({ subscriptionNodes: [subLine("old")] });
    p.account.set({ subscriptionUrlInput: "https://x.example/s" });
    p.bridge.importSubscription.mockRejectedValueOnce(failure);
    await p.flows.submitSubscription(p.ctx);
    expect(p.conn.get().error).toBe(shown);
    expect(p.conn.get().subscriptionNodes).toEqual([subLine("old")]);
    expect(p.account.get()).toMatchObject({ subscriptionUrlInput: "https://x.example/s", formBusy: false });
  });

  it.each([
    ["a subscription line selected: the first account line", "direct:a", [accountLine("hk")], "hk"],
    ["a subscription line selected, no account line: the automatic choice", "direct:a", [], ""],
    ["an account line selected: it stays", "jp", [accountLine("hk"), accountLine("jp")], "jp"],
  ])("removing with %s", async (_, selected, accountNodes, after) => {
    const p = await page();
    p.conn.set({
      subscription: summary(["a"]),
      subscriptionNodes: [subLine("a")],
      selectedRouteId: selected,
      accountNodes,
      vpnConnected: true,
      notice: "kept",
    });
    p.bridge.getVpnStatus.mockResolvedValueOnce({ connected: false });
    await p.flows.dropSubscription(p.ctx);
    expect(p.conn.get()).toMatchObject({
      selectedRouteId: after,
      vpnConnected: false,
      subscriptionNodes: [],
      notice: "已移除本机保存的订阅链接。",
    });
    expect(p.conn.get().subscription).toEqual({
      configured: false,
      host: "",
      updatedAt: null,
      nodes: [],
      traffic: null,
      expireAt: null,
    });
  });

  it("a failed removal shows the fallback, not the back end's text, and changes nothing else", async () => {
    const p = await page();
    p.conn.set({ subscriptionNodes: [subLine("a")], selectedRouteId: "direct:a" });
    p.bridge.removeSubscription.mockRejectedValueOnce("无法删除订阅文件。");
    await p.flows.dropSubscription(p.ctx);
    expect(p.conn.get()).toMatchObject({ error: "移除订阅失败。", selectedRouteId: "direct:a" });
    expect(p.conn.get().subscriptionNodes).toHaveLength(1);
  });
});

describe("settings rows", () => {
  it("the log-on switch: busy while it runs, its notices, and the back end's text on failure", async () => {
    const p = await page();
    const answer = deferred<void>();
    p.bridge.setStartupEnabled.mockReturnValueOnce(answer.promise);
    const on = p.flows.toggleStartup(p.ctx, true);
    expect(p.account.get().startupBusy).toBe(true);
    answer.resolve();
    await on;
    expect(p.account.get()).toMatchObject({ startupEnabled: true, startupBusy: false });
    expect(p.conn.get().notice).toBe("已设置开机启动。");

    p.bridge.setStartupEnabled.mockRejectedValueOnce("计划任务创建失败：拒绝访问。");
    await p.flows.toggleStartup(p.ctx, false);
    expect(p.account.get()).toMatchObject({ startupEnabled: true, startupBusy: false });
    expect(p.conn.get().error).toBe("计划任务创建失败：拒绝访问。");

    await p.flows.toggleStartup(p.ctx, false);
    expect(p.conn.get().notice).toBe("已关闭开机启动。");
  });

  it("the setting is read once at start; a failure leaves the switch off", async () => {
    const p = await page();
    p.bridge.getStartupEnabled.mockResolvedValueOnce(true);
    await p.flows.readStartupSetting(p.ctx);
    expect(p.account.get().startupEnabled).toBe(true);
    const q = await page();
    q.bridge.getStartupEnabled.mockRejectedValueOnce("x");
    await q.flows.readStartupSetting(q.ctx);
    expect(q.account.get().startupEnabled).toBe(false);
    expect(q.conn.get().error).toBe("");
  });
});

describe("referrals", () => {
  it("binds a friend's code: the service's message, the field emptied, the account marked bound", async () => {
    const inviter = await service.control("/api/auth/guest", {});
    const p = await asGuest();
    p.account.set({ inviteCodeInput: inviter.account.referralCode });
    await p.flows.bindInviteCode(p.ctx);
    expect(p.conn.get().notice).toBe("邀请码绑定成功，好友首次充值后邀请人将获得时长奖励。");
    expect(p.account.get()).toMatchObject({ inviteCodeInput: "" });
    expect(p.account.get().currentAccount?.referralBound).toBe(true);

    p.account.set({ inviteCodeInput: inviter.account.referralCode });
    await p.flows.bindInviteCode(p.ctx);
    expect(p.conn.get().error).toBe("已绑定过邀请码。");
  });

  it("copies the invite message, or tells the code when the clipboard refuses", async () => {
    const p = await asGuest();
    const code = p.account.get().currentAccount!.referralCode;
    const writeText = vi.fn(async () => {});
    await p.flows.copyInviteMessage(p.ctx, { writeText });
    expect(writeText).toHaveBeenCalledWith(
      `Pellix 邀请码：${code}\n安装后打开「推荐」页绑定，好友首次充值成功后我可获得会员时长奖励。`,
    );
    expect(p.conn.get().notice).toBe("邀请文案已复制，发给好友即可。");

    await p.flows.copyInviteMessage(p.ctx, { writeText: async () => Promise.reject(new Error("NotAllowedError")) });
    expect(p.conn.get()).toMatchObject({ notice: "你的邀请码是：" + code, error: "" });
    await p.flows.copyInviteMessage(p.ctx, undefined);
    expect(p.conn.get().notice).toBe("你的邀请码是：" + code);
  });

  it("the figures load on each entry while signed in; an answer after leaving is dropped", async () => {
    const p = await asGuest();
    const stop = p.flows.watchReferralLoads(p.ctx);
    p.conn.set({ view: "referrals" });
    await vi.waitFor(() =>
      expect(p.account.get().referralStats).toEqual({
        invitedCount: 0,
        rewardedCount: 0,
        totalBonusDays: 0,
        rewards: [],
      }),
    );

    p.account.set({ referralStats: null });
    p.conn.set({ view: "connection" });
    p.conn.set({ view: "referrals" });
    p.conn.set({ view: "account" });
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(p.account.get().referralStats).toBeNull();
    expect(service.count("GET /api/referrals")).toBe(2);

    await service.control("/__test/fail", { status: 503, path: "/api/referrals" });
    p.conn.set({ view: "referrals" });
    await vi.waitFor(() => expect(p.conn.get().error).toBe("请求失败，请稍后重试。"));
    stop();
  });

  it("a sign-out forgets the figures and rewards, so the next account never sees them", async () => {
    const inviter = await service.control("/api/auth/register", {
      username: "inviter01",
      password: "secret123",
      email: "",
    });
    const friend = await service.control("/api/auth/guest", {});
    const call = (path: string, token: string, body: unknown) =>
      fetch(service.url + path, {
        method: "POST",
        headers: { "Content-Type": "application/json", Authorization: "Bearer " + token },
        body: JSON.stringify(body),
      });
    await call("/api/referrals/bind", friend.token, { code: inviter.account.referralCode });
    await call("/api/billing/checkout", friend.token, { planId: "yearly" });
    await service.control("/__test/pay", { token: friend.token });

    const p = await page();
    const stop = p.flows.watchReferralLoads(p.ctx);
    p.account.set({ authView: "login", formUsername: "inviter01", formPassword: "secret123" });
    await p.flows.submitAuth(p.ctx);
    p.conn.set({ view: "referrals" });
    await vi.waitFor(() =>
      expect(p.account.get().referralStats).toMatchObject({ invitedCount: 1, rewardedCount: 1, totalBonusDays: 73 }),
    );
    expect(p.account.get().referralStats?.rewards).toHaveLength(1);

    await p.session.signOut(p.ctx);
    expect(p.account.get().referralStats).toBeNull();

    // The next account, signed in on the same page, starts without figures until its own arrive.
    await service.control("/api/auth/register", { username: "nextuser01", password: "secret123", email: "" });
    p.account.set({ formUsername: "nextuser01", formPassword: "secret123" });
    await p.flows.submitAuth(p.ctx);
    p.conn.set({ view: "referrals" });
    expect(p.account.get().referralStats).toBeNull();
    await vi.waitFor(() =>
      expect(p.account.get().referralStats).toEqual({
        invitedCount: 0,
        rewardedCount: 0,
        totalBonusDays: 0,
        rewards: [],
      }),
    );
    stop();
  });

  it("signed out, the referral view asks for nothing; the plans load with no token", async () => {
    const p = await page();
    const stops = [p.flows.watchReferralLoads(p.ctx), p.flows.watchPlanLoads(p.ctx)];
    p.conn.set({ view: "referrals" });
    p.conn.set({ view: "recharge" });
    await vi.waitFor(() => expect(p.account.get().servicePlans).toHaveLength(4));
    expect(service.requests).toEqual(["GET /api/billing/plans"]);
    stops.forEach((stop) => stop());
  });
});

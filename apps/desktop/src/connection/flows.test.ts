import { describe, expect, it } from "vitest";
import { confirmClose, requestClose, selectRoute, testRoute, toggleSmartSplit, togglePower } from "./flows";
import type { ConnectionState } from "./state";
import { accountLine, calledMethods, deferred, harness, subLine } from "./testSupport";
import { texts } from "./texts";

const subs = [subLine("a", "东京 A"), subLine("b", "大阪 B")];
const accounts = [accountLine("hk1", "香港 1")];
const member: Partial<ConnectionState> = { sessionToken: "tok", isMember: true, accountNodes: accounts };

describe("togglePower", () => {
  type Guard = [string, Partial<ConnectionState>, Partial<ConnectionState>];
  const guards: Guard[] = [
    ["nobody signed in, no subscription", {}, { view: "account", notice: texts.signInFirst }],
    [
      "an account line chosen while signed out",
      { subscriptionNodes: [], selectedRouteId: "hk1" },
      { view: "account", notice: texts.signInFirst },
    ],
    [
      "signed in without a plan, no subscription",
      { sessionToken: "tok" },
      { view: "recharge", notice: texts.noValidPlan },
    ],
    [
      "a member without any line",
      { sessionToken: "tok", isMember: true },
      { view: "connection", error: texts.noLinesConfigured },
    ],
    [
      "a stale direct id with both lists empty",
      { selectedRouteId: "direct:gone" },
      { view: "connection", error: texts.noLinesConfigured },
    ],
  ];
  it.each(guards)("%s: sends nothing", async (_, patch, expected) => {
    const h = harness(patch);
    await togglePower(h);
    expect(h.state.get()).toMatchObject({ ...expected, connectBusy: false, vpnConnected: false });
    expect(calledMethods(h.bridge)).toEqual([]);
  });

  it("keeps an earlier error when a guard stops it", async () => {
    const h = harness({ error: "旧的错误" });
    await togglePower(h);
    expect(h.state.get()).toMatchObject({ error: "旧的错误", notice: texts.signInFirst });
  });

  it("connects the picked line with the state it started with and shows no notice", async () => {
    const h = harness({ ...member, subscriptionNodes: subs, smartSplit: false, error: "旧的错误" });
    const answer = deferred<{ ok: true; message: string }>();
    h.bridge.connect.mockReturnValueOnce(answer.promise);
    const flow = togglePower(h);
    expect(h.state.get()).toMatchObject({ connectBusy: true, error: "" });
    h.state.set({ smartSplit: true, accountNodes: [] });
    answer.resolve({ ok: true, message: texts.connected });
    await flow;
    expect(h.bridge.connect).toHaveBeenCalledWith("direct:a", false, "tok", accounts);
    expect(h.state.get()).toMatchObject({ vpnConnected: true, connectBusy: false, notice: "" });
  });

  it("shows a connect message other than the usual one", async () => {
    const h = harness({ subscriptionNodes: subs });
    h.bridge.connect.mockResolvedValueOnce({ ok: true, message: "已连接（备用）" });
    await togglePower(h);
    expect(h.state.get().notice).toBe("已连接（备用）");
  });

  it("disconnects when connected, without a notice", async () => {
    const h = harness({ subscriptionNodes: subs, vpnConnected: true });
    await togglePower(h);
    expect(calledMethods(h.bridge)).toEqual(["disconnect"]);
    expect(h.state.get()).toMatchObject({ vpnConnected: false, connectBusy: false, notice: "" });
  });

  it.each([
    ["connect", false, "核心启动失败：端口被占用", "核心启动失败：端口被占用"],
    ["connect", false, "   ", texts.connectFallback],
    ["disconnect", true, new Error("连接状态不可用。"), "连接状态不可用。"],
  ] as const)("a failed %s shows its text and keeps vpnConnected", async (method, connected, failure, shown) => {
    const h = harness({ subscriptionNodes: subs, vpnConnected: connected });
    h.bridge[method].mockRejectedValueOnce(failure);
    await togglePower(h);
    expect(h.state.get()).toMatchObject({ error: shown, vpnConnected: connected, connectBusy: false });
  });
});

describe("selectRoute", () => {
  it.each([
    ["a line", "direct:b", "已选择线路：大阪 B。点击电源按钮连接。"],
    ["an account line", "hk1", "已选择线路：香港 1。点击电源按钮连接。"],
    ["the automatic choice", "", texts.automaticChosen],
    ["an id no list holds", "gone", texts.lineListChanged],
  ])("choosing %s while disconnected only selects it", async (_, id, notice) => {
    const h = harness({ ...member, subscriptionNodes: subs, selectedRouteId: "direct:a", error: "旧的错误" });
    await selectRoute(h, id);
    expect(h.state.get()).toMatchObject({ selectedRouteId: id, notice, error: "" });
    expect(calledMethods(h.bridge)).toEqual([]);
  });

  it("keeps an id no list holds selected also while connected, and sends nothing", async () => {
    const h = harness({ ...member, subscriptionNodes: subs, vpnConnected: true });
    await selectRoute(h, "gone");
    expect(h.state.get()).toMatchObject({ selectedRouteId: "gone", notice: texts.lineListChanged, vpnConnected: true });
    expect(calledMethods(h.bridge)).toEqual([]);
  });

  it.each([
    ["nobody signed in", { sessionToken: null, accountNodes: accounts }, texts.lineNeedsSignIn],
    ["no membership", { sessionToken: "tok", isMember: false, accountNodes: accounts }, texts.lineNeedsPlan],
  ])("switching to an account line with %s restores the choice and keeps the connection", async (_, patch, error) => {
    const h = harness({ ...patch, subscriptionNodes: subs, selectedRouteId: "direct:a", vpnConnected: true });
    await selectRoute(h, "hk1");
    expect(h.state.get()).toMatchObject({ selectedRouteId: "direct:a", error, vpnConnected: true, connectBusy: false });
    expect(calledMethods(h.bridge)).toEqual([]);
  });

  it("switches: disconnect, then connect the new line, with a pending notice while under way", async () => {
    const h = harness({
      ...member,
      subscriptionNodes: subs,
      selectedRouteId: "direct:a",
      vpnConnected: true,
      smartSplit: true,
    });
    const answer = deferred<{ ok: true; message: string }>();
    h.bridge.connect.mockReturnValueOnce(answer.promise);
    const flow = selectRoute(h, "hk1");
    expect(h.state.get()).toMatchObject({ connectBusy: true, notice: "正在切换到 香港 1…" });
    await Promise.resolve();
    await Promise.resolve();
    expect(h.state.get().vpnConnected).toBe(false);
    answer.resolve({ ok: true, message: texts.connected });
    await flow;
    expect(calledMethods(h.bridge)).toEqual(["disconnect", "connect"]);
    expect(h.bridge.connect).toHaveBeenCalledWith("hk1", true, "tok", accounts);
    expect(h.state.get()).toMatchObject({
      vpnConnected: true,
      connectBusy: false,
      notice: "已切换到 香港 1。",
      selectedRouteId: "hk1",
    });
  });

  it("the automatic choice while connected switches to the first subscription line", async () => {
    const h = harness({ subscriptionNodes: subs, selectedRouteId: "direct:b", vpnConnected: true });
    await selectRoute(h, "");
    expect(h.bridge.connect).toHaveBeenCalledWith("direct:a", true, null, []);
    expect(h.state.get()).toMatchObject({ selectedRouteId: "", notice: "已切换到 东京 A。" });
  });

  it('names the target "自动选择线路" when no line has it', async () => {
    const h = harness({ sessionToken: "tok", isMember: true, vpnConnected: true });
    h.bridge.connect.mockRejectedValueOnce("找不到线路");
    await selectRoute(h, "");
    expect(h.state.get().error).toBe("切换到 自动选择线路 失败：找不到线路 请重新连接。");
  });

  it.each([
    ["disconnect", "连接状态不可用。", "切换到 大阪 B 失败：连接状态不可用。 请重新连接。"],
    ["connect", "", "切换到 大阪 B 失败：连接失败。 请重新连接。"],
  ] as const)("a failed %s leaves vpnConnected false and the new line chosen", async (method, failure, error) => {
    const h = harness({ subscriptionNodes: subs, selectedRouteId: "direct:a", vpnConnected: true });
    h.bridge[method].mockRejectedValueOnce(failure);
    await selectRoute(h, "direct:b");
    expect(h.state.get()).toMatchObject({
      vpnConnected: false,
      selectedRouteId: "direct:b",
      error,
      connectBusy: false,
    });
  });

  it.each([
    ["its own pending notice goes with the failure", null, ""],
    ["a notice another flow set meanwhile stays", "已切换到全局代理。", "已切换到全局代理。"],
  ])("a failed switch: %s", async (_, meanwhile, notice) => {
    const h = harness({ subscriptionNodes: subs, selectedRouteId: "direct:a", vpnConnected: true });
    const answer = deferred<{ ok: true }>();
    h.bridge.disconnect.mockReturnValueOnce(answer.promise);
    const flow = selectRoute(h, "direct:b");
    expect(h.state.get().notice).toBe("正在切换到 大阪 B…");
    if (meanwhile) h.state.set({ notice: meanwhile });
    answer.reject("连接状态不可用。");
    await flow;
    expect(h.state.get()).toMatchObject({ notice, error: "切换到 大阪 B 失败：连接状态不可用。 请重新连接。" });
  });

  it("a reconnect by the power button after a failed switch does not bring the switch notice back", async () => {
    const h = harness({ subscriptionNodes: subs, selectedRouteId: "direct:a", vpnConnected: true });
    h.bridge.connect.mockRejectedValueOnce("核心启动失败");
    await selectRoute(h, "direct:b");
    await togglePower(h);
    expect(h.state.get()).toMatchObject({ vpnConnected: true, error: "", notice: "" });
  });
});

describe("testRoute", () => {
  it("without any line shows an error and sends nothing", async () => {
    const h = harness();
    await testRoute(h);
    expect(h.state.get().error).toBe(texts.noLineToTest);
    expect(calledMethods(h.bridge)).toEqual([]);
  });

  it("tests a subscription line for a user who is not signed in and shows the answer", async () => {
    const h = harness({ subscriptionNodes: subs, smartSplit: false, error: "旧的错误" });
    const answer = deferred<{ ok: true; message: string; latencyMs: number }>();
    h.bridge.testConnection.mockReturnValueOnce(answer.promise);
    const flow = testRoute(h);
    expect(h.state.get()).toMatchObject({ testBusy: true, error: "", notice: texts.testing });
    answer.resolve({ ok: true, message: "线路可用，延迟 88 ms。", latencyMs: 88 });
    await flow;
    expect(h.bridge.testConnection).toHaveBeenCalledWith("direct:a", false, null, []);
    expect(h.state.get()).toMatchObject({ testBusy: false, notice: "线路可用，延迟 88 ms。", vpnConnected: false });
  });

  it.each([
    ["公网检查失败：HTTP 503 Service Unavailable", "公网检查失败：HTTP 503 Service Unavailable"],
    [null, texts.testFallback],
  ])("a failure %j clears the notice and shows %j", async (failure, error) => {
    const h = harness({ subscriptionNodes: subs, vpnConnected: true });
    h.bridge.testConnection.mockRejectedValueOnce(failure);
    await testRoute(h);
    expect(h.state.get()).toMatchObject({ notice: "", error, testBusy: false, vpnConnected: true });
  });
});

describe("toggleSmartSplit", () => {
  it("while disconnected only flips the flag", async () => {
    const h = harness({ subscriptionNodes: subs, smartSplit: true });
    await toggleSmartSplit(h);
    expect(h.state.get()).toMatchObject({ smartSplit: false, notice: "", error: "", connectBusy: false });
    expect(calledMethods(h.bridge)).toEqual([]);
  });

  it.each([
    [true, texts.smartSplitOff],
    [false, texts.smartSplitOn],
  ])("while connected (smartSplit %s) reconnects the chosen line with the new value", async (from, notice) => {
    const h = harness({
      ...member,
      subscriptionNodes: subs,
      selectedRouteId: "hk1",
      vpnConnected: true,
      smartSplit: from,
    });
    await toggleSmartSplit(h);
    expect(calledMethods(h.bridge)).toEqual(["disconnect", "connect"]);
    expect(h.bridge.connect).toHaveBeenCalledWith("hk1", !from, "tok", accounts);
    expect(h.state.get()).toMatchObject({ smartSplit: !from, vpnConnected: true, notice, connectBusy: false });
  });

  it("a failed reconnect leaves it disconnected, the switch in its new position", async () => {
    const h = harness({ subscriptionNodes: subs, vpnConnected: true, smartSplit: true });
    h.bridge.connect.mockRejectedValueOnce("sing-box 配置检查失败");
    await toggleSmartSplit(h);
    expect(h.bridge.connect).toHaveBeenCalledWith("direct:a", false, null, []);
    expect(h.state.get()).toMatchObject({
      smartSplit: false,
      vpnConnected: false,
      error: "sing-box 配置检查失败 当前已断开连接。",
      connectBusy: false,
    });
  });
});

describe("close flow", () => {
  it.each([
    ["tray", ["close"]],
    ["exit", ["exit"]],
  ])("a remembered %j acts at once without the dialog", (choice, methods) => {
    const h = harness({}, { "kelo.closeChoice": choice });
    requestClose(h);
    expect(calledMethods(h.bridge)).toEqual(methods);
    expect(h.state.get().closeDialogOpen).toBe(false);
  });

  it.each([null, "Tray", "minimize"])(
    'with %j stored the dialog opens afresh, "tray" selected and unticked',
    (stored) => {
      const h = harness(
        { closeDialogOpen: true, closeDialogChoice: "exit", rememberCloseChoice: true },
        stored === null ? {} : { "kelo.closeChoice": stored },
      );
      requestClose(h);
      expect(h.state.get()).toMatchObject({
        closeDialogOpen: true,
        closeDialogChoice: "tray",
        rememberCloseChoice: false,
      });
      expect(calledMethods(h.bridge)).toEqual([]);
    },
  );

  it("confirming unticked acts once and stores nothing", () => {
    const h = harness({ closeDialogOpen: true, closeDialogChoice: "exit" });
    confirmClose(h);
    expect(calledMethods(h.bridge)).toEqual(["exit"]);
    expect(h.storage.data.size).toBe(0);
    expect(h.state.get().closeDialogOpen).toBe(false);
  });

  it("confirming ticked remembers the choice, which the next request uses", () => {
    const h = harness({ closeDialogOpen: true, closeDialogChoice: "tray", rememberCloseChoice: true });
    h.bridge.close.mockRejectedValueOnce("隐藏窗口失败");
    confirmClose(h);
    expect(h.storage.data.get("kelo.closeChoice")).toBe("tray");
    requestClose(h);
    expect(calledMethods(h.bridge)).toEqual(["close", "close"]);
    expect(h.state.get().closeDialogOpen).toBe(false);
  });
});

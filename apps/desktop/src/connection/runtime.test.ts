import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { selectRoute, toggleSmartSplit } from "./flows";
import { runStartupRequests, startConnection, watchNoticeLifetime } from "./runtime";
import type { ConnectionState } from "./state";
import { accountLine, deferred, harness, subLine, type Harness } from "./testSupport";
import { texts } from "./texts";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const summary = (nodes = [subLine("a"), subLine("b")]) => ({
  configured: true,
  host: "sub.example.com",
  updatedAt: "2025-01-01T00:00:00Z",
  nodes,
  traffic: null,
  expireAt: null,
});

/** Starts everything with the close event wired to a handle the test can fire. */
function start(h: Harness, restoreSession?: () => Promise<unknown>) {
  let fireClose = () => {};
  const stop = startConnection(h, {
    restoreSession,
    onCloseRequested: (handler) => {
      fireClose = handler;
      return () => (fireClose = () => {});
    },
  });
  return { stop, fireClose: () => fireClose() };
}

describe("start-up requests", () => {
  it("fills the subscription, picks its first line only when none is selected, and knows the status", async () => {
    const h = harness();
    h.bridge.getSubscription.mockResolvedValueOnce(summary());
    h.bridge.getVpnStatus.mockResolvedValueOnce({ connected: true });
    runStartupRequests(h);
    await vi.advanceTimersByTimeAsync(0);
    expect(h.state.get()).toMatchObject({
      subscription: summary(),
      subscriptionNodes: summary().nodes,
      selectedRouteId: "direct:a",
      vpnConnected: true,
      statusKnown: true,
      startupDataLoaded: true,
    });

    const kept = harness({ selectedRouteId: "hk1" });
    kept.bridge.getSubscription.mockResolvedValueOnce(summary());
    runStartupRequests(kept);
    await vi.advanceTimersByTimeAsync(0);
    expect(kept.state.get().selectedRouteId).toBe("hk1");
  });

  it("ignores failures, but both still count as settled", async () => {
    const h = harness();
    h.bridge.getSubscription.mockRejectedValueOnce("读取订阅失败");
    h.bridge.getVpnStatus.mockRejectedValueOnce("连接状态不可用。");
    runStartupRequests(h);
    await vi.advanceTimersByTimeAsync(0);
    expect(h.state.get()).toMatchObject({
      subscriptionNodes: [],
      vpnConnected: false,
      statusKnown: true,
      startupDataLoaded: true,
      error: "",
    });
  });

  it.each([
    ["an import", summary([subLine("new")])],
    ["a removal", { ...summary([]), configured: false, host: "" }],
  ])("an answer that arrives after %s replaced the list is dropped, and still settles", async (_name, replaced) => {
    const h = harness();
    const late = deferred<ReturnType<typeof summary>>();
    h.bridge.getSubscription.mockReturnValueOnce(late.promise);
    runStartupRequests(h);
    h.state.set({
      subscription: replaced,
      subscriptionNodes: replaced.nodes,
      selectedRouteId: replaced.nodes[0]?.id ?? "",
    });
    late.resolve(summary());
    await vi.advanceTimersByTimeAsync(0);
    expect(h.state.get()).toMatchObject({
      subscription: replaced,
      subscriptionNodes: replaced.nodes,
      selectedRouteId: replaced.nodes[0]?.id ?? "",
      startupDataLoaded: true,
    });
  });

  it("counts the start-up data as loaded only once the session check has finished too", async () => {
    const h = harness();
    const session = deferred<void>();
    runStartupRequests(h, () => session.promise);
    await vi.advanceTimersByTimeAsync(0);
    expect(h.state.get().startupDataLoaded).toBe(false);
    session.reject(new Error("无网络"));
    await vi.advanceTimersByTimeAsync(0);
    expect(h.state.get().startupDataLoaded).toBe(true);
  });
});

describe("automatic connection", () => {
  const autoOn = { "kelo.autoConnect": "true" };

  it("runs the power button once, 700 ms after the start-up data is known", async () => {
    const h = harness({}, autoOn);
    h.bridge.getSubscription.mockResolvedValueOnce(summary());
    start(h);
    await vi.advanceTimersByTimeAsync(699);
    expect(h.bridge.connect).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(h.bridge.connect).toHaveBeenCalledTimes(1);
    expect(h.bridge.connect).toHaveBeenCalledWith("direct:a", true, null, []);
    expect(h.state.get().vpnConnected).toBe(true);

    // Dropping the connection later never brings the attempt back.
    h.state.set({ vpnConnected: false });
    await vi.advanceTimersByTimeAsync(5_000);
    expect(h.bridge.connect).toHaveBeenCalledTimes(1);
  });

  type Case = [string, Partial<ConnectionState>, Record<string, string>, boolean];
  const cases: Case[] = [
    ["the first status says connected", {}, autoOn, true],
    ["the setting is off", {}, {}, false],
    ["the setting was switched on only after start", { autoConnect: true }, {}, false],
    [
      "account lines without a membership and no subscription",
      { sessionToken: "tok", accountNodes: [accountLine("hk1")] },
      autoOn,
      false,
    ],
  ];
  it.each(cases)("does not connect when %s", async (_, patch, stored, connected) => {
    const h = harness(patch, stored);
    h.bridge.getVpnStatus.mockResolvedValue({ connected });
    if (!patch.accountNodes) h.bridge.getSubscription.mockResolvedValueOnce(summary());
    start(h);
    await vi.advanceTimersByTimeAsync(3_000);
    expect(h.bridge.connect).not.toHaveBeenCalled();
    expect(h.bridge.disconnect).not.toHaveBeenCalled();
  });

  it("connects an account line of a member without a subscription", async () => {
    const h = harness({ sessionToken: "tok", isMember: true, accountNodes: [accountLine("hk1")] }, autoOn);
    start(h);
    await vi.advanceTimersByTimeAsync(700);
    expect(h.bridge.connect).toHaveBeenCalledWith("hk1", true, "tok", [accountLine("hk1")]);
  });

  it("is lost for good when a watched value changes within the 700 ms", async () => {
    const h = harness({ sessionToken: "tok", isMember: true }, autoOn);
    h.bridge.getSubscription.mockResolvedValueOnce(summary());
    start(h);
    await vi.advanceTimersByTimeAsync(300);
    h.state.set({ accountNodes: [accountLine("hk1")] });
    await vi.advanceTimersByTimeAsync(5_000);
    expect(h.bridge.connect).not.toHaveBeenCalled();
    expect(h.state.get().autoConnectTried).toBe(true);
  });

  it("waits for the session check", async () => {
    const h = harness({}, autoOn);
    h.bridge.getSubscription.mockResolvedValueOnce(summary());
    const session = deferred<void>();
    start(h, () => session.promise);
    await vi.advanceTimersByTimeAsync(2_000);
    expect(h.bridge.connect).not.toHaveBeenCalled();
    session.resolve();
    await vi.advanceTimersByTimeAsync(700);
    expect(h.bridge.connect).toHaveBeenCalledTimes(1);
  });
});

describe("status poll", () => {
  it("asks every 2,000 ms while connected and stops on the first false answer", async () => {
    const h = harness({ vpnConnected: true });
    h.bridge.getVpnStatus
      .mockResolvedValueOnce({ connected: true }) // start-up request
      .mockRejectedValueOnce("连接状态不可用。")
      .mockResolvedValueOnce({ connected: true })
      .mockResolvedValueOnce({ connected: false });
    start(h);
    await vi.advanceTimersByTimeAsync(1_999);
    expect(h.bridge.getVpnStatus).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.bridge.getVpnStatus).toHaveBeenCalledTimes(2);
    expect(h.state.get()).toMatchObject({ vpnConnected: true, error: "" });
    await vi.advanceTimersByTimeAsync(4_000);
    expect(h.state.get()).toMatchObject({ vpnConnected: false, error: texts.coreStopped });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(h.bridge.getVpnStatus).toHaveBeenCalledTimes(4);
  });

  it("starts afresh on a new connection, and drops an answer that comes after the poll stopped", async () => {
    const h = harness();
    start(h);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(h.bridge.getVpnStatus).toHaveBeenCalledTimes(1);

    h.state.set({ vpnConnected: true });
    const late = deferred<{ connected: boolean }>();
    h.bridge.getVpnStatus.mockReturnValueOnce(late.promise);
    await vi.advanceTimersByTimeAsync(2_000);
    expect(h.bridge.getVpnStatus).toHaveBeenCalledTimes(2);
    h.state.set({ vpnConnected: false }); // a disconnect finished first
    late.resolve({ connected: false });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(h.state.get().error).toBe("");
    expect(h.bridge.getVpnStatus).toHaveBeenCalledTimes(2);
  });
});

describe("notice lifetime", () => {
  it("clears a notice after 2,800 ms, restarting on each change, and keeps one under way", async () => {
    const h = harness();
    watchNoticeLifetime(h.state);
    h.state.set({ notice: "已选择自动选择线路。" });
    await vi.advanceTimersByTimeAsync(2_000);
    h.state.set({ notice: "已切换到全局代理。" });
    await vi.advanceTimersByTimeAsync(2_799);
    expect(h.state.get().notice).toBe("已切换到全局代理。");
    await vi.advanceTimersByTimeAsync(1);
    expect(h.state.get().notice).toBe("");

    h.state.set({ notice: "正在切换到 东京 A…", error: "一个错误" });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(h.state.get()).toMatchObject({ notice: "正在切换到 东京 A…", error: "一个错误" });
    h.state.set({ notice: "已切换到 东京 A。" });
    await vi.advanceTimersByTimeAsync(2_800);
    expect(h.state.get()).toMatchObject({ notice: "", error: "一个错误" });
  });

  it("restarts the count when the same text is set again, as picking one line twice does", async () => {
    const h = harness({ subscriptionNodes: [subLine("a", "东京 A")] });
    watchNoticeLifetime(h.state);
    await selectRoute(h, "direct:a");
    const chosen = h.state.get().notice;
    expect(chosen).toBe("已选择线路：东京 A。点击电源按钮连接。");
    await vi.advanceTimersByTimeAsync(2_000);
    await selectRoute(h, "direct:a");
    // Other fields changing does not restart it.
    await vi.advanceTimersByTimeAsync(1_000);
    h.state.set({ view: "account", error: "一个错误" });
    await vi.advanceTimersByTimeAsync(1_799);
    expect(h.state.get().notice).toBe(chosen);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.state.get().notice).toBe("");

    // A text under way set again still stays.
    h.state.set({ notice: "正在切换到 东京 A…" });
    h.state.set({ notice: "正在切换到 东京 A…" });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(h.state.get().notice).toBe("正在切换到 东京 A…");
  });
});

describe("stored switches and the close event", () => {
  it("writes both switches at start and at every change", async () => {
    const h = harness({}, { "kelo.smartSplit": "yes" });
    start(h);
    expect(Object.fromEntries(h.storage.data)).toEqual({ "kelo.smartSplit": "false", "kelo.autoConnect": "false" });
    await toggleSmartSplit(h);
    h.state.set({ autoConnect: true });
    expect(Object.fromEntries(h.storage.data)).toEqual({ "kelo.smartSplit": "true", "kelo.autoConnect": "true" });
  });

  it("a close request opens the dialog, and a second one resets it; after stop the event is not heard", () => {
    const h = harness();
    const { stop, fireClose } = start(h);
    fireClose();
    h.state.set({ closeDialogChoice: "exit", rememberCloseChoice: true });
    fireClose();
    expect(h.state.get()).toMatchObject({
      closeDialogOpen: true,
      closeDialogChoice: "tray",
      rememberCloseChoice: false,
    });
    stop();
    h.state.set({ closeDialogOpen: false });
    fireClose();
    expect(h.state.get().closeDialogOpen).toBe(false);
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { KeloBridge } from "./types";
import { accountLine } from "../connection/testSupport";

type Call = [string, Record<string, unknown>];

/** Installs a fake framework channel that records every command and answers from `answers`. */
function fakeChannel(answers: Record<string, unknown> = {}, failures: Record<string, unknown> = {}) {
  const calls: Call[] = [];
  window.__PELLIX_INTERNALS__ = {
    invoke: vi.fn(async (cmd: string, args: Record<string, unknown>) => {
      calls.push([cmd, args]);
      if (cmd in failures) throw failures[cmd];
      return answers[cmd] ?? null;
    }),
    listen: vi.fn(async () => 1),
    unlisten: vi.fn(async () => {}),
  };
  return calls;
}

// The bootstrap's outcome is page-wide and settles once, so each test loads the modules afresh.
async function load() {
  vi.resetModules();
  const bridge = await import("./bridge");
  const apiBase = await import("./apiBase");
  return { ...bridge, ...apiBase };
}

const noParse = async () => [];

beforeEach(() => {
  delete window.__PELLIX_INTERNALS__;
  delete window.kelo;
});
afterEach(() => {
  delete window.__PELLIX_INTERNALS__;
  delete window.kelo;
});

describe("bridge methods", () => {
  const nodes = [accountLine("hk1")];
  type Row = [keyof KeloBridge, unknown[], string, Record<string, unknown>];
  const rows: Row[] = [
    ["getSession", [], "get_session", {}],
    ["setSession", ["tok"], "set_session", { token: "tok" }],
    ["clearSession", [], "clear_session", {}],
    ["minimize", [], "minimize", {}],
    ["close", [], "close", {}],
    ["getStartupEnabled", [], "get_startup_enabled", {}],
    ["setStartupEnabled", [false], "set_startup_enabled", { enabled: false }],
    ["exit", [], "exit_app", {}],
    ["openCheckout", ["https://pay.example.com/c/1"], "open_checkout", { url: "https://pay.example.com/c/1" }],
    ["getRuleStatus", [], "get_rule_status", {}],
    ["updateRules", [], "update_rules", {}],
    ["getSubscription", [], "get_subscription", {}],
    ["removeSubscription", [], "remove_subscription", {}],
    ["connect", ["hk1", true, "tok", nodes], "connect", { nodeId: "hk1", smartSplit: true, token: "tok", nodes }],
    [
      "connect",
      ["direct:a", false, null],
      "connect",
      { nodeId: "direct:a", smartSplit: false, token: null, nodes: [] },
    ],
    [
      "testConnection",
      ["hk1", false, "tok", nodes],
      "test_connection",
      { nodeId: "hk1", smartSplit: false, token: "tok", nodes },
    ],
    [
      "testConnection",
      ["direct:a", true, null],
      "test_connection",
      { nodeId: "direct:a", smartSplit: true, token: null, nodes: [] },
    ],
    ["disconnect", [], "disconnect", {}],
    ["getVpnStatus", [], "get_vpn_status", {}],
  ];

  it.each(rows)("%s sends exactly its command's keys", async (method, args, command, expected) => {
    const calls = fakeChannel({ [command]: { answered: command } });
    const { createBridge } = await load();
    const bridge = createBridge(noParse);
    const call = bridge[method] as (...a: unknown[]) => Promise<unknown>;
    await expect(call(...args)).resolves.toEqual({ answered: command });
    expect(calls).toEqual([[command, expected]]);
    expect(Object.keys(calls[0]![1])).toEqual(Object.keys(expected));
  });

  it("every command method is covered by the table", async () => {
    fakeChannel();
    const { createBridge } = await load();
    const methods = Object.keys(createBridge(noParse)).filter(
      (key) => key !== "apiBaseUrl" && key !== "importSubscription",
    );
    expect(new Set(methods)).toEqual(new Set(rows.map(([method]) => method)));
  });

  it("fails with the command's error text as it came", async () => {
    fakeChannel({}, { connect: "  sing-box 启动失败 " });
    const { createBridge } = await load();
    await expect(createBridge(noParse).connect("direct:a", true, null)).rejects.toBe("  sing-box 启动失败 ");
  });
});

describe("importSubscription", () => {
  const fetched = {
    url: "https://cdn.example.com/final?token=1",
    content: "vless://...",
    traffic: { uploadBytes: 1, downloadBytes: 2, totalBytes: 10 },
    expireAt: null,
  };
  const summary = {
    configured: true,
    host: "cdn.example.com",
    nodes: [],
    updatedAt: "x",
    traffic: null,
    expireAt: null,
  };

  it("fetches the typed address, parses the content and saves under the final address", async () => {
    const calls = fakeChannel({ fetch_subscription: fetched, save_subscription: summary });
    const { createBridge } = await load();
    const lines = [accountLine("abc")];
    const parse = vi.fn(async () => lines);
    await expect(createBridge(parse).importSubscription(" https://sub.example.com/s ")).resolves.toEqual(summary);
    expect(parse).toHaveBeenCalledWith("vless://...");
    expect(calls).toEqual([
      ["fetch_subscription", { url: " https://sub.example.com/s " }],
      ["save_subscription", { url: fetched.url, nodes: lines, traffic: fetched.traffic, expireAt: null }],
    ]);
  });

  it("stores nothing when the parser rejects the text, and fails with the parser's error", async () => {
    const calls = fakeChannel({ fetch_subscription: fetched });
    const { createBridge } = await load();
    const failure = new Error("无法识别订阅内容。");
    await expect(
      createBridge(async () => Promise.reject(failure)).importSubscription("https://s.example.com"),
    ).rejects.toBe(failure);
    expect(calls.map(([cmd]) => cmd)).toEqual(["fetch_subscription"]);
  });

  it("fails with the download's error text and parses nothing", async () => {
    fakeChannel({}, { fetch_subscription: "订阅链接无效。" });
    const { createBridge } = await load();
    const parse = vi.fn(noParse);
    await expect(createBridge(parse).importSubscription("ftp://x")).rejects.toBe("订阅链接无效。");
    expect(parse).not.toHaveBeenCalled();
  });
});

describe("installBridge and the address bootstrap", () => {
  it("inside the application: installs window.kelo, asks once for the address and hands it on", async () => {
    const calls = fakeChannel({ get_api_base_url: "https://api.example.com//" });
    const { installBridge, onApiBaseUrl } = await load();
    const early = vi.fn();
    onApiBaseUrl(early);
    const bridge = installBridge(noParse);
    expect(window.kelo).toBe(bridge);
    expect(bridge?.apiBaseUrl).toBe("");
    await vi.waitFor(() => expect(early).toHaveBeenCalledWith("https://api.example.com//"));
    expect(bridge?.apiBaseUrl).toBe("https://api.example.com//");
    const late = vi.fn();
    onApiBaseUrl(late);
    expect(late).toHaveBeenCalledWith("https://api.example.com//");
    expect(early).toHaveBeenCalledTimes(1);
    expect(calls).toEqual([["get_api_base_url", {}]]);
  });

  it.each([
    ["a failed bootstrap", {}, { get_api_base_url: "读取配置失败" }],
    ["an answer that is null", { get_api_base_url: null }, {}],
    ["an answer that is a number", { get_api_base_url: 4310 }, {}],
    ["an answer that is an object", { get_api_base_url: { url: "http://127.0.0.1:4310" } }, {}],
  ])("%s hands on an empty text and leaves apiBaseUrl empty", async (_, answers, failures) => {
    fakeChannel(answers, failures);
    const { installBridge, onApiBaseUrl } = await load();
    const bridge = installBridge(noParse);
    const handler = vi.fn();
    onApiBaseUrl(handler);
    await vi.waitFor(() => expect(handler).toHaveBeenCalledWith(""));
    expect(bridge?.apiBaseUrl).toBe("");
  });

  it("an answer that is not a text still opens the account client's gate, on the built-in address", async () => {
    fakeChannel({ get_api_base_url: 42 });
    const { installBridge } = await load();
    const api = await import("../account/api");
    installBridge(noParse);
    await api.apiBaseReady;
    expect(api.apiBaseUrl()).toBe(api.DEFAULT_API_BASE_URL);
  });

  it("outside the application: no bridge, and the empty outcome at once", async () => {
    const { installBridge, onApiBaseUrl } = await load();
    expect(installBridge(noParse)).toBeUndefined();
    expect(window.kelo).toBeUndefined();
    const handler = vi.fn();
    onApiBaseUrl(handler);
    expect(handler).toHaveBeenCalledWith("");
  });
});

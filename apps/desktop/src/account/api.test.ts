// @vitest-environment node
/// <reference types="node" />
import { createServer, type IncomingHttpHeaders, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

interface Seen {
  method: string;
  url: string;
  headers: IncomingHttpHeaders;
  body: string;
}

/** A service that records each request and answers with whatever the test queued. */
async function recordingServer() {
  const seen: Seen[] = [];
  const answers: Array<{ status: number; body: string }> = [];
  const server: Server = createServer((request, response) => {
    let body = "";
    request.on("data", (chunk) => (body += chunk));
    request.on("end", () => {
      seen.push({ method: request.method!, url: request.url!, headers: request.headers, body });
      const answer = answers.shift() ?? { status: 200, body: "{}" };
      response.writeHead(answer.status, { "Content-Type": "application/json" });
      response.end(answer.body);
    });
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const url = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  return {
    url,
    seen,
    answer: (status: number, body: unknown) =>
      answers.push({ status, body: typeof body === "string" ? body : JSON.stringify(body) }),
    close: () => new Promise<void>((resolve) => server.close(() => resolve())),
  };
}

// The base address and the gate are page-wide and settle once: each test loads the client afresh.
async function load() {
  vi.resetModules();
  return import("./api");
}

let server: Awaited<ReturnType<typeof recordingServer>>;
beforeEach(async () => {
  server = await recordingServer();
});
afterEach(async () => {
  await server.close();
});

describe("the base address and its gate", () => {
  it("a request made before the bootstrap waits for it, and every trailing '/' goes", async () => {
    const api = await load();
    let settled = false;
    const request = api.apiRequest("/api/billing/plans", null).then(() => (settled = true));
    await new Promise((resolve) => setTimeout(resolve, 30));
    expect(settled).toBe(false);
    expect(server.seen).toHaveLength(0);
    api.applyApiBaseUrl(server.url + "///");
    await request;
    expect(server.seen.map((s) => s.url)).toEqual(["/api/billing/plans"]);
    expect(api.apiBaseUrl()).toBe(server.url);
  });

  it("an empty answer keeps the built-in default, and the gate opens only once", async () => {
    const api = await load();
    api.applyApiBaseUrl("");
    expect(api.apiBaseUrl()).toBe("http://127.0.0.1:4310");
    api.applyApiBaseUrl(server.url);
    expect(api.apiBaseUrl()).toBe("http://127.0.0.1:4310");
  });

  it("the bridge's bootstrap outcome opens the gate", async () => {
    vi.resetModules();
    const { settleApiBaseUrl } = await import("../bridge/apiBase");
    const api = await import("./api");
    settleApiBaseUrl(server.url + "/");
    await api.apiRequest("/x", null);
    expect(server.seen).toHaveLength(1);
  });
});

describe("apiRequest", () => {
  it("GET carries Content-Type and no body; a token only as a Bearer header; POST sends the keys in order", async () => {
    const api = await load();
    api.applyApiBaseUrl(server.url);
    await api.apiRequest("/api/account", "tok-1");
    await api.apiRequest("/api/billing/plans", "");
    server.answer(200, { token: "t", account: { id: "g" } });
    await api.apiClient.createGuest();
    server.answer(200, { token: "t", account: { id: "g" } });
    await api.apiClient.register("alice01", " pass word ", "");

    const [account, plans, guest, register] = server.seen;
    expect(account).toMatchObject({ method: "GET", url: "/api/account", body: "" });
    expect(account!.headers["content-type"]).toBe("application/json");
    expect(account!.headers.authorization).toBe("Bearer tok-1");
    expect(plans!.headers["content-type"]).toBe("application/json");
    expect(plans!.headers).not.toHaveProperty("authorization");
    expect(guest).toMatchObject({ method: "POST", url: "/api/auth/guest", body: "{}" });
    expect(guest!.headers).not.toHaveProperty("authorization");
    // Texts go as typed, untrimmed; an empty e-mail is sent, not left out.
    expect(register!.body).toBe('{"username":"alice01","password":" pass word ","email":""}');
  });

  it("every call's method, path and body keys", async () => {
    const api = await load();
    api.applyApiBaseUrl(server.url);
    const c = api.apiClient;
    const auth = { token: "t", account: { id: "a" } };
    const calls: Array<[() => Promise<unknown>, unknown, string]> = [
      [
        () => c.bindGuest("T", "u", "p", "e"),
        auth,
        'POST /api/account/bind {"username":"u","password":"p","email":"e"}',
      ],
      [() => c.login("who", "pw"), auth, 'POST /api/auth/login {"account":"who","password":"pw"}'],
      [() => c.forgotPassword("a@b.c"), {}, 'POST /api/auth/forgot-password {"email":"a@b.c"}'],
      [
        () => c.resetPassword("a@b.c", "123456", "pw"),
        {},
        'POST /api/auth/reset-password {"email":"a@b.c","code":"123456","password":"pw"}',
      ],
      [() => c.setRecoveryEmail("T", "a@b.c"), {}, 'POST /api/account/recovery-email {"email":"a@b.c"}'],
      [
        () => c.verifyRecoveryEmail("T", "a@b.c", "1"),
        { account: {} },
        'POST /api/account/recovery-email/verify {"email":"a@b.c","code":"1"}',
      ],
      [() => c.orders("T"), {}, "GET /api/billing/orders "],
      [() => c.referrals("T"), {}, "GET /api/referrals "],
      [() => c.bindReferralCode("T", "ABCDEFGHJK"), {}, 'POST /api/referrals/bind {"code":"ABCDEFGHJK"}'],
      [() => c.plans(null), {}, "GET /api/billing/plans "],
      [() => c.checkout("T", "yearly"), { checkoutUrl: "https://x" }, 'POST /api/billing/checkout {"planId":"yearly"}'],
      [() => c.nodes("T"), {}, "GET /api/client/nodes "],
    ];
    for (const [run, answer] of calls) {
      server.answer(200, answer);
      await run();
    }
    expect(server.seen.map((s) => `${s.method} ${s.url} ${s.body}`)).toEqual(calls.map(([, , line]) => line));
  });

  it.each([
    ["the service's message", 409, { message: "该用户名已被使用。" }, "该用户名已被使用。"],
    ["an empty message", 500, { message: "" }, "请求失败，请稍后重试。"],
    ["no message", 403, {}, "请求失败，请稍后重试。"],
    ["a message of another type", 400, { message: 7 }, "请求失败，请稍后重试。"],
    ["a body that is not JSON", 502, "<html>Bad gateway</html>", "请求失败，请稍后重试。"],
  ])("a failure answer with %s", async (_, status, body, message) => {
    const api = await load();
    api.applyApiBaseUrl(server.url);
    server.answer(status, body);
    const failure = await api.apiRequest("/api/account", "t").catch((e) => e);
    expect(failure).toBeInstanceOf(api.ApiError);
    expect(failure.message).toBe(message);
    expect(failure.status).toBe(status);
  });

  it("a 2xx answer that is not a JSON object reads as {}; a call missing its keys fails", async () => {
    const api = await load();
    api.applyApiBaseUrl(server.url);
    for (const body of ["not json", "[1,2]", "null"]) {
      server.answer(200, body);
      expect(await api.apiRequest("/x", null)).toEqual({});
    }
    server.answer(200, "ok");
    await expect(api.apiClient.createGuest()).rejects.toThrow("请求失败，请稍后重试。");
    server.answer(200, { plans: "none" });
    expect(await api.apiClient.plans(null)).toEqual({ plans: [] });
  });

  it("no answer at all: the transport's own error", async () => {
    const api = await load();
    api.applyApiBaseUrl(server.url);
    await server.close();
    const failure = await api.apiRequest("/api/account", "t").catch((e) => e);
    expect(failure).not.toBeInstanceOf(api.ApiError);
    expect(typeof failure.message).toBe("string");
    expect(failure.message).not.toBe("");
    server = await recordingServer(); // for afterEach
  });
});

import { mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { parseArguments, startFromArguments } from "./cli.js";
import { loadData, saveData } from "./datafile.js";
import { parseLines } from "./plans.js";
import { startAccountService, type RunningService, type ServiceOptions } from "./server.js";

let service: RunningService;
let clock = Date.parse("2026-03-01T08:00:00Z");
const logs: string[] = [];

// The suite reads mailed codes and grants days through the test controls, so it opens them.
async function start(options: ServiceOptions = {}) {
  service = await startAccountService({
    port: 0,
    now: () => clock,
    log: (line) => logs.push(line),
    passwordCost: 1024,
    testEndpoints: true,
    ...options,
  });
  return service;
}

beforeEach(async () => {
  clock = Date.parse("2026-03-01T08:00:00Z");
  logs.length = 0;
  await start();
});
afterEach(async () => {
  await service.close();
});

interface CallOptions {
  token?: string;
  body?: unknown;
  headers?: Record<string, string>;
  method?: string;
}

async function call(path: string, { token, body, headers = {}, method }: CallOptions = {}) {
  const response = await fetch(service.url + path, {
    method: method ?? (body === undefined ? "GET" : "POST"),
    headers: {
      "Content-Type": "application/json",
      ...(token ? { Authorization: "Bearer " + token } : {}),
      ...headers,
    },
    body: body === undefined ? undefined : typeof body === "string" ? body : JSON.stringify(body),
  });
  const text = await response.text();
  let json: any = undefined;
  try {
    json = JSON.parse(text);
  } catch {
    // Not JSON: the caller reads the text.
  }
  return { status: response.status, json, text, headers: response.headers };
}

const register = (username: string, password = "secret123", email = "") =>
  call("/api/auth/register", { body: { username, password, email } });

/** The code the service "mailed" to an address. */
async function mailedCode(email: string): Promise<string> {
  const { json } = await call("/__test/email-code?email=" + encodeURIComponent(email));
  return json.code;
}

describe("cross-origin calls", () => {
  it("answers the page's preflight and marks its answers", async () => {
    const preflight = await fetch(service.url + "/api/account", {
      method: "OPTIONS",
      headers: {
        Origin: "app://localhost",
        "Access-Control-Request-Method": "GET",
        "Access-Control-Request-Headers": "authorization,content-type",
      },
    });
    expect(preflight.status).toBe(204);
    expect(preflight.headers.get("access-control-allow-origin")).toBe("app://localhost");
    expect(preflight.headers.get("access-control-allow-headers")).toMatch(/Authorization/);
    expect(preflight.headers.get("access-control-allow-methods")).toMatch(/POST/);

    const plans = await call("/api/billing/plans", { headers: { Origin: "app://localhost" } });
    expect(plans.headers.get("access-control-allow-origin")).toBe("app://localhost");
  });

  it("refuses other origins, and origins added at start are let in", async () => {
    for (const method of ["OPTIONS", "GET"]) {
      const answer = await call("/api/billing/plans", { method, headers: { Origin: "https://evil.example" } });
      expect(answer.status).toBe(403);
      expect(answer.headers.get("access-control-allow-origin")).toBeNull();
    }
    await service.close();
    await start({ extraOrigins: ["http://127.0.0.1:5173"] });
    const answer = await call("/api/billing/plans", { headers: { Origin: "http://127.0.0.1:5173" } });
    expect(answer.status).toBe(200);
    expect(answer.headers.get("access-control-allow-origin")).toBe("http://127.0.0.1:5173");
  });

  it("refuses a host name other than the loopback ones (DNS rebinding)", async () => {
    const { request } = await import("node:http");
    const status = await new Promise<number>((resolve, reject) => {
      const req = request(
        service.url + "/api/billing/plans",
        { headers: { Host: `rebind.example:${service.port}` } },
        (res) => {
          res.resume();
          resolve(res.statusCode ?? 0);
        },
      );
      req.on("error", reject);
      req.end();
    });
    expect(status).toBe(403);
  });
});

describe("requests the service refuses", () => {
  it.each([
    ["a post that is not JSON", { headers: { "Content-Type": "text/plain" }, body: "{}" }, 415],
    ["malformed JSON", { body: "{" }, 400],
    ["a JSON array", { body: "[]" }, 400],
    ["a field of the wrong type", { body: { username: 12, password: "secret123", email: "" } }, 400],
    ["a body over 64 KiB", { body: { username: "x".repeat(70_000) } }, 413],
  ])("%s", async (_, options, status) => {
    const answer = await call("/api/auth/register", options as CallOptions);
    expect(answer.status).toBe(status);
    expect(typeof answer.json.message).toBe("string");
    expect(answer.json.message).not.toBe("");
  });

  it("an unknown path and a wrong method", async () => {
    expect((await call("/api/nothing")).status).toBe(404);
    expect((await call("/api/account", { method: "POST", body: {} })).status).toBe(405);
  });

  it.each([
    ["no token", undefined],
    ["an unknown token", "pxs_forged"],
  ])("the account with %s: 401 and a message", async (_, token) => {
    const answer = await call("/api/account", { token });
    expect(answer.status).toBe(401);
    expect(answer.json).toEqual({ message: "登录状态已失效，请重新登录。" });
  });
});

describe("guests, registration and sign-in", () => {
  it("a guest gets a token that reads its account", async () => {
    const guest = await call("/api/auth/guest", { body: {} });
    expect(guest.status).toBe(200);
    const { token, account } = guest.json;
    expect(account).toMatchObject({
      isGuest: true,
      username: "",
      email: "",
      emailVerified: false,
      remainingDays: 0,
      referralBound: false,
    });
    expect(account.referralCode).toMatch(/^[A-Z0-9]{10}$/);
    expect(account.id.length).toBeGreaterThan(12);
    expect((await call("/api/account", { token })).json.account).toEqual(account);
  });

  it.each([
    ["short user name", "abc12", "secret123", "", "用户名需为 6～20 位字母或数字。"],
    ["user name with a symbol", "alice_01", "secret123", "", "用户名需为 6～20 位字母或数字。"],
    ["user name of 21", "a".repeat(21), "secret123", "", "用户名需为 6～20 位字母或数字。"],
    ["non-ASCII letters", "ａｌｉｃｅ01", "secret123", "", "用户名需为 6～20 位字母或数字。"],
    ["short password", "alice01", "12345", "", "密码需为 6～20 位字母或数字。"],
    ["password with a space", "alice01", "secret 123", "", "密码需为 6～20 位字母或数字。"],
    ["bad e-mail", "alice01", "secret123", "alice@", "邮箱地址格式不正确。"],
  ])("registration refuses a %s", async (_, username, password, email, message) => {
    const answer = await register(username, password, email);
    expect(answer.status).toBe(400);
    expect(answer.json.message).toBe(message);
  });

  it("registers, refuses the name again in any case, signs in by name or e-mail", async () => {
    const first = await register("Alice01", "secret123", "alice@example.com");
    expect(first.status).toBe(200);
    expect(first.json.account).toMatchObject({
      isGuest: false,
      username: "Alice01",
      email: "alice@example.com",
      emailVerified: false,
    });
    expect((await register("alice01")).json.message).toBe("该用户名已被使用。");
    expect((await register("bobby01", "secret123", "ALICE@example.com")).json.message).toBe("该邮箱已被其他账户使用。");

    for (const login of ["Alice01", "alice01", "Alice@Example.com"]) {
      const answer = await call("/api/auth/login", { body: { account: login, password: "secret123" } });
      expect(answer.status, login).toBe(200);
      expect(answer.json.account.id).toBe(first.json.account.id);
      expect(answer.json.token).not.toBe(first.json.token);
    }
    for (const [login, password] of [
      ["Alice01", "wrong123"],
      ["nobody01", "secret123"],
    ]) {
      const answer = await call("/api/auth/login", { body: { account: login, password } });
      expect(answer.status).toBe(401);
      expect(answer.json.message).toBe("用户名或密码错误。");
    }
  });

  it("binding a guest keeps its membership and id, ends the guest token and gives a new one", async () => {
    const guest = (await call("/api/auth/guest", { body: {} })).json;
    await call("/__test/grant", { body: { token: guest.token, days: 30 } });
    const bound = await call("/api/account/bind", {
      token: guest.token,
      body: { username: "guest001", password: "secret123", email: "" },
    });
    expect(bound.status).toBe(200);
    expect(bound.json.account).toMatchObject({
      id: guest.account.id,
      isGuest: false,
      username: "guest001",
      remainingDays: 30,
    });
    expect((await call("/api/account", { token: guest.token })).status).toBe(401);
    expect((await call("/api/account", { token: bound.json.token })).status).toBe(200);
    const again = await call("/api/account/bind", {
      token: bound.json.token,
      body: { username: "guest002", password: "secret123", email: "" },
    });
    expect(again.json.message).toBe("当前账户已绑定登录信息。");
  });

  it("stores no password and no token in the clear", async () => {
    const dir = mkdtempSync(join(tmpdir(), "account-service-"));
    try {
      const file = join(dir, "data.json");
      await service.close();
      await start({ onChange: (data) => saveData(file, data) });
      const { token } = (await register("carol01", "Sup3rSecret")).json;
      const text = readFileSync(file, "utf8");
      expect(text).not.toContain("Sup3rSecret");
      expect(text).not.toContain(token);
      expect(statSync(file).mode & 0o777).toBe(0o600);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
});

describe("e-mail codes", () => {
  it("password reset: the same answer for any address, a code that works once, old sessions end", async () => {
    const { token } = (await register("dave001", "secret123", "dave@example.com")).json;
    const unknown = await call("/api/auth/forgot-password", { body: { email: "nobody@example.com" } });
    const known = await call("/api/auth/forgot-password", { body: { email: "dave@example.com" } });
    expect(unknown.json).toEqual(known.json);
    expect((await call("/__test/email-code?email=nobody%40example.com")).status).toBe(404);

    const code = await mailedCode("dave@example.com");
    expect(code).toMatch(/^\d{6}$/);
    expect(logs.some((line) => line.includes("dave@example.com") && line.includes(code))).toBe(true);

    const reset = (c: string) =>
      call("/api/auth/reset-password", { body: { email: "dave@example.com", code: c, password: "newpass1" } });
    expect((await reset(code)).status).toBe(200);
    expect((await reset(code)).json.message).toBe("验证码错误或已过期。");
    expect((await call("/api/account", { token })).status).toBe(401);
    expect((await call("/api/auth/login", { body: { account: "dave001", password: "newpass1" } })).status).toBe(200);
  });

  it("a code dies after five wrong guesses and after ten minutes", async () => {
    await register("erin001", "secret123", "erin@example.com");
    await call("/api/auth/forgot-password", { body: { email: "erin@example.com" } });
    const code = await mailedCode("erin@example.com");
    const wrong = code === "000000" ? "111111" : "000000";
    const reset = (c: string) =>
      call("/api/auth/reset-password", { body: { email: "erin@example.com", code: c, password: "newpass1" } });
    for (let i = 0; i < 5; i++) expect((await reset(wrong)).status).toBe(400);
    expect((await reset(code)).status).toBe(400);

    await call("/api/auth/forgot-password", { body: { email: "erin@example.com" } });
    const late = await mailedCode("erin@example.com");
    clock += 10 * 60_000 + 1;
    expect((await reset(late)).status).toBe(400);
  });

  it("wrong reset codes are limited per account over an hour, however many codes were asked for", async () => {
    await register("hank001", "secret123", "hank@example.com");
    await register("ivan001", "secret123", "ivan@example.com");
    const forgot = (email: string) => call("/api/auth/forgot-password", { body: { email } });
    const reset = (email: string, code: string) =>
      call("/api/auth/reset-password", { body: { email: email.toUpperCase(), code, password: "newpass1" } });
    const wrongFor = (code: string) => (code === "000000" ? "111111" : "000000");

    // Two fresh codes, five wrong guesses each, a minute apart: the account's ten are spent.
    const start = clock;
    for (let round = 0; round < 2; round++) {
      await forgot("hank@example.com");
      const code = await mailedCode("hank@example.com");
      for (let i = 0; i < 5; i++) {
        expect((await reset("hank@example.com", wrongFor(code))).status).toBe(400);
        clock += 60_000;
      }
    }
    // A third code is sent, but not even the right one is taken now.
    await forgot("hank@example.com");
    const code = await mailedCode("hank@example.com");
    expect(await reset("hank@example.com", code)).toMatchObject({
      status: 429,
      json: { message: "验证码错误次数过多，请一小时后再试。" },
    });
    // Another account is not affected.
    await forgot("ivan@example.com");
    expect((await reset("ivan@example.com", await mailedCode("ivan@example.com"))).status).toBe(200);

    // The window slides: the first guess an hour old frees one more guess, and no more.
    clock = start + 60 * 60_000 + 1;
    await forgot("hank@example.com");
    const later = await mailedCode("hank@example.com");
    expect((await reset("hank@example.com", wrongFor(later))).status).toBe(400);
    expect((await reset("hank@example.com", later)).status).toBe(429);
    clock += 60_000;
    expect((await reset("hank@example.com", later)).status).toBe(200);
    expect((await call("/api/auth/login", { body: { account: "hank001", password: "newpass1" } })).status).toBe(200);
  });

  it("recovery address: guests are refused; the address changes only when the code is verified", async () => {
    const guest = (await call("/api/auth/guest", { body: {} })).json;
    expect(
      (await call("/api/account/recovery-email", { token: guest.token, body: { email: "g@example.com" } })).status,
    ).toBe(403);

    const { token } = (await register("frank01")).json;
    const sent = await call("/api/account/recovery-email", { token, body: { email: "frank@example.com" } });
    expect(sent.json.message).toContain("frank@example.com");
    expect((await call("/api/account", { token })).json.account.email).toBe("");
    const code = await mailedCode("frank@example.com");
    const verified = await call("/api/account/recovery-email/verify", {
      token,
      body: { email: "frank@example.com", code },
    });
    expect(verified.json.account).toMatchObject({ email: "frank@example.com", emailVerified: true });
  });
});

describe("plans, checkout, lines", () => {
  it("the four plans, with or without a token", async () => {
    const plain = await call("/api/billing/plans");
    expect(plain.json.plans.map((p: any) => [p.id, p.label, p.amount, p.currency, p.interval])).toEqual([
      ["weekly", "周卡", 690, "cny", "7 天"],
      ["monthly", "月卡", 1500, "cny", "30 天"],
      ["quarterly", "季卡", 3900, "cny", "90 天"],
      ["yearly", "年卡", 14900, "cny", "365 天"],
    ]);
    expect((await call("/api/billing/plans", { token: "pxs_stale" })).json).toEqual(plain.json);
  });

  it("checkout links lie on the checkout host; paying adds the plan's days and opens the lines", async () => {
    const { token } = (await call("/api/auth/guest", { body: {} })).json;
    expect((await call("/api/client/nodes", { token })).status).toBe(403);
    expect((await call("/api/billing/checkout", { token, body: { planId: "lifetime" } })).json.message).toBe(
      "套餐不存在。",
    );

    const checkout = await call("/api/billing/checkout", { token, body: { planId: "monthly" } });
    const link = new URL(checkout.json.checkoutUrl);
    expect(link.protocol).toBe("https:");
    expect(link.hostname).toBe("checkout.paynura.com");
    expect((await call("/api/billing/orders", { token })).json.orders).toMatchObject([
      { planId: "monthly", status: "pending" },
    ]);

    await call("/__test/pay", { body: { token } });
    expect((await call("/api/account", { token })).json.account.remainingDays).toBe(30);
    clock += 29.5 * 86_400_000;
    expect((await call("/api/account", { token })).json.account.remainingDays).toBe(1);

    const { nodes } = (await call("/api/client/nodes", { token })).json;
    expect(nodes.length).toBeGreaterThan(0);
    for (const node of nodes) {
      expect(Object.keys(node)).toEqual(["id", "name", "region", "proxyTag", "outbounds"]);
      const tagged = node.outbounds.filter((o: any) => o.tag === node.proxyTag);
      expect(tagged).toHaveLength(1);
      expect(tagged[0]).toMatchObject({ type: "vless", server: expect.any(String), server_port: expect.any(Number) });
      expect(tagged[0].uuid).toMatch(/^[0-9a-f-]{36}$/);
    }
    clock += 86_400_000;
    expect((await call("/api/client/nodes", { token })).status).toBe(403);
  });
});

describe("member lines from a lines file", () => {
  const lab = [
    {
      id: "lab-ss",
      name: "实验 SS",
      region: "LAB",
      outbound: { type: "shadowsocks", server: "11.64.0.1", server_port: 8388, method: "aes-128-gcm", password: "pw" },
    },
    {
      id: "lab-vless",
      name: "实验 VLESS",
      region: "LAB",
      outbound: { type: "vless", server: "lab.test", server_port: 443 },
    },
    { id: "lab-plain", name: "实验", region: "LAB", server: "11.64.0.1", port: 8443 },
  ];

  it("a member is handed the file's outbounds as given, tagged proxy, with the user id where the type takes one", async () => {
    await service.close();
    await start({ lines: parseLines(JSON.stringify(lab)) });
    const { token } = (await call("/api/auth/guest", { body: {} })).json;
    await call("/__test/grant", { body: { token, days: 3 } });
    const { nodes } = (await call("/api/client/nodes", { token })).json;
    expect(nodes.map((n: any) => [n.id, n.name, n.region, n.proxyTag])).toEqual([
      ["lab-ss", "实验 SS", "LAB", "proxy"],
      ["lab-vless", "实验 VLESS", "LAB", "proxy"],
      ["lab-plain", "实验", "LAB", "proxy"],
    ]);
    expect(nodes[0].outbounds).toEqual([{ ...lab[0]!.outbound, tag: "proxy" }]);
    expect(nodes[1].outbounds[0]).toMatchObject({ type: "vless", server: "lab.test", server_port: 443, tag: "proxy" });
    expect(nodes[1].outbounds[0].uuid).toMatch(/^[0-9a-f-]{36}$/);
    expect(nodes[2].outbounds[0]).toMatchObject({
      type: "vless",
      server: "11.64.0.1",
      server_port: 8443,
      uuid: nodes[1].outbounds[0].uuid,
    });
  });

  it.each([
    ["not json", "[", /^lines: not JSON/],
    ["empty", "[]", /^lines: expected a non-empty array/],
    ["not an object", "[1]", /^lines\[0\]: expected an object/],
    [
      "no name",
      JSON.stringify([{ id: "a", region: "R", server: "s", port: 1 }]),
      /^lines\[0\]\.name: expected a non-empty string/,
    ],
    [
      "port out of range",
      JSON.stringify([{ id: "a", name: "n", region: "R", server: "s", port: 70000 }]),
      /^lines\[0\]\.port: expected a port number/,
    ],
    ["twice the same id", JSON.stringify([lab[2], lab[2]]), /^lines\[1\]\.id: "lab-plain" appears twice/],
    [
      "outbound without type",
      JSON.stringify([{ ...lab[0], outbound: { server: "s", server_port: 1 } }]),
      /^lines\[0\]\.outbound\.type:/,
    ],
    [
      "outbound port as text",
      JSON.stringify([{ ...lab[0], outbound: { type: "socks", server: "s", server_port: "1080" } }]),
      /^lines\[0\]\.outbound\.server_port: expected a port number/,
    ],
  ])("a lines file that is wrong is refused with where: %s", (_, text, message) => {
    expect(() => parseLines(text)).toThrow(message);
  });
});

describe("referrals", () => {
  it("binding a friend's code, and the inviter's reward after the friend's first payment only", async () => {
    const inviter = (await register("inviter1")).json;
    const friend = (await call("/api/auth/guest", { body: {} })).json;
    const bind = (token: string, code: string) => call("/api/referrals/bind", { token, body: { code } });

    expect((await bind(friend.token, "SHORT")).json.message).toBe("邀请码应为 10 位。");
    expect((await bind(friend.token, "ZZZZZZZZZZ")).status).toBe(404);
    expect((await bind(inviter.token, inviter.account.referralCode)).json.message).toBe("不能绑定自己的邀请码。");
    expect((await bind(friend.token, inviter.account.referralCode.toLowerCase())).status).toBe(200);
    expect((await call("/api/account", { token: friend.token })).json.account.referralBound).toBe(true);
    expect((await bind(friend.token, inviter.account.referralCode)).json.message).toBe("已绑定过邀请码。");

    const before = (await call("/api/referrals", { token: inviter.token })).json;
    expect(before).toEqual({ invitedCount: 1, rewardedCount: 0, totalBonusDays: 0, rewards: [] });

    for (const planId of ["yearly", "monthly"]) {
      await call("/api/billing/checkout", { token: friend.token, body: { planId } });
      await call("/__test/pay", { body: { token: friend.token } });
    }
    const after = (await call("/api/referrals", { token: inviter.token })).json;
    expect(after).toMatchObject({ invitedCount: 1, rewardedCount: 1, totalBonusDays: 73 });
    expect(after.rewards).toHaveLength(1);
    expect(after.rewards[0]).toMatchObject({ bonusDays: 73, label: expect.stringContaining("年卡") });
    expect(Number.isNaN(Date.parse(after.rewards[0].createdAt))).toBe(false);
    expect((await call("/api/account", { token: inviter.token })).json.account.remainingDays).toBe(73);

    const late = (await call("/api/auth/guest", { body: {} })).json;
    await call("/api/billing/checkout", { token: late.token, body: { planId: "weekly" } });
    await call("/__test/pay", { body: { token: late.token } });
    expect((await bind(late.token, inviter.account.referralCode)).json.message).toBe("充值后不能再绑定邀请码。");
  });
});

describe("test controls", () => {
  it("an injected failure answers the next matching call once, as asked", async () => {
    await call("/__test/fail", { body: { status: 503, message: "维护中" } });
    await call("/__test/fail", { body: { status: 500, path: "/api/billing/plans", raw: "<html>oops</html>" } });
    await call("/__test/fail", { body: { status: 502, path: "/api/billing/plans" } });

    expect(await call("/api/auth/guest", { body: {} })).toMatchObject({ status: 503, json: { message: "维护中" } });
    expect(await call("/api/billing/plans")).toMatchObject({ status: 500, text: "<html>oops</html>" });
    expect(await call("/api/billing/plans")).toMatchObject({ status: 502, json: {} });
    expect((await call("/api/billing/plans")).status).toBe(200);
  });

  it("grants days by user name", async () => {
    await register("grace01");
    expect((await call("/__test/grant", { body: { username: "GRACE01", days: 3 } })).json.account.remainingDays).toBe(
      3,
    );
    expect((await call("/__test/grant", { body: { username: "nobody", days: 3 } })).status).toBe(404);
  });

  it("are closed in the plain start from the command line, and open only with --test-endpoints", async () => {
    await service.close();
    const controls: [string, unknown][] = [
      ["/__test/email-code?email=judy%40example.com", undefined],
      ["/__test/grant", { username: "judy001", days: 30 }],
      ["/__test/pay", { username: "judy001" }],
      ["/__test/fail", { status: 500 }],
      ["/__test/reset", {}],
      ["/__test/", undefined],
    ];
    for (const [argv, open] of [
      [["--port", "0"], false],
      [["--port", "0", "--test-endpoints"], true],
    ] as const) {
      service = await startFromArguments(parseArguments(argv), { log: () => {}, passwordCost: 1024 });
      await register("judy001", "secret123", "judy@example.com");
      await call("/api/auth/forgot-password", { body: { email: "judy@example.com" } });
      const statuses: number[] = [];
      for (const [path, body] of controls) statuses.push((await call(path, { body })).status);
      if (open) expect(statuses).toEqual([200, 200, 404, 200, 200, 404]);
      else expect(statuses).toEqual([404, 404, 404, 404, 404, 404]);
      // Closed, nothing was wiped or granted; the service itself answers as ever.
      if (!open) {
        expect(
          (await call("/api/auth/login", { body: { account: "judy001", password: "secret123" } })).json.account
            .remainingDays,
        ).toBe(0);
      }
      await service.close();
    }
    await start();
  });

  it("--new-member-days makes every new account a member from its start; the grant control still adds", async () => {
    await service.close();
    service = await startFromArguments(parseArguments(["--port", "0", "--test-endpoints", "--new-member-days", "30"]), {
      log: () => {},
      passwordCost: 1024,
      now: () => clock,
    });
    const guest = (await call("/api/auth/guest", { body: {} })).json;
    expect(guest.account.remainingDays).toBe(30);
    const user = (await register("ivan0001")).json;
    expect(user.account.remainingDays).toBe(30);
    // A member at once: the lines are there on the first call, no poll has to wait for a grant.
    expect((await call("/api/client/nodes", { token: guest.token })).json.nodes.length).toBeGreaterThan(0);
    clock += 29.5 * 86_400_000;
    expect((await call("/api/account", { token: guest.token })).json.account.remainingDays).toBe(1);
    expect((await call("/__test/grant", { body: { token: user.token, days: 7 } })).json.account.remainingDays).toBe(8);
    await service.close();
    await start();
    // Without the option nothing changes.
    expect((await call("/api/auth/guest", { body: {} })).json.account.remainingDays).toBe(0);
  });

  it.each([
    [["--new-member-days", "30"], "--new-member-days is a test control: it needs --test-endpoints"],
    [["--test-endpoints", "--new-member-days", "0"], "not a number of days: 0"],
    [["--test-endpoints", "--new-member-days", "-3"], "not a number of days: -3"],
    [["--test-endpoints", "--new-member-days", "30d"], "not a number of days: 30d"],
    [["--test-endpoints", "--new-member-days"], "--new-member-days needs a value"],
  ])("refuses the command line %j", (argv, message) => {
    expect(() => parseArguments(argv)).toThrow(message);
  });
});

describe("data file", () => {
  let dir: string;
  beforeEach(() => {
    dir = mkdtempSync(join(tmpdir(), "account-service-"));
  });
  afterEach(() => rmSync(dir, { recursive: true, force: true }));

  it("a restart on the saved file keeps accounts and sessions", async () => {
    const file = join(dir, "data.json");
    await service.close();
    await start({ data: loadData(file), onChange: (data) => saveData(file, data) });
    const { token, account } = (await register("henry01")).json;
    await service.close();
    await start({ data: loadData(file) });
    expect((await call("/api/account", { token })).json.account.id).toBe(account.id);
    expect((await call("/api/auth/login", { body: { account: "henry01", password: "secret123" } })).status).toBe(200);
  });

  it("a link planted at the temporary name is replaced, not written through", async () => {
    const { symlinkSync } = await import("node:fs");
    const file = join(dir, "data.json");
    const victim = join(dir, "victim.txt");
    writeFileSync(victim, "untouched");
    symlinkSync(victim, join(dir, `.data.json.${process.pid}.tmp`));
    saveData(file, loadData(file));
    expect(readFileSync(victim, "utf8")).toBe("untouched");
    expect(loadData(file).version).toBe(1);
  });

  it.each([
    ["not JSON", "{"],
    ["another shape", '{"version":2,"accounts":[]}'],
    ["a list", "[]"],
  ])("a file holding %s is refused and left as it was", (_, content) => {
    const file = join(dir, "data.json");
    writeFileSync(file, content);
    expect(() => loadData(file)).toThrow(/data file/);
    expect(readFileSync(file, "utf8")).toBe(content);
  });
});

describe("password hashes", () => {
  it("record their cost, so hashes of any cost verify; a tampered cost never does", async () => {
    const { hashPassword, verifyPassword } = await import("./secrets.js");
    const strong = await hashPassword("secret123");
    const quick = await hashPassword("secret123", 1024);
    expect(strong.split("$")[1]).toBe("16384");
    expect(await verifyPassword("secret123", strong)).toBe(true);
    expect(await verifyPassword("secret123", quick)).toBe(true);
    expect(await verifyPassword("secret124", quick)).toBe(false);
    for (const cost of ["1000", "0", "4294967296", "x"]) {
      const [scheme, , salt, key] = quick.split("$");
      expect(await verifyPassword("secret123", [scheme, cost, salt, key].join("$"))).toBe(false);
    }
  });
});

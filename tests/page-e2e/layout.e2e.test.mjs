// The screens at the window's 380 × 690 in both languages, filled with data of real length (a
// long recovery address, a provider's long host name, a hundred lines, long service errors):
// every text stays inside its box and its card, none is drawn over another, and what must stay
// readable or reachable (a price, the pay button) does.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, beforeEach, describe, it } from "node:test";
import { fileURLToPath, pathToFileURL } from "node:url";
import { launchBrowser, layoutFaults, loneLastCharacters, openPage, screenshot, serveDist, textLayout, within } from "./support.mjs";

const here = fileURLToPath(new URL(".", import.meta.url));
const build = process.env.PELLIX_BUILD_DIR || join(here, "../../build");
const { startAccountService } = await import(pathToFileURL(join(build, "tools/account-service/dist/server.js")).href);
const accountChannel = join(here, "account_channel.js");

const longEmail = "zhang.xiaoming.recovery2024@mail.enterprise-example.com";
const longHost = "subscription-api.accelerate-cloud-network.example.com";
const manyLines = Array.from({ length: 128 }, (_, i) => ({
  id: `direct:line${i}`,
  name: `香港 IPLC 专线 ${String(i + 1).padStart(2, "0")} · 流媒体解锁`,
  region: "HK",
}));
const storedSubscription = {
  configured: true,
  host: longHost,
  updatedAt: "2026-12-01T08:30:00Z",
  nodes: manyLines,
  traffic: { uploadBytes: 3 * 1024 ** 3, downloadBytes: 41 * 1024 ** 3, totalBytes: 200 * 1024 ** 3 },
  expireAt: Math.floor(Date.now() / 1000) + 27 * 86400,
};
// What a payment provider's gateway answers when it is down, and a text of any length at all.
const gatewayError =
  "支付网关暂时不可用（上游返回 502 Bad Gateway，请求编号 7f3c9a2e-41d8-4b6a-9e0f-2c5d8a1b3e47）。请稍后重试，或联系客服并提供请求编号。";
const endlessError = "订单创建失败：".concat("上游服务没有在规定时间内响应，".repeat(60));
// About 600 characters: what a connect or a line test reports with the network gone, the core's
// last log lines included.
const networkGoneError = "连接失败：核心没有在 15 秒内报告就绪。sing-box.log 的最后几行：".concat(
  "FATAL[0015] start service: initialize outbound[0]: dial tcp 203.0.113.7:443: connect: network is unreachable; ".repeat(5),
);

let server;
let browser;
let service;

before(async () => {
  server = await serveDist();
  browser = await launchBrowser();
  service = await startAccountService({
    port: 0,
    extraOrigins: [server.origin],
    passwordCost: 1024,
    testEndpoints: true,
    log: () => {},
  });
});
after(async () => {
  await browser?.close();
  await server?.stop();
  await service?.close();
});
beforeEach(async () => {
  await call("/__test/reset", {});
});

async function call(path, body, token) {
  const headers = { "Content-Type": "application/json" };
  if (token) headers.Authorization = "Bearer " + token;
  const response = await fetch(service.url + path, {
    method: body === undefined ? "GET" : "POST",
    headers,
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return response.json();
}

const navNames = {
  zh: { connect: "连接", membership: "会员", invite: "推荐", account: "账户" },
  en: { connect: "Connect", membership: "Membership", invite: "Invite", account: "Account" },
};

/** The page in `language` against the local service; runs `body`, then checks for page errors. */
async function withPage(language, { session = null, subscription, failures } = {}, body) {
  const { page, context, problems } = await openPage(browser, server.origin, {
    storage: { "kelo.language": language },
    config: { answers: { get_api_base_url: service.url }, failures, session, subscription },
    scripts: [accountChannel],
  });
  const nav = (key) =>
    page.getByRole("navigation", { name: "主导航" }).getByRole("button", { name: navNames[language][key], exact: true }).click();
  try {
    await body(page, nav);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
}

/**
 * Shoots the screen and asserts the main area's text is laid out without a fault, and that no
 * text ends on one character alone.
 */
async function checkLayout(page, name) {
  await screenshot(page, name);
  assert.deepEqual(layoutFaults(await textLayout(page)), [], name);
  assert.deepEqual(await loneLastCharacters(page), [], name);
}

const find = (items, content, name = "") => {
  const item = items.find((i) => i.content.includes(content) && i.name.includes(name));
  assert.ok(item, `no text "${content}" on the screen`);
  return item;
};

/** Scrolls `bar` to its end: its last character and its "×" are then both inside it. */
async function readsWhole(page, bar) {
  const ends = await bar.evaluate((b) => {
    b.scrollTop = b.scrollHeight;
    const text = b.querySelector(".notice-bar-text").firstChild;
    const range = document.createRange();
    range.setStart(text, text.length - 1);
    range.setEnd(text, text.length);
    const [last, close, box] = [range.getBoundingClientRect(), b.querySelector(".notice-bar-close").getBoundingClientRect(), b.getBoundingClientRect()];
    const inside = (r) => r.top >= box.top && r.bottom <= box.bottom;
    return { scrolls: b.scrollHeight > b.clientHeight, last: inside(last), close: inside(close) };
  });
  assert.deepEqual(ends, { scrolls: true, last: true, close: true }, "the long text scrolls inside its bar to its end");
}

const rectOf = (locator) =>
  locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
  });

for (const language of ["zh", "en"]) {
  const en = language === "en";

  describe(`layout at 380 × 690, ${language}`, () => {
    it("a guest's connection screen and account view", async () => {
      await withPage(language, {}, async (page, nav) => {
        await page.locator(".notice-bar-text").filter({ hasText: "已为你分配游客 ID" }).waitFor();
        await page.locator(".account-tile").getByText(en ? "Ready" : "已分配", { exact: true }).waitFor();
        await checkLayout(page, `layout-connection-guest-${language}`);
        // The heading stays on one line beside its badge, so the two tiles keep one height.
        const items = await textLayout(page);
        assert.equal(find(items, en ? "Guest account" : "游客账户").lines, 1);
        assert.equal(find(items, en ? "Guest account" : "游客账户").cut, false);
        const [smart, account] = [await rectOf(page.locator(".smart-tile")), await rectOf(page.locator(".account-tile"))];
        assert.equal(account.bottom - account.top, smart.bottom - smart.top);
        assert.equal(account.bottom - account.top, 92);

        await nav("account");
        const summary = en ? "Supports Base64, Clash YAML" : "支持 Base64、Clash YAML";
        await page.locator(".disclosure-summary").filter({ hasText: summary }).waitFor();
        await checkLayout(page, `layout-account-guest-${language}`);
        assert.equal(find(await textLayout(page), summary).lines, 1, "the heading's summary takes one line");

        await page.locator(".disclosure").click();
        await page.getByRole("textbox", { name: en ? "Subscription URL" : "线路订阅链接" }).waitFor();
        await page.locator(".subscription-panel").scrollIntoViewIfNeeded();
        await checkLayout(page, `layout-subscription-empty-${language}`);
      });
    });

    it("a user with a long recovery address and a provider's subscription of 128 lines", async () => {
      await call("/api/auth/register", { username: "zhangxm2024", password: "secret123", email: longEmail });
      const { token } = await call("/api/auth/login", { account: "zhangxm2024", password: "secret123" });
      await withPage(language, { session: token, subscription: storedSubscription }, async (page, nav) => {
        await page.locator(".smart-tile.is-wide").waitFor();
        await checkLayout(page, `layout-connection-subscription-${language}`);

        await nav("account");
        await page.getByText(longEmail).waitFor();
        await checkLayout(page, `layout-account-user-${language}`);
        const items = await textLayout(page);
        const address = find(items, longEmail, "ui-row-text");
        const pending = find(items, en ? "Pending" : "待验证", "recovery-state");
        assert.ok(address.box.right <= pending.box.left, "the address ends before the state");

        await page.locator(".disclosure").click();
        await page.locator(".subscription-status-line").scrollIntoViewIfNeeded();
        await checkLayout(page, `layout-subscription-stored-${language}`);
        const status = find(await textLayout(page), longHost);
        assert.equal(status.cut, false, "the status line is shown whole");
      });
    });

    it("the membership view: the price readable, the pay button reachable under any error", async () => {
      await withPage(language, {}, async (page, nav) => {
        await page.locator(".notice-bar-text").filter({ hasText: "已为你分配游客 ID" }).waitFor();
        await page.getByRole("button", { name: "关闭提示" }).click();
        await nav("membership");
        const pay = page.getByRole("button", { name: en ? "Continue to payment →" : "前往支付 →" });
        await pay.waitFor();
        await checkLayout(page, `layout-membership-${language}`);
        const order = find(await textLayout(page), "¥149.00", "order-plan");
        assert.equal(order.cut, false, "the order summary shows the price");
        assert.equal(find(await textLayout(page), en ? "365 days membership" : "365 天会员服务").cut, false);

        for (const [name, message] of [
          ["gateway", gatewayError],
          ["endless", endlessError],
        ]) {
          await call("/__test/fail", { status: 502, path: "/api/billing/checkout", message });
          await pay.click();
          await page.locator(".notice-bar.is-error").waitFor();
          await page.waitForFunction(() => !document.querySelector(".pay-button").disabled);
          await checkLayout(page, `layout-membership-error-${name}-${language}`);
          const main = await rectOf(page.locator("main"));
          const button = await rectOf(pay);
          assert.ok(within(button, main), `the pay button stays inside the main area (${name})`);
          assert.ok(within(await rectOf(page.locator(".order-summary")), main), `the order summary stays inside (${name})`);
          const hit = await page.evaluate(({ x, y }) => document.elementFromPoint(x, y)?.closest(".pay-button") !== null, {
            x: (button.left + button.right) / 2,
            y: (button.top + button.bottom) / 2,
          });
          assert.ok(hit, `nothing lies over the pay button (${name})`);
          // The whole error can still be read: its bar scrolls.
          const bar = page.locator(".notice-bar.is-error");
          assert.ok(await bar.evaluate((b) => b.scrollHeight <= b.clientHeight || getComputedStyle(b).overflowY === "auto"));
        }
        // And the button still works.
        await page.getByRole("button", { name: "关闭提示" }).click();
        await pay.click();
        await page.locator(".notice-bar-text").filter({ hasText: "已打开安全收银台" }).waitFor();
      });
    });

    it("the referral view with figures and rewards", async () => {
      const inviter = await call("/api/auth/register", { username: "inviter2024", password: "secret123", email: "" });
      for (const plan of ["yearly", "quarterly"]) {
        const friend = await call("/api/auth/guest", {});
        await call("/api/referrals/bind", { code: inviter.account.referralCode }, friend.token);
        await call("/api/billing/checkout", { planId: plan }, friend.token);
        await call("/__test/pay", { token: friend.token });
      }
      await withPage(language, { session: inviter.token }, async (page, nav) => {
        await nav("invite");
        await page.locator(".reward-row").nth(1).waitFor();
        await checkLayout(page, `layout-referrals-${language}`);
        // The three figures stand on one line whatever their titles take.
        const tops = await page.locator(".referral-figure-value").evaluateAll((values) => values.map((v) => v.getBoundingClientRect().top));
        assert.equal(new Set(tops).size, 1, `figures at ${tops}`);
        const notes = await page.locator(".referral-figure-note").evaluateAll((values) => values.map((v) => v.getBoundingClientRect().top));
        assert.equal(new Set(notes).size, 1, `notes at ${notes}`);
        await page.locator("main").evaluate((m) => m.scrollTo(0, m.scrollHeight));
        await checkLayout(page, `layout-referrals-end-${language}`);
      });
    });

    it("an error of 600 characters stays a few lines high, clear of the power button, and reads whole", async () => {
      for (const [name, failures, press] of [
        ["test", { test_connection: networkGoneError }, en ? "Test route" : "测试线路"],
        ["connect", { connect: networkGoneError }, "连接 VPN"],
      ]) {
        await withPage(language, { subscription: storedSubscription, failures }, async (page, nav) => {
          await page.locator(".smart-tile.is-wide").waitFor();
          await page.getByRole("button", { name: press, exact: true }).click();
          const bar = page.locator(".notice-bar.is-error");
          await bar.filter({ hasText: "network is unreachable" }).waitFor();
          await checkLayout(page, `layout-long-error-${name}-${language}`);
          const [barBox, power, state] = [await rectOf(bar), await rectOf(page.locator(".power-button")), await rectOf(page.locator(".state-line"))];
          assert.ok(barBox.bottom <= power.top, `the bar (to ${barBox.bottom}) ends above the power button (${power.top})`);
          const hits = await page.evaluate(
            (points) => points.map(([x, y, selector]) => document.elementFromPoint(x, y)?.closest(selector) !== null),
            [
              [(power.left + power.right) / 2, (power.top + power.bottom) / 2, ".power-button"],
              [(state.left + state.right) / 2, (state.top + state.bottom) / 2, ".state-line"],
            ],
          );
          assert.deepEqual(hits, [true, true], "the power button and the state line are in sight and take presses");
          await readsWhole(page, bar);

          // The error stays on the other views, where the bar is the view's first block.
          await nav("account");
          await bar.waitFor();
          const main = await rectOf(page.locator("main"));
          const shown = await rectOf(bar);
          assert.ok(shown.bottom - shown.top <= (main.bottom - main.top) / 4, `the bar takes ${shown.bottom - shown.top} px`);
          await readsWhole(page, bar);
        });
      }
    });

    it("notices show inside the window however far the account view is scrolled", async () => {
      await call("/api/auth/register", { username: "zhangxm2024", password: "secret123", email: "" });
      const { token } = await call("/api/auth/login", { account: "zhangxm2024", password: "secret123" });
      // What the back end's download reports; the page shows its own sentence for it.
      const importError = "订阅下载失败：服务器返回 403 Forbidden。";
      await withPage(language, { session: token, failures: { fetch_subscription: importError } }, async (page, nav) => {
        await nav("account");
        const main = page.locator("main");
        const inSight = async (text, name) => {
          const bar = page.locator(".notice-bar").filter({ hasText: text });
          await page.locator(".notice-bar").waitFor();
          await screenshot(page, `layout-notice-in-sight-${name}-${language}`);
          await bar.waitFor();
          assert.ok(within(await rectOf(bar), await rectOf(main)), `"${text}" shows inside the main area`);
          assert.ok((await main.evaluate((m) => m.scrollTop)) > 0, "the view is still scrolled");
        };

        // The recovery card, scrolled to the top of the area.
        const address = page.getByRole("textbox", { name: en ? "Link recovery email" : "绑定找回邮箱" });
        await address.evaluate((field) => field.closest(".ui-card").scrollIntoView({ block: "start" }));
        await address.fill(longEmail);
        await page.getByRole("button", { name: en ? "Send code" : "发送验证码" }).click();
        await inSight(longEmail, "recovery");
        await page.getByRole("button", { name: "关闭提示" }).click();

        // The import form at the end of the view.
        await page.locator(".disclosure").click();
        await page.getByRole("textbox", { name: en ? "Subscription URL" : "线路订阅链接" }).fill("https://sub.example.com/link");
        await main.evaluate((m) => m.scrollTo(0, m.scrollHeight));
        await page.getByRole("button", { name: en ? "Import" : "导入线路", exact: true }).click();
        await inSight("导入订阅失败，请检查链接后重试。", "import");
      });
    });

    it("short texts keep their line: the discount badge, the pay button, smart routing beside its switch", async () => {
      await withPage(language, {}, async (page, nav) => {
        await page.locator(".account-tile").getByText(en ? "Ready" : "已分配", { exact: true }).waitFor();
        for (const text of en ? ["Domestic traffic direct", "All traffic through VPN"] : ["国内流量直连", "所有流量走 VPN"]) {
          await page.locator(".smart-tile .tile-text").filter({ hasText: text }).waitFor();
          assert.equal(find(await textLayout(page), text, "tile-text").lines, 1, `"${text}" takes one line`);
          await page.getByRole("switch", { name: en ? "Smart routing" : "智能分流" }).click();
        }

        await nav("membership");
        const pay = page.getByRole("button", { name: en ? "Continue to payment →" : "前往支付 →" });
        await pay.waitFor();
        await checkLayout(page, `layout-membership-badges-${language}`);
        const items = await textLayout(page);
        assert.equal(find(items, en ? "Continue to payment" : "前往支付").lines, 1, "the pay button's text takes one line");
        const badges = items.filter((item) => item.name.includes("plan-badge"));
        assert.equal(badges.length, 3, "monthly, quarterly and yearly save against weekly");
        for (const badge of badges) {
          assert.match(badge.content, en ? /^Save \d+%$/ : /^省 \d+%$/);
          assert.equal(badge.lines, 1);
        }
        // Chinese glyphs below 11 px lose their inner strokes at 1×.
        const sizes = await page.locator(".plan-badge").evaluateAll((all) => all.map((b) => parseFloat(getComputedStyle(b).fontSize)));
        assert.ok(sizes.every((size) => size >= 11), `badges at ${sizes} px`);
      });
    });
  });
}

// The account, membership and referral views end to end: the built page in headless Chromium,
// the real local account service (the build's copy) on a free loopback port, and a fake back end.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, beforeEach, describe, it } from "node:test";
import { fileURLToPath, pathToFileURL } from "node:url";
import { launchBrowser, openPage, screenshot, serveDist } from "./support.mjs";

const here = fileURLToPath(new URL(".", import.meta.url));
const build = process.env.PELLIX_BUILD_DIR || join(here, "../../build");
const { startAccountService } = await import(pathToFileURL(join(build, "tools/account-service/dist/server.js")).href);
const accountChannel = join(here, "account_channel.js");

// Two share links the page's own parser turns into lines.
const subscriptionText = [
  "trojan://secret-1@tokyo.example.net:443?sni=tokyo.example.net#%E4%B8%9C%E4%BA%AC%2001",
  "trojan://secret-2@osaka.example.net:443?sni=osaka.example.net#%E5%A4%A7%E9%98%AA%2002",
].join("\n");

let server;
let browser;
let service;
const requests = [];
const count = (request) => requests.filter((r) => r === request).length;

before(async () => {
  server = await serveDist();
  browser = await launchBrowser();
  service = await startAccountService({
    port: 0,
    extraOrigins: [server.origin],
    passwordCost: 1024,
    // The tests wipe the data, pay orders and read mailed codes through them.
    testEndpoints: true,
    log: (line) => {
      const match = /^account-service: (GET|POST|OPTIONS) (\S+) \d+/.exec(line);
      if (match) requests.push(`${match[1]} ${match[2]}`);
    },
  });
});
after(async () => {
  await browser?.close();
  await server?.stop();
  await service?.close();
});
beforeEach(async () => {
  await control("/__test/reset", {});
  requests.length = 0;
});

async function control(path, body) {
  const response = await fetch(service.url + path, {
    method: body === undefined ? "GET" : "POST",
    headers: { "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return response.json();
}

/** The page in `language`, pointed at the local service, with `session` stored beforehand. */
async function open(language, { session = null, permissions = [] } = {}) {
  const opened = await openPage(browser, server.origin, {
    storage: { "kelo.language": language },
    config: { answers: { get_api_base_url: service.url + "/" }, session, subscriptionText },
    scripts: [accountChannel],
  });
  if (permissions.length) await opened.context.grantPermissions(permissions, { origin: server.origin });
  const { page } = opened;
  const nav = (name) => page.getByRole("navigation", { name: "主导航" }).getByRole("button", { name, exact: true });
  const fake = () => page.evaluate(() => window.__accountFake);
  const bar = () => page.locator(".notice-bar-text");
  return { ...opened, nav, fake, bar };
}

const labels = {
  zh: { account: "账户", membership: "会员", invite: "推荐", connect: "连接" },
  en: { account: "Account", membership: "Membership", invite: "Invite", connect: "Connect" },
};

async function fill(page, label, value) {
  await page.getByLabel(label, { exact: true }).fill(value);
}

describe("account view", () => {
  for (const language of ["zh", "en"]) {
    it(`starts as a guest and binds it to a user account, in ${language}`, async () => {
      const { page, context, problems, nav, fake, bar } = await open(language);
      const en = language === "en";
      try {
        await bar().filter({ hasText: "已为你分配游客 ID，可直接购买套餐。" }).waitFor();
        const token = (await fake()).session;
        assert.match(token, /^pxs_/);
        await nav(labels[language].account).click();
        await page.getByText(en ? "Guest account" : "游客账户", { exact: true }).waitFor();
        await page.getByText(en ? "Link a sign-in account" : "绑定登录账号").waitFor();
        assert.equal(await page.getByRole("button", { name: en ? "Sign out" : "退出登录" }).count(), 0);
        await page.locator(".user-detail").filter({ hasText: en ? "Guest ID: " : "游客 ID：" }).waitFor();
        await screenshot(page, `account-guest-${language}`);

        // A user name the field rule refuses is never sent.
        await fill(page, en ? "Username" : "用户名", "abc");
        await fill(page, en ? "Password" : "密码", "secret123");
        await page.getByRole("button", { name: en ? "Link account" : "绑定账号" }).click();
        assert.equal(await page.getByLabel(en ? "Username" : "用户名", { exact: true }).evaluate((i) => i.validity.valid), false);
        assert.equal(count("POST /api/account/bind"), 0);

        await fill(page, en ? "Username" : "用户名", "guest" + language + "01");
        await page.getByRole("button", { name: en ? "Link account" : "绑定账号" }).click();
        await bar().filter({ hasText: "登录账号已绑定，会员和订单会保留。" }).waitFor();
        await page.locator(".user-name").filter({ hasText: "guest" + language + "01" }).waitFor();
        await page.getByText(en ? "Recovery email" : "找回邮箱", { exact: true }).waitFor();
        await page.getByText(en ? "Pending" : "待验证", { exact: true }).waitFor();
        assert.equal(await page.getByLabel(en ? "Password" : "密码", { exact: true }).count(), 0);
        assert.notEqual((await fake()).session, token);
        await screenshot(page, `account-user-${language}`);

        // The recovery address: a code is "mailed", and verifying it hides the card.
        const email = `guest${language}@example.com`;
        await fill(page, en ? "Link recovery email" : "绑定找回邮箱", email);
        await page.getByRole("button", { name: en ? "Send code" : "发送验证码" }).click();
        await bar().filter({ hasText: email }).waitFor();
        const { code } = await control("/__test/email-code?email=" + encodeURIComponent(email));
        await fill(page, en ? "Email verification code" : "邮箱验证码", code);
        await page.getByRole("button", { name: en ? "Verify email" : "验证邮箱" }).click();
        await bar().filter({ hasText: "找回邮箱已验证。" }).waitFor();
        await page.getByText(en ? "Verified ✓" : "已验证 ✓").waitFor();
        assert.equal(await page.getByRole("button", { name: en ? "Verify email" : "验证邮箱" }).count(), 0);
        assert.deepEqual(problems, []);
      } finally {
        await context.close();
      }
    });
  }

  it("signs out, registers, signs out and signs in again; every card view of the sign-in card", async () => {
    await control("/api/auth/register", { username: "alice01", password: "secret123", email: "alice@example.com" });
    const login = await control("/api/auth/login", { account: "alice01", password: "secret123" });
    const { page, context, problems, nav, fake, bar } = await open("zh", { session: login.token });
    try {
      await nav("账户").click();
      await page.locator(".user-name").filter({ hasText: "alice01" }).waitFor();
      await page.getByRole("button", { name: "退出登录" }).click();
      await bar().filter({ hasText: "已退出登录。" }).waitFor();
      assert.equal((await fake()).session, null);
      assert.equal(await page.locator("main").getAttribute("data-view"), "connection");

      await nav("账户").click();
      await page.getByText("欢迎回来").waitFor();
      await screenshot(page, "auth-login-zh");
      await page.getByRole("button", { name: "创建新账户" }).click();
      await page.getByRole("heading", { name: "创建账户" }).waitFor();
      await screenshot(page, "auth-register-zh");
      await fill(page, "用户名", "bobby01");
      await fill(page, "登录密码", "secret123");
      await page.getByRole("button", { name: "创建账户" }).click();
      await bar().filter({ hasText: "账户创建成功。你可以稍后在账户页验证找回邮箱。" }).waitFor();
      await page.locator(".user-name").filter({ hasText: "bobby01" }).waitFor();
      await page.getByRole("button", { name: "退出登录" }).click();
      await bar().filter({ hasText: "已退出登录。" }).waitFor();

      // The card opens in the view it was last in; a wrong password shows the service's text in
      // the bar and under the fields.
      await nav("账户").click();
      await page.getByRole("heading", { name: "创建账户" }).waitFor();
      await page.getByRole("button", { name: "返回登录" }).click();
      await fill(page, "用户名或邮箱", "alice@example.com");
      await fill(page, "登录密码", "wrong999");
      await page.getByRole("button", { name: "登录", exact: true }).click();
      await page.locator(".auth-error").filter({ hasText: "用户名或密码错误。" }).waitFor();
      await bar().filter({ hasText: "用户名或密码错误。" }).waitFor();
      await screenshot(page, "auth-error-zh");
      await fill(page, "登录密码", "secret123");
      await page.getByRole("button", { name: "登录", exact: true }).click();
      await page.locator(".user-name").filter({ hasText: "alice01" }).waitFor();
      await page.getByRole("button", { name: "退出登录" }).click();

      await nav("账户").click();
      await page.getByRole("button", { name: "忘记密码？" }).click();
      await fill(page, "邮箱地址", "alice@example.com");
      await page.getByRole("button", { name: "发送重置验证码" }).click();
      await page.getByRole("heading", { name: "设置新密码" }).waitFor();
      await screenshot(page, "auth-reset-zh");
      const { code } = await control("/__test/email-code?email=alice%40example.com");
      await fill(page, "新密码", "newpass1");
      await fill(page, "邮箱验证码", code);
      await page.getByRole("button", { name: "更新密码" }).click();
      await bar().filter({ hasText: "密码已更新，请使用新密码登录。" }).waitFor();
      await page.getByRole("heading", { name: "欢迎回来" }).waitFor();
      assert.equal(await page.getByLabel("用户名或邮箱").inputValue(), "alice@example.com");
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  for (const language of ["zh", "en"]) {
    it(`imports and removes a subscription; the settings rows, in ${language}`, async () => {
      const { page, context, problems, nav, fake, bar } = await open(language);
      const en = language === "en";
      try {
        await nav(labels[language].account).click();
        const disclosure = page.getByRole("button", { name: en ? /Subscription link/ : /订阅链接/ });
        assert.equal(await disclosure.getAttribute("aria-expanded"), "false");
        await disclosure.click();
        const link = page.getByRole("textbox", { name: en ? "Subscription URL" : "线路订阅链接" });
        await link.fill("not a link");
        await page.getByRole("button", { name: en ? "Import" : "导入线路" }).click();
        assert.equal(await link.evaluate((i) => i.validity.valid), false);
        await link.fill("  https://sub.example.com/api/v1/client?token=abc  ");
        await page.getByRole("button", { name: en ? "Import" : "导入线路" }).click();
        await bar().filter({ hasText: "订阅导入成功，已添加 2 条线路。" }).waitFor();
        await page.getByText(en ? "2 routes imported" : "2 条线路已导入").first().waitFor();
        await page.getByText("47.00 GB").waitFor();
        await page.getByText("20 天").waitFor();
        assert.equal(await link.inputValue(), "");
        await page.locator(".subscription-panel").evaluate((panel) => panel.scrollIntoView({ block: "end" }));
        await screenshot(page, `subscription-${language}`);

        // The view is built again on entry: the disclosure is closed once more.
        await nav(labels[language].connect).click();
        await page.getByRole("button", { name: "选择线路" }).filter({ hasText: "东京 01" }).waitFor();
        await nav(labels[language].account).click();
        assert.equal(await disclosure.getAttribute("aria-expanded"), "false");
        await disclosure.click();
        await page.getByRole("button", { name: en ? "Remove" : "移除" }).click();
        await bar().filter({ hasText: "已移除本机保存的订阅链接。" }).waitFor();
        await page.getByText(en ? "No subscription imported yet." : "尚未导入订阅链接。").waitFor();
        assert.equal((await fake()).subscription.configured, false);

        const startup = page.getByRole("switch", { name: en ? "Launch at startup" : "开机启动" });
        await startup.click();
        await bar().filter({ hasText: "已设置开机启动。" }).waitFor();
        assert.equal(await startup.getAttribute("aria-checked"), "true");
        assert.equal((await fake()).startup, true);
        const auto = page.getByRole("switch", { name: en ? "Connect automatically" : "启动时自动连接" });
        await auto.click();
        assert.equal(await auto.getAttribute("aria-checked"), "true");
        assert.equal(await page.evaluate(() => localStorage.getItem("kelo.autoConnect")), "true");
        await page.locator(".settings-panel").evaluate((panel) => panel.scrollIntoView({ block: "end" }));
        await screenshot(page, `settings-${language}`);

        const other = en ? "zh" : "en";
        await page.getByRole("combobox", { name: en ? "Language" : "语言" }).selectOption(other);
        await page.getByRole("combobox", { name: other === "en" ? "Language" : "语言" }).waitFor();
        assert.equal(await page.evaluate(() => localStorage.getItem("kelo.language")), other);
        assert.equal(await page.evaluate(() => document.documentElement.lang), other === "en" ? "en" : "zh-CN");
        assert.deepEqual(problems, []);
      } finally {
        await context.close();
      }
    });
  }
});

describe("membership view", () => {
  for (const [language, expected] of [
    [
      "zh",
      {
        cards: [
          ["周卡", "7 天", "¥6.90", "约 ¥0.99 / 天", null],
          ["月卡", "30 天", "¥15.00", "约 ¥0.50 / 天", "省 49%"],
          ["季卡", "90 天", "¥39.00", "约 ¥0.43 / 天", "省 56%"],
          ["年卡", "365 天", "¥149.00", "约 ¥0.41 / 天 · 最受欢迎", "省 59%"],
        ],
        summary: ["年卡 · ¥149.00", "365 天会员服务"],
        pay: "前往支付 →",
      },
    ],
    [
      "en",
      {
        cards: [
          ["Weekly", "7 days", "¥6.90", "About ¥0.99 / day", null],
          ["Monthly", "30 days", "¥15.00", "About ¥0.50 / day", "Save 49%"],
          ["Quarterly", "90 days", "¥39.00", "About ¥0.43 / day", "Save 56%"],
          ["Annual", "365 days", "¥149.00", "About ¥0.41 / day · Popular", "Save 59%"],
        ],
        summary: ["Annual · ¥149.00", "365 days membership"],
        pay: "Continue to payment →",
      },
    ],
  ]) {
    it(`shows the plans and opens the payment page, in ${language}`, async () => {
      const { page, context, problems, nav, fake, bar } = await open(language);
      try {
        await bar().filter({ hasText: "已为你分配游客 ID" }).waitFor();
        await nav(labels[language].membership).click();
        const cards = page.locator(".plan-card");
        await cards.nth(3).waitFor();
        const seen = [];
        for (let i = 0; i < 4; i++) {
          const card = cards.nth(i);
          const badge = card.locator(".plan-badge");
          seen.push([
            await card.locator(".plan-title").innerText(),
            await card.locator(".plan-interval").innerText(),
            await card.locator(".plan-price").innerText(),
            await card.locator(".plan-value").innerText(),
            (await badge.count()) ? await badge.innerText() : null,
          ]);
          assert.equal((await card.boundingBox()).height, 78);
        }
        assert.deepEqual(seen, expected.cards);
        assert.equal(await cards.nth(3).getAttribute("aria-pressed"), "true");
        assert.equal(await page.locator(".order-plan").innerText(), expected.summary[0]);
        assert.equal(await page.locator(".order-interval").innerText(), expected.summary[1]);
        await screenshot(page, `membership-${language}`);
        const main = page.locator("main");
        assert.ok(await main.evaluate((m) => m.scrollHeight <= m.clientHeight), "the membership view does not scroll");

        await page.getByRole("button", { name: expected.pay }).click();
        await bar().filter({ hasText: "已打开安全收银台。付款完成后，账户权益会自动更新。" }).waitFor();
        const opened = (await fake()).opened;
        assert.equal(opened.length, 1);
        assert.equal(new URL(opened[0]).hostname, "checkout.paynura.com");

        // A plan card selects its plan and starts the checkout at once.
        await cards.nth(1).click();
        await page.waitForFunction(() => window.__accountFake.opened.length === 2);
        assert.equal(await cards.nth(1).getAttribute("aria-pressed"), "true");
        assert.equal(await cards.nth(3).getAttribute("aria-pressed"), "false");
        assert.deepEqual(problems, []);
      } finally {
        await context.close();
      }
    });
  }

  it("picks up a membership paid in the browser through the poll", async () => {
    const { page, context, problems, nav, fake, bar } = await open("zh");
    try {
      await bar().filter({ hasText: "已为你分配游客 ID" }).waitFor();
      await nav("会员").click();
      await page.getByRole("button", { name: "前往支付 →" }).click();
      await bar().filter({ hasText: "已打开安全收银台" }).waitFor();
      await control("/__test/pay", { token: (await fake()).session });
      const before = count("GET /api/account");
      // No focus change: only the 12 s timer can bring the news.
      await new Promise((resolve) => setTimeout(resolve, 12_500));
      assert.ok(count("GET /api/account") > before, "the poll asked for the account");
      await nav("连接").click();
      await page.getByText("剩余 365 天").waitFor();
      await page.getByText("已开通", { exact: true }).waitFor();
      await screenshot(page, "connection-member-zh");
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});

describe("referral view", () => {
  it("binds a friend's code, and the inviter sees the reward", async () => {
    const inviter = await control("/api/auth/guest", {});
    const friend = await open("zh", { permissions: ["clipboard-read", "clipboard-write"] });
    try {
      await friend.bar().filter({ hasText: "已为你分配游客 ID" }).waitFor();
      await friend.nav("推荐").click();
      const { page } = friend;
      const code = page.getByRole("textbox", { name: "好友邀请码" });
      const bind = page.locator(".referral-bind").getByRole("button");
      await code.pressSequentially(inviter.account.referralCode.toLowerCase().slice(0, 9));
      assert.equal(await code.inputValue(), inviter.account.referralCode.slice(0, 9));
      assert.equal(await bind.isDisabled(), true);
      await code.pressSequentially(inviter.account.referralCode.slice(9).toLowerCase() + "x");
      assert.equal(await code.inputValue(), inviter.account.referralCode);
      await bind.click();
      await friend.bar().filter({ hasText: "邀请码绑定成功" }).waitFor();
      assert.equal(await bind.innerText(), "已绑定");
      await page.getByText("你已绑定好友邀请码。").waitFor();
      assert.equal(await code.isDisabled(), true);

      await page.getByRole("button", { name: "复制邀请文案" }).click();
      await friend.bar().filter({ hasText: "邀请文案已复制，发给好友即可。" }).waitFor();
      const copied = await page.evaluate(() => navigator.clipboard.readText());
      assert.match(copied, /^Pellix 邀请码：[A-Z0-9]{10}\n安装后打开「推荐」页绑定/);

      // The friend pays a yearly plan: the inviter earns 73 days.
      await friend.nav("会员").click();
      await page.locator(".plan-card").nth(3).click();
      await friend.bar().filter({ hasText: "已打开安全收银台" }).waitFor();
      await control("/__test/pay", { token: (await friend.fake()).session });
      assert.deepEqual(friend.problems, []);
    } finally {
      await friend.context.close();
    }

    for (const language of ["zh", "en"]) {
      const { page, context, problems, nav } = await open(language, { session: inviter.token });
      try {
        await nav(labels[language].invite).click();
        await page.locator(".referral-code").filter({ hasText: inviter.account.referralCode }).waitFor();
        await page.locator(".reward-row").first().waitFor();
        const figures = await page.locator(".referral-figure-value").allInnerTexts();
        assert.deepEqual(figures, language === "en" ? ["1", "1", "73 days"] : ["1", "1", "73 天"]);
        assert.equal(await page.locator(".reward-days").innerText(), language === "en" ? "+73 days" : "+73 天");
        await screenshot(page, `referrals-${language}`);
        await page.locator("main").evaluate((m) => m.scrollTo(0, m.scrollHeight));
        await screenshot(page, `referrals-${language}-end`);
        assert.deepEqual(problems, []);
      } finally {
        await context.close();
      }
    }
  });

  it("before figures arrive each shows —; signed out the code reads Loading… and the form is off", async () => {
    await control("/__test/fail", { status: 500, path: "/api/auth/guest" });
    const { page, context, nav, bar } = await open("en");
    try {
      await bar().filter({ hasText: "请求失败，请稍后重试。" }).waitFor();
      await nav("Invite").click();
      await page.locator(".referral-code").filter({ hasText: "Loading…" }).waitFor();
      assert.deepEqual(await page.locator(".referral-figure-value").allInnerTexts(), ["—", "—", "—"]);
      assert.equal(await page.getByRole("textbox", { name: "Friend invite code" }).isDisabled(), true);
      assert.equal(await page.getByRole("button", { name: "Copy invite message" }).isDisabled(), true);
      await page.getByText("No rewards yet. Invite friends to start earning membership time.").waitFor();
      await screenshot(page, "referrals-signed-out-en");

      // Signed out, the account view holds the sign-in card; its error line repeats the bar's.
      await nav("Account").click();
      await page.getByRole("heading", { name: "Welcome back" }).waitFor();
      await page.locator(".auth-error").filter({ hasText: "请求失败，请稍后重试。" }).waitFor();
      await page.getByRole("button", { name: "Forgot password?" }).click();
      await page.getByRole("heading", { name: "Reset password" }).waitFor();
      assert.equal(await page.locator(".auth-error").count(), 0, "a switch link clears the texts");
      await page.getByRole("button", { name: "Back to sign in" }).click();
      await screenshot(page, "auth-login-en");
    } finally {
      await context.close();
    }
  });
});

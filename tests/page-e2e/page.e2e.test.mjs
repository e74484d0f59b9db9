// The built page end to end in headless Chromium, against the fake command channel.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { launchBrowser, openPage, screenshot, serveDist, style } from "./support.mjs";

const subscription = {
  configured: true,
  host: "sub.example.com",
  updatedAt: "2026-12-01T08:00:00Z",
  nodes: [
    { id: "direct:tokyo", name: "东京 01", region: "JP" },
    { id: "direct:osaka", name: "大阪 02", region: "JP" },
    { id: "direct:sg", name: "新加坡 03", region: "SG" },
  ],
  traffic: null,
  expireAt: null,
};
const withSubscription = { answers: { get_subscription: subscription } };

let server;
let browser;
before(async () => {
  server = await serveDist();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

describe("connection screen", () => {
  for (const [language, expected] of [
    ["zh", { state: "未连接", note: "登录账户后即可开启安全连接。", test: "测试线路", current: "当前线路", lang: "zh-CN" }],
    ["en", { state: "Disconnected", note: "Sign in to start a secure connection.", test: "Test route", current: "Current route", lang: "en" }],
  ]) {
    it(`shows the signed-out screen in ${language}`, async () => {
      const { page, context, problems } = await openPage(browser, server.origin, { storage: { "kelo.language": language } });
      try {
        await page.getByText(expected.state, { exact: true }).waitFor();
        assert.equal(await page.evaluate(() => document.documentElement.lang), expected.lang);
        assert.equal(await page.title(), "Pellix");
        await page.getByText(expected.note).waitFor();
        await page.getByRole("button", { name: expected.test }).waitFor();
        await page.getByText(expected.current, { exact: true }).waitFor();
        assert.equal(await page.getByRole("button", { name: "选择线路" }).innerText(), "自动选择");
        await screenshot(page, `connection-${language}`);
        assert.deepEqual(problems, []);
      } finally {
        await context.close();
      }
    });
  }
});

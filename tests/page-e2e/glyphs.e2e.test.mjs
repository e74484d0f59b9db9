// The screens under a Chinese system locale whose only Chinese font is Droid Sans Fallback, the
// fallback many Linux desktops have (scripts/setup installs both): no glyph is cut by its box,
// and the Chinese text is drawn by a font the page names, never by whatever the system makes
// of the generic family. Under zh_CN WebKitGTK resolves the generic family to a font without
// ascent or descent; text set in it rose out of every box that clips ("自动选择" read "目动选择").
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { after, before, describe, it } from "node:test";
import { glyphFaults, launchBrowser, openPage, screenshot, serveDist } from "./support.mjs";

const locale = "zh_CN.UTF-8";
const fallbackFont = "Droid Sans Fallback";
const testNotice = "线路可用：已通过本机代理连通，可访问公网，延迟 28 ms。";
const lines = [
  { id: "direct:hk1", name: "香港 IPLC 专线 01", region: "HK" },
  { id: "direct:jp1", name: "东京 BGP 02", region: "JP" },
];
const subscription = { configured: true, host: "sub.example.com", updatedAt: null, nodes: lines, traffic: null, expireAt: null };

let server;
let browser;

before(async () => {
  const locales = execFileSync("locale", ["-a"], { encoding: "utf8" });
  assert.match(locales, /^zh_CN\.utf8$/im, `the ${locale} locale is missing (scripts/setup makes it)`);
  const chinese = execFileSync("fc-list", [":lang=zh", "family"], { encoding: "utf8" });
  assert.ok(chinese.includes(fallbackFont), `no ${fallbackFont} (scripts/setup installs fonts-droid-fallback)`);
  server = await serveDist();
  browser = await launchBrowser({
    env: { ...process.env, LANG: locale, LANGUAGE: "zh_CN:zh", LC_ALL: locale },
    args: ["--lang=zh-CN"],
  });
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

/** The families a computed font-family list names, unquoted. */
const families = (list) => list.split(",").map((name) => name.trim().replace(/^["']|["']$/g, ""));

async function checkGlyphs(page, name) {
  await screenshot(page, name);
  assert.deepEqual(await glyphFaults(page), [], name);
}

for (const language of ["zh", "en"]) {
  describe(`glyphs under ${locale} with ${fallbackFont}, page in ${language}`, () => {
    it("every screen: titles, tiles, the line list, the floating notice, the navigation", async () => {
      const { page, context, problems } = await openPage(browser, server.origin, {
        storage: { "kelo.language": language },
        config: { answers: { get_subscription: subscription, test_connection: { ok: true, message: testNotice, latencyMs: 28 } } },
      });
      try {
        const cdp = await context.newCDPSession(page);
        await cdp.send("DOM.enable");
        await cdp.send("CSS.enable");
        // Which font draws a node's glyphs, as the browser reports it.
        const fontsOf = async (selector) => {
          const { root } = await cdp.send("DOM.getDocument");
          const { nodeId } = await cdp.send("DOM.querySelector", { nodeId: root.nodeId, selector });
          const { fonts } = await cdp.send("CSS.getPlatformFontsForNode", { nodeId });
          return fonts.map((f) => f.familyName);
        };

        await page.locator(".route-card-name").filter({ hasText: lines[0].name }).waitFor();
        await page.getByRole("button", { name: language === "en" ? "Test route" : "测试线路" }).click();
        await page.locator(".notice-bar.is-floating").filter({ hasText: testNotice }).waitFor();
        // Chinese in both languages: the line's name and the notice.
        const named = families(await page.locator("body").evaluate((b) => getComputedStyle(b).fontFamily));
        for (const selector of [".route-card-name", ".notice-bar-text"]) {
          const used = await fontsOf(selector);
          assert.ok(used.some((family) => named.includes(family)), `${selector} is drawn in ${used}, none of them named by the page`);
        }
        await checkGlyphs(page, `glyphs-connection-${language}`);

        await page.getByRole("button", { name: "选择线路" }).click();
        await page.getByRole("listbox", { name: "可用线路" }).waitFor();
        await page.waitForFunction(() => document.querySelector(".route-list").getAnimations().every((a) => a.playState === "finished"));
        await checkGlyphs(page, `glyphs-line-list-${language}`);
        await page.keyboard.press("Escape");

        const nav = page.getByRole("navigation", { name: "主导航" });
        const views = { account: ["账户", "Account"], recharge: ["会员", "Membership"], referrals: ["推荐", "Invite"] };
        for (const [view, [zh, en]] of Object.entries(views)) {
          await nav.getByRole("button", { name: language === "en" ? en : zh, exact: true }).click();
          await page.locator(`main[data-view="${view}"]`).waitFor();
          await checkGlyphs(page, `glyphs-${view}-${language}`);
        }
        assert.deepEqual(problems, []);
      } finally {
        await context.close();
      }
    });
  });
}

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

const rgb = (hex) => {
  const n = parseInt(hex.slice(1), 16);
  return `rgb(${n >> 16}, ${(n >> 8) & 255}, ${n & 255})`;
};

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

/** Opens the page, runs `body`, and checks the page raised no error and logged none. */
async function withPage(options, body) {
  const { page, context, problems } = await openPage(browser, server.origin, options);
  try {
    await body(page);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
}

const box = (locator) => locator.boundingBox();
const fake = (page, script, ...args) => page.evaluate(([s, a]) => window.__fake[s](...a), [script, args]);

describe("frame and connection screen", () => {
  const cases = [
    ["zh", "zh-CN", { state: "未连接", note: "登录账户后即可开启安全连接。", test: "测试线路", current: "当前线路", nav: ["连接", "会员", "推荐", "账户"], tile: "登录 →" }],
    ["en", "en", { state: "Disconnected", note: "Sign in to start a secure connection.", test: "Test route", current: "Current route", nav: ["Connect", "Membership", "Invite", "Account"], tile: "Sign in →" }],
  ];
  for (const [language, lang, expected] of cases) {
    it(`shows the signed-out screen in ${language}, sized and coloured`, async () => {
      await withPage({ storage: { "kelo.language": language } }, async (page) => {
        await page.getByText(expected.state, { exact: true }).waitFor();
        assert.equal(await page.evaluate(() => document.documentElement.lang), lang);
        assert.equal(await page.title(), "Pellix");
        await page.getByText(expected.note).waitFor();
        await page.getByText(expected.current, { exact: true }).waitFor();
        assert.equal(await page.getByRole("button", { name: "选择线路" }).innerText(), "自动选择");
        assert.equal(await page.getByRole("button", { name: expected.tile }).count(), 1);
        const nav = page.getByRole("navigation", { name: "主导航" });
        assert.deepEqual(
          (await nav.getByRole("button").allInnerTexts()).map((text) => text.split("\n").pop()),
          expected.nav,
        );

        const title = await box(page.locator(".titlebar"));
        const main = await box(page.locator("main"));
        const bottom = await box(nav);
        assert.deepEqual([title.y, title.height, main.y, main.height, bottom.y, bottom.height], [0, 56, 56, 576, 632, 58]);
        const power = page.getByRole("button", { name: "连接 VPN" });
        const powerBox = await box(power);
        const band = await box(page.locator(".connection-band"));
        assert.deepEqual([band.height, powerBox.width, powerBox.height], [176, 112, 112]);
        assert.equal(powerBox.y + powerBox.height / 2, band.y + band.height + 4);
        assert.equal(await style(power, "color"), rgb("#118465"));
        assert.equal(await style(page.locator(".state-line"), "color"), rgb("#142b2d"));
        assert.equal(await style(page.locator(".state-line"), "font-size"), "25px");
        assert.match(await style(page.locator(".connection-band"), "background-image"), /rgb\(244, 160, 118\).*rgb\(229, 121, 107\) 53%.*rgb\(207, 92, 114\)/);
        assert.equal(await style(page.locator(".note-box"), "background-color"), rgb("#edf6f0"));
        assert.equal(await style(page.locator("body"), "background-color"), rgb("#f8f8f3"));
        assert.equal(await style(page.locator(".tiles"), "grid-template-columns").then((v) => v.split(" ").length), 2);
        await screenshot(page, `connection-${language}`);

        const calls = await page.evaluate(() => window.__fake.calls());
        for (const command of ["get_api_base_url", "get_subscription", "get_vpn_status"]) assert.ok(calls.includes(command), command);
      });
    });
  }

  it("asks the window to retitle, takes the refusal quietly, and follows the preferred language at first start", async () => {
    await withPage({ locale: "en-US" }, async (page) => {
      await page.getByText("Disconnected", { exact: true }).waitFor();
      assert.equal(await page.evaluate(() => localStorage.getItem("kelo.language")), "en");
      assert.equal(await page.evaluate(() => document.documentElement.lang), "en");
      // Refused by the window's permissions; the page shows nothing of it and keeps working.
      assert.deepEqual(await fake(page, "pluginCalls"), [["plugin:window|set_title", { label: "main", value: "Pellix" }]]);
      await page.getByRole("button", { name: "Sign in →" }).click();
      assert.equal(await page.locator("main").getAttribute("data-view"), "account");
    });
  });

  it("title bar buttons: hover colours, minimize calls its command", async () => {
    await withPage({}, async (page) => {
      const close = page.getByRole("button", { name: "关闭", exact: true });
      const minimize = page.getByRole("button", { name: "最小化" });
      await close.hover();
      assert.equal(await style(close, "background-color"), rgb("#e94d4d"));
      assert.equal(await style(close, "color"), rgb("#ffffff"));
      await minimize.hover();
      assert.equal(await style(minimize, "background-color"), rgb("#f0f4f1"));
      await minimize.click();
      assert.deepEqual((await fake(page, "calls")).filter((c) => c === "minimize"), ["minimize"]);
    });
  });
});

describe("connect and disconnect", () => {
  for (const [language, names] of [
    ["zh", { connecting: "正在连接", connected: "已连接", disconnected: "未连接", noteBusy: "正在建立安全连接…", noteOn: "连接已加密，网络流量受到保护。" }],
    ["en", { connecting: "Connecting", connected: "Connected", disconnected: "Disconnected", noteBusy: "Establishing a secure connection…", noteOn: "Your connection is encrypted and protected." }],
  ]) {
    it(`in ${language}: colours, names and the state line follow each step`, async () => {
      await withPage({ config: withSubscription, storage: { "kelo.language": language } }, async (page) => {
        const stateLine = page.locator(".state-line");
        const symbol = page.locator(".power-button");
        await page.getByRole("button", { name: "选择线路" }).getByText("东京 01").waitFor();
        // One tile row: the account tile is hidden while a subscription is stored.
        assert.equal(await page.locator(".tile").count(), 1);

        await fake(page, "hold", "connect");
        await page.getByRole("button", { name: "连接 VPN" }).click();
        await page.getByText(names.noteBusy).waitFor();
        assert.equal(await stateLine.innerText(), names.connecting);
        assert.equal(await style(symbol, "color"), rgb("#87958e"));
        assert.equal(await symbol.isDisabled(), true);
        assert.equal(await page.getByRole("button", { name: "选择线路" }).isDisabled(), true);
        await screenshot(page, `connecting-${language}`);

        await fake(page, "release", "connect");
        await page.getByRole("button", { name: "断开 VPN" }).waitFor();
        await page.getByText(names.noteOn).waitFor();
        assert.equal(await stateLine.innerText(), names.connected);
        assert.equal(await style(stateLine, "color"), rgb("#11734f"));
        assert.equal(await style(symbol, "color"), rgb("#16865f"));
        assert.equal(await style(page.locator(".note-box"), "background-color"), rgb("#edf3ff"));
        assert.equal(await style(page.locator(".note-box"), "color"), rgb("#4d6bb7"));
        await page.waitForTimeout(300); // the band's colour change fades over 0.25 s
        assert.equal(await page.locator(".connection-band").evaluate((el) => getComputedStyle(el, "::before").opacity), "1");
        await screenshot(page, `connected-${language}`);
        const connect = await page.evaluate(() => window.__fake.calls());
        assert.equal(connect.filter((c) => c === "connect").length, 1);

        await fake(page, "hold", "disconnect");
        await page.getByRole("button", { name: "断开 VPN" }).click();
        await page.getByText(names.noteBusy).waitFor();
        assert.equal(await stateLine.innerText(), names.connecting);
        // Still connected until the disconnect completes: the line keeps its green.
        assert.equal(await style(stateLine, "color"), rgb("#11734f"));
        assert.equal(await style(symbol, "color"), rgb("#87958e"));
        await screenshot(page, `disconnecting-${language}`);

        await fake(page, "release", "disconnect");
        await page.getByRole("button", { name: "连接 VPN" }).waitFor();
        assert.equal(await stateLine.innerText(), names.disconnected);
        assert.equal(await style(stateLine, "color"), rgb("#142b2d"));
        assert.equal(await style(symbol, "color"), rgb("#118465"));
      });
    });
  }

  it("a failed connect shows the back end's text in the error bar, which stays until closed", async () => {
    await withPage({ config: { ...withSubscription, failures: { connect: "sing-box 启动失败：端口被占用" } } }, async (page) => {
      await page.getByRole("button", { name: "选择线路" }).getByText("东京 01").waitFor();
      await page.getByRole("button", { name: "连接 VPN" }).click();
      const bar = page.getByRole("alert");
      await bar.getByText("sing-box 启动失败：端口被占用").waitFor();
      assert.equal(await style(bar, "color"), rgb("#a14935"));
      const barBox = await box(bar);
      assert.deepEqual([barBox.x, barBox.y, barBox.width], [12, 56 + 10, 380 - 24]);
      await screenshot(page, "connect-failed");
      await page.waitForTimeout(3000);
      assert.equal(await bar.count(), 1);
      await page.getByRole("button", { name: "关闭提示" }).click();
      assert.equal(await bar.count(), 0);
      assert.equal(await page.locator(".state-line").innerText(), "未连接");
    });
  });
});

describe("line list", () => {
  it("opens above when there is more room above, re-placed below after a resize, right edges aligned", async () => {
    await withPage({ config: withSubscription }, async (page) => {
      const picker = page.getByRole("button", { name: "选择线路" });
      await picker.getByText("东京 01").waitFor();
      await picker.click();
      const list = page.getByRole("listbox", { name: "可用线路" });
      await list.waitFor();
      assert.equal(await picker.getAttribute("aria-expanded"), "true");
      let button = await box(picker);
      let placed = await box(list);
      assert.equal(Math.round(placed.y + placed.height), Math.round(button.y - 6));
      assert.equal(Math.round(placed.x + placed.width), Math.round(button.x + button.width));
      assert.ok(placed.width >= 190, `width ${placed.width}`);
      assert.ok(placed.height <= 320);
      assert.deepEqual(
        await list.locator(".route-list-label").allInnerTexts(),
        ["线路选择", "订阅线路"],
      );
      assert.equal(await list.getByRole("option", { selected: true }).innerText(), "⌖\n东京 01\n✓");
      await page.waitForTimeout(200);
      await screenshot(page, "line-list-above");

      await page.setViewportSize({ width: 380, height: 1100 });
      await page.waitForFunction(() => !document.querySelector(".route-list")?.classList.contains("is-above"));
      button = await box(picker);
      placed = await box(list);
      assert.equal(Math.round(placed.y), Math.round(button.y + button.height + 6));
      assert.equal(Math.round(placed.x + placed.width), Math.round(button.x + button.width));
      await screenshot(page, "line-list-below");

      await page.keyboard.press("Escape");
      assert.equal(await list.count(), 0);
      assert.equal(await picker.getAttribute("aria-expanded"), "false");
    });
  });

  it("an outside press closes without choosing; a choice closes and selects", async () => {
    await withPage({ config: withSubscription }, async (page) => {
      const picker = page.getByRole("button", { name: "选择线路" });
      await picker.getByText("东京 01").waitFor();
      await picker.click();
      await page.getByText("当前线路").click();
      assert.equal(await page.getByRole("listbox").count(), 0);
      assert.equal(await picker.innerText(), "东京 01");

      await picker.click();
      await page.getByRole("option", { name: "大阪 02" }).click();
      assert.equal(await page.getByRole("listbox").count(), 0);
      await page.getByRole("status").getByText("已选择线路：大阪 02。点击电源按钮连接。").waitFor();
      assert.equal(await picker.innerText(), "大阪 02");
      assert.equal(await page.locator(".route-card-name").innerText(), "大阪 02");
      const calls = await page.evaluate(() => window.__fake.calls());
      assert.ok(!calls.includes("connect"));
      await screenshot(page, "line-chosen");
      // The notice runs out by itself.
      await page.getByRole("status").waitFor({ state: "detached", timeout: 5000 });
    });
  });
});

describe("close dialog", () => {
  const openDialog = async (page) => {
    await page.getByRole("button", { name: "关闭", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "关闭Pellix" });
    await dialog.waitFor();
    return dialog;
  };

  it("cancel, a backdrop press and Escape: only the first two close it, and nothing is sent", async () => {
    await withPage({}, async (page) => {
      let dialog = await openDialog(page);
      assert.equal(await dialog.getByRole("radio", { name: /最小化到托盘/ }).isChecked(), true);
      assert.equal(await dialog.getByRole("checkbox", { name: "记住我的选项" }).isChecked(), false);
      const dialogBox = await box(dialog);
      assert.ok(dialogBox.width <= 330);
      assert.equal(await style(dialog.getByRole("button", { name: "确定" }), "background-color"), rgb("#13835e"));
      assert.equal(await style(page.locator(".close-backdrop"), "background-color"), "rgba(16, 37, 29, 0.4)");
      await screenshot(page, "close-dialog");

      await page.keyboard.press("Escape");
      assert.equal(await dialog.count(), 1);
      await dialog.getByRole("button", { name: "取消" }).click();
      assert.equal(await dialog.count(), 0);

      dialog = await openDialog(page);
      await dialog.getByText("请选择关闭窗口后的操作。").click();
      assert.equal(await dialog.count(), 1);
      await page.mouse.click(10, 680);
      assert.equal(await dialog.count(), 0);
      assert.deepEqual((await fake(page, "calls")).filter((c) => c === "close" || c === "exit_app"), []);
    });
  });

  it("confirm with the choice remembered acts, and the next request acts without the dialog", async () => {
    await withPage({}, async (page) => {
      const dialog = await openDialog(page);
      await dialog.getByText("直接关闭").click();
      await dialog.getByText("记住我的选项").click();
      const exitRow = page.locator(".close-choice.is-selected");
      assert.equal(await exitRow.innerText().then((t) => t.includes("直接关闭")), true);
      assert.equal(await style(exitRow, "border-color"), rgb("#a9d8bd"));
      await screenshot(page, "close-dialog-exit");
      await dialog.getByRole("button", { name: "确定" }).click();
      assert.equal(await dialog.count(), 0);
      assert.equal(await page.evaluate(() => localStorage.getItem("kelo.closeChoice")), "exit");
      // The window's own close request goes the same way.
      await page.evaluate(() => window.__fake.fire("close-requested"));
      assert.deepEqual((await fake(page, "calls")).filter((c) => c === "exit_app"), ["exit_app", "exit_app"]);
      assert.equal(await page.getByRole("dialog").count(), 0);
    });
  });

  it("the window's close request opens the dialog; confirming the tray hides the window", async () => {
    await withPage({}, async (page) => {
      await page.waitForFunction(() => window.__fake.listening("close-requested") === 1);
      await page.evaluate(() => window.__fake.fire("close-requested"));
      const dialog = page.getByRole("dialog", { name: "关闭Pellix" });
      await dialog.waitFor();
      await dialog.getByRole("button", { name: "确定" }).click();
      assert.equal(await dialog.count(), 0);
      assert.deepEqual((await fake(page, "calls")).filter((c) => c === "close"), ["close"]);
      assert.equal(await page.evaluate(() => localStorage.getItem("kelo.closeChoice")), null);
    });
  });
});

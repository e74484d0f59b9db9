// The built page in headless Chromium: a static server on 127.0.0.1 for apps/desktop/dist, the
// fake command channel, and screenshots under the build folder.
import { createReadStream, existsSync, mkdirSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { dirname, extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, "../..");
const desktop = join(root, "apps/desktop");
export const dist = join(desktop, "dist");
export const shots = join(process.env.PELLIX_BUILD_DIR || join(root, "build"), "page-e2e");
const fakeChannel = join(here, "fake_channel.js");
const { chromium } = createRequire(join(desktop, "package.json"))("playwright-core");

const types = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

/** Serves `dist` on 127.0.0.1 at a free port; resolves with its origin and a stop function. */
export function serveDist() {
  if (!existsSync(join(dist, "index.html"))) throw new Error("no page build in " + dist + " (run scripts/build)");
  const server = createServer((request, response) => {
    const path = decodeURIComponent(new URL(request.url, "http://x").pathname);
    const file = normalize(join(dist, path === "/" ? "index.html" : path));
    if (!file.startsWith(dist + "/") || !existsSync(file) || !statSync(file).isFile()) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { "content-type": types[extname(file)] || "application/octet-stream" });
    createReadStream(file).pipe(response);
  });
  return new Promise((done) => {
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      done({ origin: `http://127.0.0.1:${port}`, stop: () => new Promise((closed) => server.close(closed)) });
    });
  });
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.PELLIX_CHROMIUM || "/usr/bin/chromium",
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
  });
}

/**
 * Opens the page in a fresh context (empty local storage) at the window's 380 × 690, with the
 * fake channel answering as `config` says, `scripts` run before it, and `storage` put in local
 * storage first.
 */
export async function openPage(browser, origin, { config = {}, storage = {}, locale = "zh-CN", viewport, scripts = [] } = {}) {
  const context = await browser.newContext({ viewport: viewport || { width: 380, height: 690 }, locale });
  await context.addInitScript(
    ({ config, storage }) => {
      window.__fakeConfig = config;
      if (!sessionStorage.getItem("seeded")) {
        for (const [key, value] of Object.entries(storage)) localStorage.setItem(key, value);
        sessionStorage.setItem("seeded", "1");
      }
    },
    { config, storage },
  );
  // Scripts of a suite's own (command handlers) run before the fake channel reads them.
  for (const path of scripts) await context.addInitScript({ path });
  await context.addInitScript({ path: fakeChannel });
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (error) => problems.push(String(error)));
  // The browser's own report of a refused or failed request is not an error of the page's script.
  page.on("console", (message) => {
    if (message.type() === "error" && !message.text().startsWith("Failed to load resource")) problems.push(message.text());
  });
  await page.goto(origin + "/index.html");
  await page.getByRole("navigation", { name: "主导航" }).waitFor();
  return { page, context, problems };
}

export async function screenshot(page, name) {
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: join(shots, name + ".png") });
}

/** A computed style property of the first element the locator finds. */
export const style = (locator, property) => locator.evaluate((el, p) => getComputedStyle(el).getPropertyValue(p), property);

/**
 * Where the text of the main area lies, for layout checks: for every element with text of its own
 * (its direct text nodes), the element's box, the card it sits in, the lines its text takes, and
 * the text's own extent, clipped to the element when it is cut with an ellipsis (the hidden part
 * is not drawn). Placeholders of text fields are measured with the field's font.
 */
export function textLayout(page, root = "main") {
  return page.evaluate((root) => {
    const rect = (r) => ({ left: r.left, top: r.top, right: r.right, bottom: r.bottom });
    const describe = (el) => {
      const name = el.className && typeof el.className === "string" ? "." + el.className.trim().split(/\s+/).join(".") : "";
      return el.tagName.toLowerCase() + name;
    };
    const items = [];
    for (const el of document.querySelectorAll(root + " *")) {
      const own = [...el.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== "");
      const style = getComputedStyle(el);
      const placeholder = el instanceof HTMLInputElement && el.placeholder !== "" && el.value === "";
      if (own.length === 0 && !placeholder) continue;
      if (style.visibility === "hidden" || el.getClientRects().length === 0) continue;
      let box = rect(el.getBoundingClientRect());
      const card = el.closest(".ui-card, .notice-bar, .order-summary") ?? document.querySelector(root);
      let text;
      let lines = 0;
      if (own.length) {
        const tops = new Set();
        text = null;
        for (const node of own) {
          const range = document.createRange();
          range.selectNodeContents(node);
          for (const r of range.getClientRects()) {
            if (r.width === 0) continue;
            tops.add(Math.round(r.top));
            text = text
              ? { left: Math.min(text.left, r.left), top: Math.min(text.top, r.top), right: Math.max(text.right, r.right), bottom: Math.max(text.bottom, r.bottom) }
              : rect(r);
          }
        }
        lines = tops.size;
      } else {
        const context = document.createElement("canvas").getContext("2d");
        context.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
        const left = box.left + parseFloat(style.borderLeftWidth) + parseFloat(style.paddingLeft);
        text = { left, top: box.top, right: left + context.measureText(el.placeholder).width, bottom: box.bottom };
        // The placeholder is drawn inside the field's content box only.
        box.right -= parseFloat(style.borderRightWidth) + parseFloat(style.paddingRight);
        lines = 1;
      }
      if (!text) continue;
      const ellipsis = style.textOverflow === "ellipsis" && style.overflowX !== "visible";
      const cut = ellipsis && el.scrollWidth > el.clientWidth + 0.5;
      if (ellipsis) text = { ...text, left: Math.max(text.left, box.left), right: Math.min(text.right, box.right) };
      // Inside a card that scrolls (a long notice), only what its scroll port shows is drawn.
      let clip = null;
      for (let up = el.parentElement; up && up !== document.querySelector(root); up = up.parentElement) {
        if (/auto|scroll/.test(getComputedStyle(up).overflowY)) clip = rect(up.getBoundingClientRect());
        if (up === card) break;
      }
      if (clip) {
        const clipped = (r) => ({ left: r.left, right: r.right, top: Math.max(r.top, clip.top), bottom: Math.min(r.bottom, clip.bottom) });
        [box, text] = [clipped(box), clipped(text)];
        if (text.bottom <= text.top) continue;
      }
      const inRoot = card === document.querySelector(root);
      items.push({
        name: describe(el),
        content: own.map((n) => n.textContent).join("") || el.placeholder,
        box,
        // The main area scrolls: against it only the sides count.
        card: inRoot ? { ...rect(card.getBoundingClientRect()), top: -Infinity, bottom: Infinity } : rect(card.getBoundingClientRect()),
        text,
        lines,
        ellipsis,
        cut,
        placeholder: own.length === 0,
      });
    }
    return items;
  }, root);
}

const slack = 0.5;
export const within = (inner, outer) =>
  inner.left >= outer.left - slack && inner.right <= outer.right + slack && inner.top >= outer.top - slack && inner.bottom <= outer.bottom + slack;
export const overlapping = (a, b) =>
  Math.min(a.right, b.right) - Math.max(a.left, b.left) > slack && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > slack;

/**
 * The faults of a layout: text that leaves its own box (cut without an ellipsis, or running out),
 * a box that leaves its card, a placeholder wider than its field, and text drawn over other text.
 */
export function layoutFaults(items) {
  const faults = [];
  const label = (item) => `${item.name} "${item.content.slice(0, 40)}"`;
  for (const item of items) {
    if (item.placeholder) {
      if (!within(item.text, item.box)) faults.push(`${label(item)}: the placeholder is wider than its field`);
      continue;
    }
    if (!within(item.text, item.box)) faults.push(`${label(item)}: its text leaves its box`);
    if (!within(item.box, item.card)) faults.push(`${label(item)}: it leaves its card`);
  }
  for (let i = 0; i < items.length; i++) {
    for (let j = i + 1; j < items.length; j++) {
      if (items[i].placeholder || items[j].placeholder) continue;
      if (overlapping(items[i].text, items[j].text)) faults.push(`${label(items[i])} and ${label(items[j])} overlap`);
    }
  }
  return faults;
}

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

/** Headless Chromium; `env` replaces its environment (a system locale), `args` are added. */
export async function launchBrowser({ env, args = [] } = {}) {
  return chromium.launch({
    executablePath: process.env.PELLIX_CHROMIUM || "/usr/bin/chromium",
    env,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
      ...args,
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
        const context = document.createElement("canvas").getContext("2d");
        context.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
        for (const node of own) {
          const range = document.createRange();
          range.selectNodeContents(node);
          // Top and bottom are those of the glyphs' ink: a text box stands from the primary font's
          // ascent to its descent, which a font with tall metrics (Droid Sans Fallback) sets wider
          // than a line of 1.3 while every glyph stays inside.
          const metrics = context.measureText(node.textContent.trim());
          for (const line of range.getClientRects()) {
            if (line.width === 0) continue;
            tops.add(Math.round(line.top));
            const baseline = line.top + metrics.fontBoundingBoxAscent;
            const r = { left: line.left, right: line.right, top: baseline - metrics.actualBoundingBoxAscent, bottom: baseline + metrics.actualBoundingBoxDescent };
            text = text
              ? { left: Math.min(text.left, r.left), top: Math.min(text.top, r.top), right: Math.max(text.right, r.right), bottom: Math.max(text.bottom, r.bottom) }
              : r;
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
        // The notice bar stays at the top of a scrolled view, opaque, over the view's text.
        layer: el.closest(".notice-bar") ? "notice" : "view",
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
 * a box that leaves its card, a placeholder wider than its field, and text drawn over other text
 * of its layer (the view's text that scrolls under the notice bar is hidden by it, not mixed in).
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
      if (items[i].placeholder || items[j].placeholder || items[i].layer !== items[j].layer) continue;
      if (overlapping(items[i].text, items[j].text)) faults.push(`${label(items[i])} and ${label(items[j])} overlap`);
    }
  }
  return faults;
}

/**
 * Glyphs cut by their boxes, anywhere in the window: for every element with text of its own, the
 * ink of its glyphs (measured with the element's font, fallback fonts included, at the baseline
 * the page drew) must lie inside the element's box and inside every box around it that clips
 * without scrolling. And no such element may clip its text top and bottom at all: where the
 * baseline sits depends on the font the system falls back to, and a font whose glyphs rise above
 * its line (WebKitGTK's generic family under a Chinese locale) would lose their top rows.
 */
export function glyphFaults(page) {
  return page.evaluate(() => {
    const faults = [];
    const context = document.createElement("canvas").getContext("2d");
    const slack = 1;
    for (const el of document.body.querySelectorAll("*")) {
      if (/^(INPUT|TEXTAREA|SELECT|OPTION|SCRIPT|STYLE)$/.test(el.tagName)) continue;
      const own = [...el.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== "");
      const style = getComputedStyle(el);
      if (own.length === 0 || style.visibility === "hidden" || el.getClientRects().length === 0) continue;
      const label = `${el.tagName.toLowerCase()}.${[...el.classList].join(".")} "${el.textContent.trim().slice(0, 30)}"`;
      if (!/visible|clip/.test(style.overflowY)) faults.push(`${label}: clips its text top and bottom (overflow-y: ${style.overflowY})`);
      const clips = [el];
      for (let up = el.parentElement; up && up !== document.body; up = up.parentElement) {
        const overflow = getComputedStyle(up).overflowY;
        // A scroller shows part of its content by design; the window's own frame holds everything.
        if (/hidden|clip/.test(overflow) && !up.matches(".shell, #root")) clips.push(up);
      }
      context.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
      for (const node of own) {
        const metrics = context.measureText(node.textContent.trim());
        const range = document.createRange();
        range.selectNodeContents(node);
        for (const line of range.getClientRects()) {
          if (line.width === 0) continue;
          // A text box stands from the primary font's ascent above the baseline to its descent below.
          const baseline = line.top + metrics.fontBoundingBoxAscent;
          const ink = { top: baseline - metrics.actualBoundingBoxAscent, bottom: baseline + metrics.actualBoundingBoxDescent };
          for (const clip of clips) {
            const box = clip.getBoundingClientRect();
            if (ink.top < box.top - slack || ink.bottom > box.bottom + slack) {
              const whose = clip === el ? "its own box" : `${clip.tagName.toLowerCase()}.${[...clip.classList].join(".")}`;
              faults.push(`${label}: glyphs from ${ink.top.toFixed(1)} to ${ink.bottom.toFixed(1)} leave ${whose} (${box.top.toFixed(1)} to ${box.bottom.toFixed(1)})`);
              break;
            }
          }
        }
      }
    }
    return faults;
  });
}

/**
 * Texts of more than one line whose last line holds a single character (punctuation aside), as
 * "户" below "绑定过你邀请码的账": in `root`.
 */
export function loneLastCharacters(page, root = "main") {
  return page.evaluate((root) => {
    const found = [];
    for (const el of document.querySelectorAll(root + " *")) {
      const own = [...el.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== "");
      if (own.length === 0 || el.getClientRects().length === 0 || getComputedStyle(el).visibility === "hidden") continue;
      // Each character's line, by the top of its box.
      const lines = new Map();
      for (const node of own) {
        const range = document.createRange();
        for (let i = 0; i < node.length; i++) {
          range.setStart(node, i);
          range.setEnd(node, i + 1);
          const rect = range.getClientRects()[0];
          if (!rect || rect.width === 0) continue;
          const top = Math.round(rect.top);
          lines.set(top, (lines.get(top) ?? "") + node.data[i]);
        }
      }
      if (lines.size < 2) continue;
      const last = lines.get(Math.max(...lines.keys()));
      const letters = [...last.replace(/[\s\p{P}]/gu, "")];
      if (letters.length === 1) found.push(`"${el.textContent.trim().slice(0, 40)}" ends on "${last.trim()}" alone`);
    }
    return found;
  }, root);
}

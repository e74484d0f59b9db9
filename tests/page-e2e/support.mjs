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

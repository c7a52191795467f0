// Runs the built page in Debian's Chromium under the real content security policy, with a
// scripted stand-in for the shell's message handler below the real bridge script.
import { createServer } from "node:http";
import { existsSync, mkdirSync, readFileSync, statSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before } from "node:test";
import { chromium } from "playwright-core";
import { uiBuildValues } from "../../scripts/build-values.mjs";

const uiDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const distDir = process.env.TARVEL_UI_DIST_DIR ?? path.join(uiDir, "dist");
export const screenshotDir = process.env.TARVEL_UI_SCREENSHOT_DIR ?? path.join(uiDir, "screenshots");
const bridgeScript = process.env.TARVEL_BRIDGE_SCRIPT ?? path.resolve(uiDir, "../shell/bridge.js");
export const { build: BUILD_ID, csp: CSP } = uiBuildValues();
export const BRIDGE_KEY = "k3y/with\"quote";

const MIME = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".json": "application/json",
  ".png": "image/png",
};

// Serves a dist folder the way the shell's asset protocol does: known types only, else 404.
export function serveDist(dir = distDir) {
  const requests = [];
  const server = createServer((req, res) => {
    const url = new URL(req.url ?? "/", "http://localhost");
    requests.push(url.pathname);
    const rel = decodeURIComponent(url.pathname).replace(/^\/+/, "") || "index.html";
    const file = path.resolve(dir, rel);
    const type = MIME[path.extname(file)];
    if (!file.startsWith(path.resolve(dir) + path.sep) || !type || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404, { "Content-Type": "text/plain" });
      res.end("not found");
      return;
    }
    res.writeHead(200, { "Content-Type": type, "Content-Security-Policy": CSP, "Cache-Control": "no-store" });
    res.end(readFileSync(file));
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      resolve({ base: `http://127.0.0.1:${port}`, requests, close: () => new Promise((r) => server.close(r)) });
    });
  });
}

function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH ?? "").split(path.delimiter)) {
    const candidate = path.join(dir, "chromium");
    if (dir && existsSync(candidate)) return candidate;
  }
  return "/usr/bin/chromium";
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    // The sandbox cannot run as root; everyone else keeps it.
    chromiumSandbox: process.getuid?.() !== 0,
    args: [
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

// The stand-in for window.webkit.messageHandlers.tarvel. Replies come from window.__fake, which
// tests change with page.evaluate: snapshot (object), snapshotDelay (ms), failSnapshot,
// hidden and hiddenDelay for window_hidden, and replies[action] (a reply, or a list used in turn;
// "hold" keeps the call open, "reject" fails it as a call that got no answer).
function installFake(config) {
  const fake = {
    calls: [],
    violations: [],
    snapshot: config.snapshot,
    snapshotDelay: config.snapshotDelay ?? 0,
    failSnapshot: false,
    hidden: config.hidden ?? false,
    hiddenDelay: config.hiddenDelay ?? 0,
    replies: config.replies ?? {},
    held: {},
  };
  window.__fake = fake;
  document.addEventListener("securitypolicyviolation", (e) => {
    fake.violations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
  for (const [k, v] of Object.entries(config.storage ?? {})) {
    if (sessionStorage.getItem("fake-storage-seeded") === null) localStorage.setItem(k, v);
  }
  sessionStorage.setItem("fake-storage-seeded", "1");
  const later = (ms, fn) => new Promise((resolve, reject) => setTimeout(() => fn(resolve, reject), ms));
  window.webkit = {
    messageHandlers: {
      tarvel: {
        postMessage(message) {
          const entry = { cmd: message.cmd, args: JSON.parse(JSON.stringify(message.args)), key: message.key, at: Date.now() };
          fake.calls.push(entry);
          switch (message.cmd) {
            case "snapshot":
              return later(fake.snapshotDelay, (resolve, reject) => {
                entry.done = Date.now();
                if (fake.failSnapshot) reject(new Error("snapshot failed"));
                else resolve(JSON.parse(JSON.stringify(fake.snapshot)));
              });
            case "window_hidden":
              return later(fake.hiddenDelay, (resolve) => resolve(fake.hidden));
            case "call": {
              const action = message.args.action;
              let reply = fake.replies[action];
              if (Array.isArray(reply)) reply = reply.length > 1 ? reply.shift() : reply[0];
              if (reply === "hold") return new Promise((resolve) => (fake.held[action] = resolve));
              if (reply === "reject") return Promise.reject(new Error(`${action} got no answer`));
              return Promise.resolve(reply ?? { ok: true, value: null });
            }
            case "ui_mounted":
              return Promise.resolve(null);
            default:
              return Promise.reject(new Error(`unknown command ${message.cmd}`));
          }
        },
      },
    },
  };
}

// The documents the real backend recorded at build time (tarvel-api drive --record-dir), by name.
export const documentsDir = process.env.TARVEL_UI_DOCUMENTS_DIR ?? path.resolve(uiDir, "../../build/desktop/ui/documents");

export function recorded(name) {
  return JSON.parse(readFileSync(path.join(documentsDir, `${name}.json`), "utf8"));
}

// The backend's own poll of a fresh setup, stopped, with what a test sets on top.
export function baseSnapshot(extra = {}) {
  const idle = recorded("idle");
  return {
    ...idle,
    ui_build: BUILD_ID,
    config_revision: 3,
    node_tests: { ...idle.node_tests, revision: 7 },
    ...extra,
  };
}

// Opens the page with the fake bridge. Console errors and policy violations are collected;
// `finish` fails the test on any unless the test said it expects them.
export async function openPage(browser, server, config = {}) {
  const context = await browser.newContext({ viewport: config.viewport ?? { width: 1200, height: 820 } });
  const page = await context.newPage();
  const consoleErrors = [];
  page.on("console", (m) => {
    // Chromium asks for a site icon on its own; the shell's web view does not.
    if (m.type() === "error" && !m.location().url.endsWith("/favicon.ico")) consoleErrors.push(m);
  });
  page.on("pageerror", (e) => consoleErrors.push({ text: () => String(e) }));
  if (config.clock) {
    // Time stands still but for runFor, so the test owns every timer of the page.
    await page.clock.install({ time: new Date("2026-05-01T08:00:00Z") });
    await page.clock.pauseAt(new Date("2026-05-01T08:00:01Z"));
  }
  await page.addInitScript(installFake, { snapshot: baseSnapshot(), ...config });
  const bridge = readFileSync(bridgeScript, "utf8").replace('"__TARVEL_BRIDGE_KEY__"', JSON.stringify(BRIDGE_KEY));
  await page.addInitScript({ content: bridge });
  await page.goto(`${server.base}/index.html`);
  const calls = (cmd) => page.evaluate((c) => window.__fake.calls.filter((x) => !c || x.cmd === c), cmd);
  const actions = async (name) => (await calls("call")).filter((c) => !name || c.args.action === name).map((c) => c.args);
  const setFake = (patch) => page.evaluate((p) => Object.assign(window.__fake, p), patch);
  return {
    page,
    context,
    consoleErrors,
    calls,
    actions,
    setFake,
    async finish({ allowConsoleErrors = false } = {}) {
      const violations = await page.evaluate(() => window.__fake.violations).catch(() => []);
      await context.close();
      if (violations.length) throw new Error(`policy violations: ${violations.join("; ")}`);
      if (!allowConsoleErrors && consoleErrors.length) {
        throw new Error(`console errors: ${consoleErrors.map((m) => `${m.text()} ${m.location?.().url ?? ""}`).join("; ")}`);
      }
    },
  };
}

// A page event exactly as the shell delivers it: the JSON array [name, {detail}] as a JSON
// string literal with non-ASCII escaped and "<" written as \u003c, parsed back by the page.
export function pushEventScript(name, detail) {
  const inner = JSON.stringify([name, { detail }]);
  const literal = JSON.stringify(inner)
    .replace(/[\u007f-\uffff]/g, (c) => "\\u" + c.charCodeAt(0).toString(16).padStart(4, "0"))
    .replace(/</g, "\\u003c");
  return `window.dispatchEvent(new CustomEvent(...JSON.parse(${literal})))`;
}

export async function pushEvent(page, name, detail = null) {
  await page.evaluate(pushEventScript(name, detail));
}

export async function screenshot(page, name) {
  mkdirSync(screenshotDir, { recursive: true });
  await page.screenshot({ path: path.join(screenshotDir, `${name}.png`) });
}

export async function waitFor(predicate, { timeout = 3000, interval = 25 } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > end) throw new Error("timed out waiting");
    await new Promise((r) => setTimeout(r, interval));
  }
}

// One browser and one page server for a test file.
export function browserSuite() {
  const suite = { browser: null, server: null };
  before(async () => {
    suite.browser = await launchBrowser();
    suite.server = await serveDist();
  });
  after(async () => {
    await suite.browser?.close();
    await suite.server?.close();
  });
  return suite;
}

export const whenReady = (t) => waitFor(() => t.page.evaluate(() => window.__tarvelReady === true));

// Runs `tarvel-api bridge` (the real application object behind the page's bridge on
// loopback HTTP) and opens the built page from it in Debian's Chromium: WebKit's message
// handler is mapped onto POST /bridge, the real bridge script goes in with the run's key, and
// every page event script from /events is evaluated in the page as the shell would.
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, existsSync, mkdirSync, writeFileSync } from "node:fs";
import { request } from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { distDir, launchBrowser } from "../browser/harness.mjs";

const uiDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const tool = process.env.TARVEL_API ?? path.resolve(uiDir, "../../build/stage/tools/tarvel-api");
const bridgeScript = process.env.TARVEL_BRIDGE_SCRIPT ?? path.resolve(uiDir, "../shell/bridge.js");
export const screenshotDir = process.env.TARVEL_UI_SCREENSHOT_DIR ?? path.join(uiDir, "screenshots");

export function listActions() {
  const done = spawnSync(tool, ["bridge", "--list-actions"], { encoding: "utf8" });
  if (done.status !== 0) throw new Error(`--list-actions exited ${done.status}: ${done.stderr}`);
  return done.stdout.split("\n").filter(Boolean).map((line) => line.split("\t"));
}

// The bridge over a fresh data folder holding `settings`; `stop` ends it by closing its input.
export async function startBridge({ settings = { nodes: {}, routes: [] }, args = [] } = {}) {
  const home = mkdtempSync(path.join(os.tmpdir(), "tarvel-harness-"));
  const data = path.join(home, "data");
  mkdirSync(data);
  writeFileSync(path.join(data, "settings.json"), JSON.stringify(settings));
  const log = path.join(home, "bridge.log");
  const env = { ...process.env, TARVEL_HOME: data, HOME: home };
  delete env.XDG_CONFIG_HOME;
  const child = spawn(tool, ["bridge", "--ui", distDir, "--log", log, ...args], { env, stdio: ["pipe", "pipe", "inherit"] });
  const first = await new Promise((resolve, reject) => {
    let text = "";
    child.stdout.on("data", (chunk) => {
      text += chunk;
      const end = text.indexOf("\n");
      if (end >= 0) resolve(text.slice(0, end));
    });
    child.on("exit", (code) => reject(new Error(`the bridge exited ${code} before listening`)));
  });
  const match = /^listening (http:\/\/127\.0\.0\.1:(\d+)\/) key=(\S{20})$/.exec(first);
  if (!match) throw new Error(`unexpected first line ${first}`);
  const exited = new Promise((resolve) => child.on("exit", resolve));
  return {
    base: match[1],
    port: Number(match[2]),
    key: match[3],
    home,
    data,
    settingsPath: path.join(data, "settings.json"),
    // The command log, one object per finished command.
    log() {
      if (!existsSync(log)) return [];
      return readFileSync(log, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line));
    },
    async stop() {
      child.stdin.end();
      await exited;
      rmSync(home, { recursive: true, force: true });
    },
    // SIGTERM while standard input stays open: the exit code.
    async terminate() {
      child.kill("SIGTERM");
      const code = await exited;
      child.stdin.end();
      rmSync(home, { recursive: true, force: true });
      return code;
    },
  };
}

export function post(bridge, where, body) {
  return new Promise((resolve, reject) => {
    const text = typeof body === "string" ? body : JSON.stringify(body);
    const req = request(`${bridge.base}${where.replace(/^\//, "")}`, { method: "POST", headers: { "Content-Type": "application/json" } }, (res) => {
      let data = "";
      res.setEncoding("utf8");
      res.on("data", (c) => (data += c));
      res.on("end", () => resolve({ status: res.statusCode, body: data }));
    });
    req.on("error", reject);
    req.end(text);
  });
}

// A GET of `where` exactly as written (no dot-segment folding): status, headers and body.
export function rawGet(bridge, where) {
  return new Promise((resolve, reject) => {
    const req = request({ host: "127.0.0.1", port: bridge.port, path: where }, (res) => {
      let data = "";
      res.setEncoding("utf8");
      res.on("data", (c) => (data += c));
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: data }));
    });
    req.on("error", reject);
    req.end();
  });
}

// Reads /events; each script is handed to `onScript` in order.
function followEvents(bridge, onScript) {
  let req;
  const opened = new Promise((resolve, reject) => {
    req = request(`${bridge.base}events`, (res) => {
      res.setEncoding("utf8");
      let buffer = "";
      res.on("data", (chunk) => {
        buffer += chunk;
        let end;
        while ((end = buffer.indexOf("\n\n")) >= 0) {
          const block = buffer.slice(0, end);
          buffer = buffer.slice(end + 2);
          const lines = block.split("\n").filter((l) => l.startsWith("data: ")).map((l) => l.slice(6));
          if (lines.length) onScript(lines.join("\n"));
        }
      });
      resolve(res);
    });
    req.on("error", reject);
    req.end();
  });
  return { opened, close: () => req.destroy() };
}

// WebKit's handler, as the page sees it, carried to POST /bridge.
function mapHandler() {
  window.__violations = [];
  document.addEventListener("securitypolicyviolation", (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  window.webkit = {
    messageHandlers: {
      tarvel: {
        postMessage(message) {
          return fetch("/bridge", { method: "POST", body: JSON.stringify(message) })
            .then((response) => response.json())
            .then((reply) => (reply.ok ? reply.result : Promise.reject(new Error(reply.error))));
        },
      },
    },
  };
}

// The page from the bridge. Every event script is also kept in `scripts`.
export async function openBridgePage(browser, bridge) {
  const context = await browser.newContext({ viewport: { width: 1200, height: 820 } });
  const page = await context.newPage();
  const consoleErrors = [];
  page.on("console", (m) => {
    if (m.type() === "error" && !m.location().url.endsWith("/favicon.ico")) consoleErrors.push(m.text());
  });
  page.on("pageerror", (e) => consoleErrors.push(String(e)));
  const scripts = [];
  let chain = Promise.resolve();
  const events = followEvents(bridge, (script) => {
    scripts.push(script);
    chain = chain.then(() => page.evaluate(script).catch(() => {}));
  });
  await events.opened;
  await page.addInitScript(mapHandler);
  // Put in literally: a replacement text would read the key's "$&" and "$$" as patterns.
  const bridgeText = readFileSync(bridgeScript, "utf8").split('"__TARVEL_BRIDGE_KEY__"').join(JSON.stringify(bridge.key));
  await page.addInitScript({ content: bridgeText });
  await page.goto(`${bridge.base}index.html`);
  return {
    page,
    scripts,
    consoleErrors,
    async finish() {
      const violations = await page.evaluate(() => window.__violations).catch(() => []);
      events.close();
      await context.close();
      return violations;
    },
  };
}

export { launchBrowser };

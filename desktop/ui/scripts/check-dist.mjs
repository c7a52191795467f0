// Checks a built page folder against what the shell embeds: index.html, build.json and in
// assets/ the entry script index.html loads, the parts fetched when a view first opens (among
// them the exit monitor), one style sheet and one SVG. Any other file, a part no script names,
// an inline script or an entry script without the build id fails the build.
import { readdirSync, readFileSync, statSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { uiBuildValues } from "./build-values.mjs";

function listFiles(dir, prefix = "") {
  const out = [];
  for (const name of readdirSync(dir).sort()) {
    const full = path.join(dir, name);
    const rel = prefix ? `${prefix}/${name}` : name;
    if (statSync(full).isDirectory()) out.push(...listFiles(full, rel));
    else out.push(rel);
  }
  return out;
}

export function checkDist(dir, buildId) {
  const problems = [];
  let files;
  try {
    files = listFiles(dir);
  } catch (err) {
    return [`cannot read ${dir}: ${err.message}`];
  }
  const assets = files.filter((f) => f.startsWith("assets/") && !f.slice(7).includes("/"));
  const monitor = assets.filter((f) => /^assets\/exit-monitor-[\w-]+\.js$/.test(f));
  const scripts = assets.filter((f) => f.endsWith(".js"));
  const styles = assets.filter((f) => f.endsWith(".css"));
  const icons = assets.filter((f) => f.endsWith(".svg"));
  const known = new Set(["index.html", "build.json", ...scripts, ...styles, ...icons]);
  for (const f of files) if (!known.has(f)) problems.push(`unexpected file ${f}`);
  for (const [what, list] of [["exit-monitor script", monitor], ["style sheet", styles], ["SVG icon", icons]]) {
    if (list.length !== 1) problems.push(`expected one ${what} in assets/, found ${list.length}`);
  }
  if (!files.includes("index.html")) return [...problems, "index.html is missing"];

  if (!files.includes("build.json")) problems.push("build.json is missing");
  else {
    let record;
    try {
      record = JSON.parse(readFileSync(path.join(dir, "build.json"), "utf8"));
    } catch (err) {
      problems.push(`build.json is not JSON: ${err.message}`);
    }
    if (record !== undefined && JSON.stringify(record) !== JSON.stringify({ build: buildId })) {
      problems.push(`build.json is ${JSON.stringify(record)}, expected {"build":"${buildId}"}`);
    }
  }

  const html = readFileSync(path.join(dir, "index.html"), "utf8");
  const tags = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script\s*>/gi)];
  const sources = [];
  for (const [, attrs, body] of tags) {
    const src = /\bsrc\s*=\s*["']([^"']+)["']/i.exec(attrs);
    if (!src || body.trim() !== "") problems.push("index.html holds an inline script");
    else sources.push(src[1].replace(/^\.?\//, ""));
  }
  if (/\son[a-z]+\s*=/i.test(html)) problems.push("index.html holds an inline event handler");
  if (sources.length !== 1 || !scripts.includes(sources[0])) {
    problems.push(`index.html must load exactly one entry script from assets/, loads ${JSON.stringify(sources)}`);
    return problems;
  }
  const entry = sources[0];
  const texts = new Map(scripts.map((f) => [f, readFileSync(path.join(dir, f), "utf8")]));
  if (!texts.get(entry).includes(buildId)) problems.push(`the entry script does not contain the build id ${buildId}`);
  // A part is fetched by name from another script; one that no script names is never used.
  for (const part of scripts) {
    if (part === entry) continue;
    const name = part.slice("assets/".length);
    const named = [...texts].some(([other, text]) => other !== part && text.includes(name));
    if (!named) problems.push(`no script loads ${part}`);
  }
  return problems;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const dir = path.resolve(process.argv[2] ?? "dist");
  const problems = checkDist(dir, uiBuildValues().build);
  if (problems.length) {
    for (const p of problems) console.error(`check-dist: ${p}`);
    process.exit(1);
  }
}

// Builds the page into the given folder and checks it; on any failure the folder is removed,
// so a half-built or rejected page never looks up to date to the build system.
import { rmSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import { checkDist } from "./check-dist.mjs";
import { uiBuildValues } from "./build-values.mjs";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const outDir = path.resolve(process.argv[2] ?? path.join(root, "dist"));

try {
  await build({ root, logLevel: "warn", build: { outDir, emptyOutDir: true } });
  const problems = checkDist(outDir, uiBuildValues().build);
  if (problems.length) throw new Error(problems.join("\n"));
} catch (err) {
  rmSync(outDir, { recursive: true, force: true });
  console.error(`desktop/ui: the page build failed:\n${err instanceof Error ? err.message : err}`);
  process.exit(1);
}

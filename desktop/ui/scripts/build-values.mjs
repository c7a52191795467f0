// Reads the page's build id and content security policy from the one place they are defined,
// cmake/build_values.cmake, so the page, the shell and the tests never disagree.
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import path from "node:path";

const here = path.dirname(fileURLToPath(import.meta.url));
export const buildValuesFile = path.resolve(here, "../../../cmake/build_values.cmake");

export function readBuildValue(text, name) {
  const match = new RegExp(`^set\\(${name}\\s+"([^"]*)"\\)`, "m").exec(text);
  if (!match) throw new Error(`${name} is not set in ${buildValuesFile}`);
  return match[1];
}

export function uiBuildValues(file = buildValuesFile) {
  const text = readFileSync(file, "utf8");
  return { build: readBuildValue(text, "TARVEL_UI_BUILD"), csp: readBuildValue(text, "TARVEL_UI_CSP") };
}

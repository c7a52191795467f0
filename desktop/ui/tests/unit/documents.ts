// The documents the real backend recorded at build time (tarvel-api drive --record-dir), by name.
import { existsSync, readFileSync, readdirSync } from "node:fs";
import path from "node:path";
import type { Snapshot } from "../../src/bridge";

const uiDir = path.resolve(__dirname, "../..");
export const documentsDir = process.env.TARVEL_UI_DOCUMENTS_DIR ?? path.resolve(uiDir, "../../build/desktop/ui/documents");

export function documentNames(): string[] {
  if (!existsSync(documentsDir)) throw new Error(`no recorded documents in ${documentsDir}: build the tarvel_ui_documents target`);
  return readdirSync(documentsDir)
    .filter((f) => f.endsWith(".json"))
    .map((f) => f.slice(0, -5))
    .sort();
}

export function recorded(name: string): unknown {
  return JSON.parse(readFileSync(path.join(documentsDir, `${name}.json`), "utf8"));
}

export function recordedSnapshot(name: string): Snapshot {
  return recorded(name) as Snapshot;
}

// The value of a recorded action reply.
export function recordedValue(name: string): unknown {
  const reply = recorded(name) as { ok?: boolean; value?: unknown };
  if (reply.ok !== true) throw new Error(`${name} is not a successful reply`);
  return reply.value;
}

// The page's only way to the application: window.tarvel, installed by the shell's bridge script.

export type ActionReply = { ok: true; value?: unknown } | { ok: false; error: string };

import type { Snapshot } from "./contract/backend";

export type { Snapshot };

export interface Bridge {
  call(action: string, payload?: unknown): Promise<ActionReply>;
  snapshot(...revisions: unknown[]): Promise<Snapshot>;
  windowHidden?: () => Promise<boolean>;
  // The build's own platform, named by its shell; a shell that names none is the Windows one.
  platform?: string;
}

export const NOT_CONNECTED = "桌面服务尚未连接";

export function bridgePlatform(bridge: Bridge | undefined): string {
  const platform = bridge?.platform;
  return typeof platform === "string" && platform ? platform : "Windows";
}

export function currentBridge(): Bridge | undefined {
  return typeof window === "undefined" ? undefined : window.tarvel;
}

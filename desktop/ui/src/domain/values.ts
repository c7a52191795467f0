// Small readers for snapshot values, which arrive as untyped JSON.

export type Obj = Record<string, unknown>;

// A declared value keeps its declared members (all optional, as a missing one reads as absent);
// an undeclared one reads as any object.
export function obj<T extends object>(value: T | null | undefined): keyof T extends never ? Obj : Partial<T>;
export function obj(value: unknown): Obj;
export function obj(value: unknown): Obj {
  return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Obj) : {};
}

export function list<T>(value: readonly T[] | null | undefined): T[];
export function list(value: unknown): unknown[];
export function list(value: unknown): unknown[] {
  return Array.isArray(value) ? value : [];
}

export function objects<T>(value: readonly T[] | null | undefined): unknown extends T ? Obj[] : Extract<T, object>[];
export function objects(value: unknown): Obj[];
export function objects(value: unknown): Obj[] {
  return list(value).filter((v): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v));
}

export function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

// Truth as the application judges it: null, false, 0, "", [] and {} are false.
export function truthy(value: unknown): boolean {
  if (value === null || value === undefined || value === false || value === "") return false;
  if (typeof value === "number") return value !== 0;
  if (Array.isArray(value)) return value.length > 0;
  if (typeof value === "object") return Object.keys(value).length > 0;
  return true;
}

export function formatTime(seconds: unknown): string {
  if (typeof seconds !== "number" || !Number.isFinite(seconds)) return "";
  const d = new Date(seconds * 1000);
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${d.getMonth() + 1}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

export function formatBytes(value: unknown): string {
  if (typeof value !== "number" || !Number.isFinite(value) || value < 0) return "—";
  const units = ["B", "KB", "MB", "GB", "TB"];
  let v = value;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${i === 0 ? Math.round(v) : v.toFixed(1)} ${units[i]}`;
}

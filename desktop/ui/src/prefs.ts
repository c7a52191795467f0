// Interface preferences the page keeps in browser storage: theme and sidebar width.

export const THEMES = ["system", "light", "dark", "claude", "pink"] as const;
export type Theme = (typeof THEMES)[number];
export const THEME_LABELS: Readonly<Record<Theme, string>> = {
  system: "跟随系统",
  light: "浅色",
  dark: "深色",
  claude: "Claude",
  pink: "粉色",
};

export const STORAGE_KEYS = {
  theme: "tarvel.theme",
  sidebarWidth: "tarvel.sidebarWidth",
  dismissedUpdate: "tarvel.dismissedUpdate.desktop",
  dismissedRecommendation: "tarvel.dismissedRecommendation",
} as const;

export function isTheme(value: unknown): value is Theme {
  return typeof value === "string" && (THEMES as readonly string[]).includes(value);
}

export function applyTheme(root: HTMLElement, theme: Theme): void {
  if (theme === "system") root.removeAttribute("data-theme");
  else root.setAttribute("data-theme", theme);
}

export const SIDEBAR_MIN = 168;
export const SIDEBAR_MAX = 320;
export const SIDEBAR_DEFAULT = 184;

export function sidebarMax(windowWidth: number): number {
  return Math.max(SIDEBAR_MIN, Math.min(SIDEBAR_MAX, windowWidth - 600));
}

// Whole pixels between 168 and the smaller of 320 and the window width less 600.
export function clampSidebarWidth(width: number, windowWidth: number): number {
  const value = Number.isFinite(width) ? Math.round(width) : SIDEBAR_DEFAULT;
  return Math.min(sidebarMax(windowWidth), Math.max(SIDEBAR_MIN, value));
}

// The stored width as browser storage holds it: a text, absent, or junk.
export function storedSidebarWidth(text: string | null): number {
  if (text === null || text.trim() === "") return SIDEBAR_DEFAULT;
  const value = Number(text);
  return Number.isFinite(value) ? value : SIDEBAR_DEFAULT;
}

export function readStorage(storage: Storage | undefined, key: string): string | null {
  try {
    return storage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeStorage(storage: Storage | undefined, key: string, value: string): void {
  try {
    storage?.setItem(key, value);
  } catch {
    // Storage may be full or disabled; the in-memory value still holds for this load.
  }
}

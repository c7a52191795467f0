// The local Claude check's report as the back end sends it, and the words the page shows.
import type {
  LocalClaudeBrowserDocument, LocalClaudeCleanedDocument, LocalClaudeItemDocument, LocalClaudeReportDocument,
} from "../contract/actions";

export type Report = LocalClaudeReportDocument;
export type Item = LocalClaudeItemDocument;
export type Browser = LocalClaudeBrowserDocument;
// An item as a row shows it: scanned, or (status "") a field before the first scan.
export type Shown = Omit<Item, "status"> & { status: Item["status"] | "" };

export type Group = "browser" | "desktop" | "cli";

interface FieldText {
  label: string;
  effect: string;
  hint?: string;
  shared?: boolean;
}

export const BROWSER_FIELDS = ["site", "extension", "cache", "sessions", "history"] as const;

const FIELDS: Record<Group, Record<string, FieldText>> = {
  browser: {
    site: { label: "Claude 站点数据", effect: "删除 Claude 网站的站点存储（IndexedDB）" },
    extension: { label: "Claude 扩展", effect: "删除 Claude 浏览器扩展及其本地数据，浏览器可能会自动重新下载扩展" },
    cache: { label: "浏览器缓存", effect: "清空此配置所有网站的缓存", shared: true },
    sessions: { label: "会话恢复", effect: "下次启动不再恢复上次打开的标签页", shared: true },
    history: { label: "历史记录", effect: "清空此配置所有网站的浏览历史和地址栏建议", shared: true },
  },
  desktop: {
    registered: { label: "Windows 应用（MSIX）", effect: "卸载 Claude 桌面端" },
    install: { label: "经典安装程序", effect: "运行卸载程序移除 Claude 桌面端" },
    data: { label: "用户数据目录", effect: "删除桌面端的登录状态、设置和本机 Cowork 任务" },
    cache: { label: "应用缓存", effect: "删除桌面端缓存，下次启动重新生成" },
    config: { label: "桌面配置文件", effect: "删除 MCP 等桌面端配置" },
    logs: { label: "日志目录", effect: "删除桌面端日志" },
    other: { label: "Claude-3p 数据目录", effect: "删除 Claude-3p 的全部本机数据" },
    registry: { label: "注册表残留", effect: "删除 claude:// 链接关联、浏览器扩展连接程序和开机启动项，注册表项先备份为 .reg 文件" },
    shortcuts: { label: "快捷方式", effect: "删除开始菜单和桌面上的 Claude 快捷方式" },
    webapp: { label: "Claude 网页应用", effect: "", hint: "在“已安装的应用”中卸载" },
    crash: { label: "崩溃转储", effect: "删除 Claude 的崩溃转储文件" },
    installers: { label: "下载的安装包", effect: "删除“下载”文件夹里的 Claude 安装包" },
    residue: { label: "卸载残留", effect: "删除卸载后遗留的 Claude 文件夹和安装缓存" },
  },
  cli: {
    native: { label: "独立安装文件", effect: "移除独立安装的 Claude Code" },
    npm: { label: "npm 全局安装", effect: "移除 npm 全局安装的 Claude Code" },
    winget: { label: "WinGet 安装", effect: "移除 WinGet 安装的 Claude Code 文件" },
    bundled: { label: "桌面端内置 Claude Code", effect: "删除桌面端内置的 Claude Code，使用时会重新下载" },
    managed: { label: "Tarvel 托管文件", effect: "删除 Tarvel 下载的 Claude Code，可在 Tarvel 中重新下载" },
    ide: { label: "编辑器扩展", effect: "删除 VS Code、Cursor、JetBrains 等编辑器里的 Claude Code 扩展" },
    config: { label: "用户设置文件", effect: "删除 Claude Code 用户设置" },
    state: { label: "用户状态文件", effect: "重置 Claude Code 的本地状态和项目记录，连同它的备份" },
    credentials: { label: "登录凭据", effect: "退出 Claude Code 的登录" },
    sessions: { label: "本地会话记录", effect: "删除 Claude Code 的对话记录、文件改动历史和输入历史" },
    cache: { label: "缓存和调试日志", effect: "删除 Claude Code 的缓存、MCP 日志和调试日志" },
    plugins: { label: "插件", effect: "删除已安装的 Claude Code 插件" },
    env: { label: "环境变量", effect: "删除这些用户环境变量（先备份），之后新打开的程序生效" },
  },
};

// The rows shown before the first scan: every field that is not optional.
export const DESKTOP_FIELDS = Object.keys(FIELDS.desktop);
export const CLI_FIELDS = Object.keys(FIELDS.cli);
const OPTIONAL = new Set(["desktop:shortcuts", "desktop:webapp", "desktop:crash", "desktop:installers", "desktop:residue",
  "cli:ide", "cli:credentials", "cli:plugins", "cli:env"]);
export const isOptionalField = (group: Group, field: string) => OPTIONAL.has(`${group}:${field}`);

export function fieldText(group: Group, field: string): FieldText {
  return FIELDS[group][field] ?? { label: field, effect: "" };
}

// The report is taken only with its three lists (a reply without a value, or an older
// backend's null, carries none).
export function validReport(value: Report | true | null | undefined): Report | null {
  return typeof value === "object" && value !== null && Array.isArray(value.browsers) && Array.isArray(value.desktop) && Array.isArray(value.cli)
    ? value
    : null;
}

export interface Entry {
  group: Group;
  item: Shown;
  browser?: Browser;
  profile?: string;
}

// Every item of the report with where it sits.
export function entries(report: Report | null): Entry[] {
  if (!report) return [];
  const out: Entry[] = [];
  for (const browser of report.browsers) {
    for (const profile of browser.profiles) {
      for (const item of profile.items) out.push({ group: "browser", item, browser, profile: profile.name });
    }
  }
  for (const item of report.desktop) out.push({ group: "desktop", item });
  for (const item of report.cli) out.push({ group: "cli", item });
  return out;
}

export function entryLabel(e: Entry): string {
  const label = fieldText(e.group, e.item.field).label;
  if (e.group === "browser") return [e.browser?.name ?? "", e.profile ?? "", label].join(" · ");
  return `${e.group === "desktop" ? "桌面端" : "CLI"} · ${label}`;
}

export function entryEffect(e: Entry): string {
  const effect = fieldText(e.group, e.item.field).effect;
  const detail = e.item.detail ?? "";
  return detail ? `${effect}：${detail}` : effect;
}

// Who must quit before the item is cleared; empty for nobody.
export function entryOwner(e: Entry): string {
  const field = e.item.field;
  if (e.group === "browser") return e.browser?.name ?? "";
  if (field === "ide") return "相关编辑器";
  if (["shortcuts", "webapp", "installers", "env"].includes(field)) return "";
  return "Claude";
}

export function isShared(e: Entry): boolean {
  return e.group === "browser" && fieldText("browser", e.item.field).shared === true;
}

export function summary(report: Report): string {
  let n = 0;
  let m = 0;
  for (const e of entries(report)) {
    if (e.item.status !== "found") continue;
    if (e.group !== "browser" || ["site", "extension"].includes(e.item.field)) n++;
    else m++;
  }
  return `${n > 0 ? `发现 ${n} 处 Claude 数据` : "未发现 Claude 数据"}${m > 0 ? `，${m} 处浏览器通用数据` : ""}`;
}

export function sizeText(item: Shown): string {
  if (item.status !== "found" || typeof item.size !== "number") return "";
  const units = ["B", "KB", "MB", "GB", "TB"];
  let v = item.size;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  const shown = i === 0 ? String(v) : v < 10 ? v.toFixed(1) : String(Math.round(v));
  return `${item.partial === true ? "≥ " : ""}${shown} ${units[i]}`;
}

export const STATUS_TEXT: Record<string, string> = { found: "已找到", missing: "未找到", unknown: "无法确认" };

const REASONS: Record<string, string> = {
  missing: "已不存在",
  denied: "文件被占用或无权限",
  aborted: "已取消",
  uninstall: "卸载未完成",
  backup: "注册表备份失败，未删除",
};

// The message after a clean-up that was not refused.
export function cleanMessage(reply: LocalClaudeCleanedDocument, labels: Record<string, string>): { text: string; alert: boolean } {
  const cleared = reply.cleared.length;
  const failed = reply.failed;
  let message = "";
  if (cleared > 0) message += `已清除 ${cleared} 项，文件已移到回收站。`;
  if (reply.backup === true) message += "注册表项已先备份，可在“查看清除记录”里找到。";
  if (failed.length > 0) {
    const parts = failed.map((f) => `${labels[f.id] ?? f.id}（${REASONS[f.reason] ?? "仍有残留"}）`);
    message += `${failed.length} 项未清除：${parts.join("；")}`;
  }
  return { text: message, alert: failed.length > 0 };
}

export function blockedMessage(names: string[]): string {
  let message = `请先完全退出 ${names.join("、")}（包括后台进程），再清除。`;
  if (names.includes("Edge")) message += "Edge 开启“启动增强”时会在后台常驻，可在 Edge 设置 → 系统和性能 中关闭。";
  return message;
}

// The site-details address a browser profile opens for the Claude web site.
export function siteSettingsAddress(key: string): string | null {
  const scheme = key === "chrome" || key === "chromium" ? "chrome" : key === "edge" ? "edge" : key === "brave" ? "brave" : null;
  return scheme ? `${scheme}://settings/content/siteDetails?site=https%3A%2F%2Fclaude.ai` : null;
}

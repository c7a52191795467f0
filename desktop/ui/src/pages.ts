// The pages of the sidebar, in menu order.
export interface PageInfo {
  id: string;
  title: string;
}

export const PAGES: readonly PageInfo[] = [
  { id: "home", title: "网络总览" },
  { id: "environment", title: "环境清理" },
  { id: "proxy", title: "代理" },
  { id: "routing", title: "分流规则" },
  { id: "apps", title: "应用出口" },
  { id: "checks", title: "出口检测" },
  { id: "activity", title: "连接与日志" },
  { id: "support", title: "设置" },
];

export function pageTitle(id: string): string {
  if (id === "trace") return "网络拓扑";
  return PAGES.find((p) => p.id === id)?.title ?? PAGES[0].title;
}

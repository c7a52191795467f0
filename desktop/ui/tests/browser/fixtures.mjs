import { baseSnapshot } from "./harness.mjs";

// A running setup: two routes, a subscription with nodes, local nodes, a binding.
export function runningSnapshot(extra = {}) {
  return baseSnapshot({
    running: true,
    system_proxy: "127.0.0.1:7901",
    system_proxy_route: "美国线路",
    route_generation: 4,
    routes: [
      { name: "美国线路", mode: "前置+出口", port: 7901, entry: "sub-1", exit: "静态美国", expected: "203.0.113.7", chain: [], pools: [] },
      { name: "日本线路", mode: "前置+出口", port: 7902, entry: "sub-2", exit: "sub-2", expected: "", chain: [], pools: [] },
    ],
    nodes: [
      { name: "sub-1", display_name: "香港 01", type: "ss", server: "hk1.example", subscription: "s1", retained: false, excluded: "", roles: [], group_id: "", measured_latency: 80 },
      { name: "sub-2", display_name: "日本 02", type: "ss", server: "jp2.example", subscription: "s1", retained: false, excluded: "", roles: [], group_id: "", measured_latency: 120 },
      { name: "sub-3", display_name: "新加坡 03", type: "ss", server: "sg3.example", subscription: "s1", retained: true, excluded: "", roles: [], group_id: "" },
      { name: "sub-4", display_name: "免费 04", type: "ss", server: "free4.example", subscription: "s1", retained: false, excluded: "free", roles: [], group_id: "" },
      { name: "sub-5", display_name: "美国 05", type: "ss", server: "us5.example", subscription: "s1", retained: false, excluded: "", roles: [], group_id: "" },
      { name: "静态美国", display_name: "静态美国", type: "socks5", server: "203.0.113.7", subscription: "", retained: false, excluded: "", roles: ["exit"], expected: "203.0.113.7", group_id: "" },
    ],
    subscriptions: [{ id: "s1", name: "机场一号", host: "sub.example", count: 5, update_pending: false, updated: "2026-04-30 10:00", usage: {} }],
    bindings: [{ process: "claude.exe", route: "美国线路" }],
    health: { 美国线路: { connection: "ok", ip: "203.0.113.7", latency: 180, exit: "match" } },
    exit_guard_states: { 美国线路: "出口正常" },
    exit_guard_checked_at: { 美国线路: 1777622400 },
    system_guard: { active: true, installed: true },
    traffic: { upload_rate: 2048, download_rate: 81920, upload_total: 1048576, download_total: 73400320, sample_time: 1777622400 },
    smart_routing: { enabled: false, port: 7900, rules: [{ kind: "DOMAIN-SUFFIX", value: "anthropic.com", target: "美国线路", category: "claude" }], categories: [] },
    profiles: [{ id: "p1", name: "家里" }],
    active_profile: "p1",
    ui_preferences: { first_run_guide_dismissed: true },
    home: "/home/user/.tarvel",
    autostart: false,
    ...extra,
  });
}

// A network trace as the application answers it: the machine's proxy is another program's,
// whose controller Tarvel may read.
export const TRACE = {
  checked_at: 1777622400,
  platform: "win32",
  interface: { name: "以太网", gateway: "192.168.1.1", address: "192.168.1.20" },
  tuns: [{ name: "Tarvel", tarvel: true, address: "198.18.0.1" }],
  env: {},
  proxy: { enabled: true, server: "127.0.0.1:7890", pac: "", scheme: "http", host: "127.0.0.1", port: 7890, local: true,
    owner: { tarvel: false, process: "verge-mihomo.exe", pid: 4242, client: "Clash Verge", live: { ok: true, client: "Clash Verge" } } },
  direct: { ok: false, skipped: true, reason: "为保护隐私，不直连检测公网 IP" },
  via_proxy: { ok: true, ip: "198.51.100.9", loc: "JP", location: "东京" },
  system_routes: [],
  controller_access: true,
};

import { useState } from "react";
import { filterLogGroups, groupLogLines, type LevelFilter } from "../domain/logs";
import type { ActionPayload, ConnectionsViewDocument, LogLineDocument } from "../contract/actions";
import { formatBytes } from "../domain/values";
import { useVisiblePoll } from "../hooks";
import { useController, usePage } from "../store";
import { Card, Tabs, direct } from "./common";

// How long a connection has been open, from its start in Unix seconds.
function durationText(start: unknown, now: number): string {
  if (typeof start !== "number" || !Number.isFinite(start)) return "—";
  const s = Math.max(0, Math.floor(now - start));
  if (s < 60) return `${s} 秒`;
  if (s < 3600) return `${Math.floor(s / 60)} 分 ${s % 60} 秒`;
  return `${Math.floor(s / 3600)} 小时 ${Math.floor((s % 3600) / 60)} 分`;
}

export function ActivityView() {
  const controller = useController();
  const { activityTab } = usePage();
  return (
    <>
      <Tabs tabs={[["connections", "活动连接"], ["logs", "运行日志"]]} value={activityTab} onChange={(t) => controller.setTab("activityTab", t)} />
      {activityTab === "logs" ? <Logs /> : <Connections />}
    </>
  );
}

function Connections() {
  const controller = useController();
  const { snapshot, focus, focusService } = usePage();
  const [query, setQuery] = useState("");
  const [paused, setPaused] = useState(false);
  const [view, setView] = useState<ConnectionsViewDocument | null>(null);
  const [error, setError] = useState("");
  const [route, setRoute] = useState(focus);
  const [service, setService] = useState(focusService);
  // An empty route is still a route filter to the backend (one nothing matches), so only a chosen
  // route or service is sent.
  const payload: ActionPayload<"connections"> = {};
  if (route) payload.route = route;
  if (service) payload.service = service;
  if (query.trim()) payload.query = query.trim();
  useVisiblePoll(
    async () => {
      const reply = await direct("connections", payload);
      if (reply.ok) {
        setView(reply.value ?? null);
        setError("");
      } else setError("无法读取桌面服务。");
    },
    2000,
    !paused,
    JSON.stringify([payload, snapshot.running]),
  );
  const rows = view?.connections ?? [];
  return (
    <Card
      title={`活动连接 ${String(view?.total ?? 0)}`}
      actions={
        <>
          <input type="search" aria-label="搜索连接" value={query} onChange={(e) => setQuery(e.target.value)} placeholder="搜索连接" />
          {route ? <button type="button" onClick={() => setRoute("")}>清除链路筛选：{route}</button> : null}
          {service ? <button type="button" onClick={() => setService("")}>清除服务筛选：{service}</button> : null}
          <button type="button" onClick={() => setPaused((p) => !p)}>{paused ? "继续刷新" : "暂停"}</button>
          <button
            type="button"
            onClick={() =>
              controller.ask({ title: "断开全部连接？", text: `将断开当前 ${String(view?.total ?? 0)} 条连接；应用通常会自动重连。`, label: "断开", action: "close_connections", payload: {} })
            }
          >
            全部断开
          </button>
        </>
      }
    >
      {error ? <div className="banner bad">{error}</div> : null}
      <p className="muted">
        ↑ {formatBytes(view?.upload_total)} · ↓ {formatBytes(view?.download_total)}
      </p>
      <table className="grid">
        <thead>
          <tr><th>目标</th><th>入口</th><th>去向</th><th>规则</th><th>流量</th><th>时长</th><th /></tr>
        </thead>
        <tbody>
          {rows.map((r) => (
            <tr key={r.id}>
              <td>{r.host}:{r.port}</td>
              <td>{r.entry.name}</td>
              <td>{r.outcome.name}</td>
              <td>{r.rule}</td>
              <td>{formatBytes(r.download)}</td>
              <td>{durationText(r.start, Date.now() / 1000)}</td>
              <td>
                <button
                  type="button"
                  onClick={() => void direct("close_connections", { id: r.id }).then((x) => !x.ok && controller.showNotice("无法断开连接：桌面服务不可用。"))}
                >
                  断开此连接
                </button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    </Card>
  );
}

const SOURCES: ReadonlyArray<[ActionPayload<"logs">["source"], string]> = [
  ["core", "内核"],
  ["app", "Tarvel"],
  ["events", "断连回溯"],
];

function Logs() {
  const controller = useController();
  const [source, setSource] = useState<ActionPayload<"logs">["source"]>("core");
  const [at, setAt] = useState("");
  const [lines, setLines] = useState<LogLineDocument[]>([]);
  const [level, setLevel] = useState<LevelFilter>("all");
  const [search, setSearch] = useState("");
  const payload: ActionPayload<"logs"> = { source };
  if (source === "events" && at) {
    const t = Date.parse(at);
    if (Number.isFinite(t)) payload.at = Math.floor(t / 1000);
  }
  useVisiblePoll(
    async () => {
      const reply = await direct("logs", payload);
      if (reply.ok) setLines(reply.value?.lines ?? []);
    },
    source === "events" ? 30000 : 4000,
    true,
    JSON.stringify(payload),
  );
  const groups = filterLogGroups(groupLogLines(lines), level, search);
  return (
    <Card
      title="运行日志"
      actions={
        <>
          <select aria-label="日志来源" value={source} onChange={(e) => setSource(e.target.value as ActionPayload<"logs">["source"])}>
            {SOURCES.map(([id, label]) => <option key={id} value={id}>{label}</option>)}
          </select>
          {source === "events" ? <input type="datetime-local" aria-label="回溯时间" value={at} onChange={(e) => setAt(e.target.value)} /> : null}
          <select aria-label="级别" value={level} onChange={(e) => setLevel(e.target.value as LevelFilter)}>
            <option value="all">全部</option>
            <option value="warning">警告和错误</option>
            <option value="error">仅错误</option>
          </select>
          <input type="search" aria-label="搜索日志" value={search} onChange={(e) => setSearch(e.target.value)} placeholder="搜索日志" />
          <button type="button" onClick={() => void controller.run("folder", { kind: "logs" })}>日志目录</button>
        </>
      }
    >
      <ol className="log-list">
        {groups.map((g, i) => (
          <li key={i} className={`log level-${g.head.level}`}>
            <span className="muted">{g.head.time}</span> {g.head.reason ? <strong className="reason">{g.head.reason}</strong> : null} <span>{g.head.text}</span>
            {g.rest.map((l, j) => (
              <div key={j} className="log-more">{l.text}</div>
            ))}
          </li>
        ))}
      </ol>
    </Card>
  );
}

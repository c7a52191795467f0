import { useEffect, useRef, useState } from "react";
import {
  BROWSER_FIELDS, CLI_FIELDS, DESKTOP_FIELDS, STATUS_TEXT, blockedMessage, cleanMessage, entries, entryEffect, entryLabel,
  entryOwner, fieldText, isOptionalField, isShared, siteSettingsAddress, sizeText, summary, validReport, type Browser, type Entry,
  type Group, type Report,
} from "../domain/localClaude";
import { useController } from "../store";
import { Card, direct } from "./common";

const SCAN_FAILED = "本地检测未完成，请确认桌面端已连接并支持此功能，再重新检测。";
const CLEAN_FAILED = "清除未完成，请重新检测后再试。";
const FOOT = "只检查默认位置，未找到不等于未安装；“无法确认”表示访问受限或遇到链接。清除前请完全退出相关程序，文件会移到回收站，注册表项会先备份。";

function useTicker(running: boolean): number {
  const [started, setStarted] = useState(0);
  const [now, setNow] = useState(0);
  useEffect(() => {
    if (!running) return;
    const begun = Date.now();
    setStarted(begun);
    setNow(begun);
    const timer = setInterval(() => setNow(Date.now()), 100);
    return () => clearInterval(timer);
  }, [running]);
  return running ? (now - started) / 1000 : 0;
}

export function EnvironmentView() {
  const controller = useController();
  const [report, setReport] = useState<Report | null>(null);
  const [took, setTook] = useState(0);
  const [scanning, setScanning] = useState(false);
  const [cleaning, setCleaning] = useState(false);
  const [selected, setSelected] = useState<string[]>([]);
  const [confirming, setConfirming] = useState(false);
  const [message, setMessage] = useState("");
  const scanTime = useTicker(scanning);
  const cleanTime = useTicker(cleaning);
  const alive = useRef(true);
  useEffect(() => () => void (alive.current = false), []);

  const all = entries(report);
  const clearable = (id: string) => all.some((e) => e.item.id === id && e.item.clear === true);
  const keepClearable = (next: Report, drop: string[] = []) => {
    const ok = new Set(entries(next).filter((e) => e.item.clear).map((e) => e.item.id));
    setSelected((s) => s.filter((id) => ok.has(id) && !drop.includes(id)));
  };

  const scan = () => {
    setReport(null);
    setMessage("");
    setScanning(true);
    const begun = Date.now();
    void direct("local_claude").then((r) => {
      if (!alive.current) return;
      setScanning(false);
      const valid = r.ok ? validReport(r.value) : null;
      if (!valid) return setMessage(SCAN_FAILED);
      setTook((Date.now() - begun) / 1000);
      setReport(valid);
      keepClearable(valid);
    });
  };

  // The page scans as it opens; "重新检测" scans again.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  useEffect(() => scan(), []);

  const chosen = all.filter((e) => selected.includes(e.item.id));
  const labels = Object.fromEntries(chosen.map((e) => [e.item.id, entryLabel(e)]));
  const owners = [...new Set(chosen.map(entryOwner).filter(Boolean))];

  const clean = () => {
    setConfirming(false);
    setCleaning(true);
    void direct("local_claude_clean", { ids: selected, labels }).then((r) => {
      if (!alive.current) return;
      setCleaning(false);
      const value = r.ok && typeof r.value === "object" && r.value !== null ? r.value : null;
      const next = value ? validReport(value.report) : null;
      if (!value || !next) return controller.showError(r.ok ? CLEAN_FAILED : r.error);
      if (value.blocked.length > 0) return setMessage(blockedMessage(value.blocked));
      setReport(next);
      keepClearable(next, value.cleared);
      const done = cleanMessage(value, labels);
      setMessage(done.text);
      if (done.alert) controller.showError(done.text);
    });
  };

  const toggle = (id: string, on: boolean) => setSelected((s) => (on ? [...s, id] : s.filter((x) => x !== id)));
  const selectAll = (group: Group, on: boolean) => {
    const ids = all.filter((e) => e.group === group && e.item.clear && e.item.opt_in !== true).map((e) => e.item.id);
    setSelected((s) => (on ? [...new Set([...s, ...ids])] : s.filter((id) => !ids.includes(id))));
  };

  const head = (
    <>
      <button type="button" disabled={scanning || cleaning} onClick={scan}>
        {scanning ? `检测中 ${scanTime.toFixed(1)}s` : report ? "重新检测" : "开始检测"}
      </button>
      <button type="button" disabled={scanning || cleaning || selected.length === 0} onClick={() => setConfirming(true)}>
        {cleaning ? `清除中 ${cleanTime.toFixed(1)}s` : `一键清除 (${selected.length})`}
      </button>
    </>
  );

  return (
    <>
      <Card title="Claude 本机检查" actions={head}>
        {report ? <p>{`${summary(report)} · 用时 ${took.toFixed(1)}s`}</p> : null}
        {message ? <div className="banner" role="status">{message}</div> : null}
      </Card>
      <BrowserCard report={report} selected={selected} onToggle={toggle} onAll={(on) => selectAll("browser", on)} />
      <ItemsCard title="Claude 桌面端" group="desktop" fields={DESKTOP_FIELDS} report={report} selected={selected}
        onToggle={toggle} onAll={(on) => selectAll("desktop", on)} />
      <ItemsCard title="Claude Code CLI" group="cli" fields={CLI_FIELDS} report={report} selected={selected}
        onToggle={toggle} onAll={(on) => selectAll("cli", on)} />
      <p className="muted">{FOOT}</p>
      {report?.records ? (
        <button type="button" className="link" onClick={() => void openLocation(controller, "records")}>查看清除记录</button>
      ) : null}
      {confirming ? (
        <div role="dialog" aria-label={`清除 ${selected.length} 项本地数据`} className="modal">
          <h2>{`清除 ${selected.length} 项本地数据`}</h2>
          <p>文件会移到回收站，卸载的程序需要重新安装。</p>
          <ul className="plain-list">
            {chosen.filter((e) => !isShared(e)).map((e) => <li key={e.item.id}>{`${entryLabel(e)}：${entryEffect(e)}`}</li>)}
          </ul>
          {chosen.some(isShared) ? (
            <ul className="plain-list">
              {chosen.filter(isShared).map((e) => <li key={e.item.id}>{`${entryLabel(e)}：${entryEffect(e)}`}</li>)}
            </ul>
          ) : null}
          {owners.length > 0 ? <p>{`请先完全退出 ${owners.join("、")}，否则不会清除任何项目。`}</p> : null}
          <button type="button" onClick={() => setConfirming(false)}>取消</button>
          <button type="button" onClick={clean} disabled={chosen.length === 0 || !chosen.every((e) => clearable(e.item.id))}>
            {`清除 ${selected.length} 项`}
          </button>
        </div>
      ) : null}
    </>
  );
}

async function openLocation(controller: ReturnType<typeof useController>, id: string) {
  const r = await direct("local_claude_open", { id });
  if (!r.ok) controller.showNotice("无法打开所在位置，请重新检测后再试。");
}

interface RowProps {
  entry: Entry;
  selected: string[];
  onToggle: (id: string, on: boolean) => void;
}

function ItemCell({ entry, selected, onToggle }: RowProps) {
  const controller = useController();
  const item = entry.item;
  const id = item.id;
  const found = item.status === "found";
  const manual = found && !item.clear;
  const hint = fieldText(entry.group, item.field).hint;
  return (
    <span className="local-claude-item">
      <input type="checkbox" aria-label={entryLabel(entry)} disabled={!item.clear} title={manual ? "此项需要手动处理" : undefined}
        checked={selected.includes(id)} onChange={(e) => onToggle(id, e.target.checked)} />
      {entry.group === "browser" ? null : <span>{fieldText(entry.group, item.field).label}</span>}
      {item.detail || (manual && hint) ? <span className="muted"> {item.detail || hint}</span> : null}
      {item.open ? (
        <button type="button" className="link" onClick={() => void openLocation(controller, id)}>打开所在位置</button>
      ) : null}
      <span className="muted"> {sizeText(item)}</span>
      <span className={`tone tone-${found ? "warn" : "muted"}`}> {STATUS_TEXT[item.status] ?? "未检测"}</span>
    </span>
  );
}

// The two browsers the scan always looks at, before the first scan.
const UNSCANNED: Browser[] = [
  { key: "chrome", name: "Chrome", default: false, state: "missing", profiles: [] },
  { key: "edge", name: "Edge", default: false, state: "missing", profiles: [] },
];

function BrowserCard(props: { report: Report | null; selected: string[]; onToggle: RowProps["onToggle"]; onAll: (on: boolean) => void }) {
  const browsers = props.report ? props.report.browsers : UNSCANNED;
  const unsupported = props.report?.default_browser;
  return (
    <Card title="Claude 网页端" actions={props.report ? <label><input type="checkbox" onChange={(e) => props.onAll(e.target.checked)} />全选</label> : null}>
      {unsupported && !unsupported.supported ? <p className="muted">{`默认浏览器 ${unsupported.name} 暂不支持检测，已检查 Chrome 和 Edge。`}</p> : null}
      <table>
        <thead>
          <tr>
            <th>浏览器</th>
            <th>配置</th>
            {BROWSER_FIELDS.map((f) => <th key={f}>{`${fieldText("browser", f).label}${fieldText("browser", f).shared ? "（通用）" : ""}`}</th>)}
            <th />
          </tr>
        </thead>
        <tbody>
          {browsers.flatMap((browser) => {
            const profiles = browser.profiles;
            const name = browser.name;
            if (profiles.length === 0) {
              const why = !props.report ? "未检测" : browser.state === "unknown" ? "无法确认：用户数据目录访问受限" : "未找到用户数据（未安装或不在默认位置）";
              return [<tr key={browser.key}><td>{name}</td><td colSpan={BROWSER_FIELDS.length + 2}>{why}</td></tr>];
            }
            return profiles.map((profile, index) => {
              const items = profile.items;
              const address = siteSettingsAddress(browser.key);
              return (
                <tr key={`${browser.key}:${profile.name}`}>
                  <td>{name}{browser.default && index === 0 ? " 默认" : ""}</td>
                  <td>{profile.name}</td>
                  {BROWSER_FIELDS.map((field) => {
                    const item = items.find((i) => i.field === field);
                    return <td key={field}>{item ? <ItemCell entry={{ group: "browser", item, browser, profile: profile.name }} selected={props.selected} onToggle={props.onToggle} /> : null}</td>;
                  })}
                  <td>{address ? <CopyAddress address={address} /> : null}</td>
                </tr>
              );
            });
          })}
        </tbody>
      </table>
    </Card>
  );
}

function CopyAddress({ address }: { address: string }) {
  const controller = useController();
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(address);
      controller.showNotice("已复制地址，请粘贴到该配置的浏览器窗口打开，再点“删除数据”。");
    } catch {
      controller.showNotice(`请在该配置的浏览器窗口打开 ${address}，再点“删除数据”。`);
    }
  };
  return <button type="button" className="link" onClick={() => void copy()}>复制站点设置地址</button>;
}

function ItemsCard(props: { title: string; group: Group; fields: string[]; report: Report | null; selected: string[];
  onToggle: RowProps["onToggle"]; onAll: (on: boolean) => void }) {
  const rows: Entry[] = props.report
    ? entries(props.report).filter((e) => e.group === props.group && (e.item.optional !== true || e.item.status !== "missing"))
    : props.fields.filter((f) => !isOptionalField(props.group, f)).map((field) => ({ group: props.group, item: { id: field, field, status: "" as const, open: false, clear: false } }));
  return (
    <Card title={props.title} actions={props.report ? <label><input type="checkbox" onChange={(e) => props.onAll(e.target.checked)} />全选</label> : null}>
      <ul className="plain-list">
        {rows.map((entry) => <li key={entry.item.id}><ItemCell entry={entry} selected={props.selected} onToggle={props.onToggle} /></li>)}
      </ul>
    </Card>
  );
}

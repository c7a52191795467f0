import { useState } from "react";
import { chosenSource, nodeFailed, nodeLatency, sortNodes, sourceNodes, testAllNames } from "../domain/nodes";
import { obj, objects, text, type Obj } from "../domain/values";
import { useController, usePage } from "../store";
import { Card } from "./common";

const GROUP_ROLES: ReadonlyArray<[string, string]> = [
  ["exit", "静态出口"],
  ["front", "前置网络"],
];

function roles(node: Obj): string[] {
  return Array.isArray(node.roles) ? node.roles.map(String) : [];
}

export function ProxyView() {
  const controller = useController();
  const { snapshot, nodeSource } = usePage();
  const subs = objects(snapshot.subscriptions);
  const hasLocal = objects(snapshot.nodes).some((n) => !text(n.subscription));
  const source = chosenSource(snapshot, nodeSource);
  const setSource = (s: string) => controller.setNodeSource(s);
  const [search, setSearch] = useState("");
  const [sort, setSort] = useState<"latency" | "name">("latency");
  const [hideFailed, setHideFailed] = useState(false);
  const [stableOnly, setStableOnly] = useState(false);
  const tests = obj(snapshot.node_tests);
  const stability = obj(snapshot.exit_stability);
  const stabilityRan = text(stability.source) === source && Object.keys(obj(stability.results)).length > 0;
  const all = sourceNodes(snapshot, source);
  const needle = search.trim().toLowerCase();
  const visible = (nodes: Obj[]) =>
    sortNodes(
      snapshot,
      nodes.filter((n) => {
        if (needle && !`${text(n.display_name)} ${text(n.name)} ${text(n.server)}`.toLowerCase().includes(needle)) return false;
        if (hideFailed && nodeFailed(snapshot, n)) return false;
        if (stableOnly && stabilityRan && obj(obj(stability.results)[text(n.name)]).status !== "stable") return false;
        return true;
      }),
      sort,
    );
  const shown = visible(all);
  // Role and custom groups gather their nodes from every source.
  const everyNode = visible(objects(snapshot.nodes).filter((n) => n.retained !== true));
  const free = all.filter((n) => n.excluded === "free").length;
  const [selected, setSelected] = useState("");
  const hidden = new Set(Array.isArray(snapshot.hidden_resource_groups) ? snapshot.hidden_resource_groups.map(String) : []);
  // A role counts for the local entry group only while its own group is shown.
  const visibleRole = (n: Obj) => roles(n).some((r) => GROUP_ROLES.some(([role]) => role === r) && !hidden.has(r));
  const entryNodes = source ? shown : shown.filter((n) => !text(n.group_id) && !visibleRole(n));
  // Among the local nodes, those whose exit changed during the stability check stay out of the
  // entry and role groups, like excluded ones.
  const changed = (n: Obj) => !source && obj(obj(stability.results)[text(n.name)]).status === "changed";
  const kept = (n: Obj) => !n.excluded && !changed(n);
  const groups: Array<{ key: string; title: string; nodes: Obj[]; custom: boolean }> = [];
  if (!hidden.has("entry")) groups.push({ key: "entry", title: source ? "订阅节点" : "本地节点", nodes: entryNodes.filter(kept), custom: false });
  for (const [role, title] of GROUP_ROLES) {
    if (!hidden.has(role)) groups.push({ key: role, title, nodes: everyNode.filter((n) => roles(n).includes(role) && kept(n)), custom: false });
  }
  for (const g of objects(snapshot.resource_groups)) {
    groups.push({ key: text(g.id), title: text(g.name) || text(g.id), nodes: everyNode.filter((n) => text(n.group_id) === text(g.id)), custom: true });
  }
  return (
    <>
      <Card label="节点工具栏">
        <div className="row wrap">
          {subs.length ? (
            <label className="field">
              <span>当前订阅</span>
              <select value={source} onChange={(e) => setSource(e.target.value)}>
                {subs.map((s) => (
                  <option key={text(s.id)} value={text(s.id)}>{text(s.name)}</option>
                ))}
                {hasLocal ? <option value="">本地节点</option> : null}
              </select>
            </label>
          ) : (
            <strong>我的节点</strong>
          )}
          <input type="search" aria-label="搜索节点" placeholder="搜索节点名称或地址" value={search} onChange={(e) => setSearch(e.target.value)} />
          <select aria-label="排序" value={sort} onChange={(e) => setSort(e.target.value as "latency" | "name")}>
            <option value="latency">按延迟</option>
            <option value="name">按名称</option>
          </select>
          <label className="field">
            <input type="checkbox" checked={hideFailed} onChange={(e) => setHideFailed(e.target.checked)} /> 隐藏失败节点
          </label>
          {stabilityRan ? (
            <label className="field">
              <input type="checkbox" checked={stableOnly} onChange={(e) => setStableOnly(e.target.checked)} /> 仅看稳定节点
            </label>
          ) : null}
          {free ? <span className="muted">已筛除 {free} 个免费节点</span> : null}
        </div>
        <div className="row">
          {tests.active === true ? (
            <button type="button" onClick={() => void controller.run("cancel_node_tests")}>停止测速</button>
          ) : (
            <button
              type="button"
              className="primary"
              onClick={() => {
                setSort("latency");
                void controller.run("start_node_tests", { names: testAllNames(snapshot, source) });
              }}
            >
              全部测速
            </button>
          )}
          {stability.active === true ? (
            <button type="button" onClick={() => void controller.run("cancel_exit_stability")}>停止检测</button>
          ) : (
            <button type="button" onClick={() => void controller.run("start_exit_stability", { source })}>检测稳定 IP</button>
          )}
          <button type="button" onClick={() => controller.openModal({ kind: "node" })}>添加节点</button>
          <button type="button" onClick={() => controller.openModal({ kind: "import" })}>导入节点</button>
          <button type="button" onClick={() => controller.openModal({ kind: "group" })}>新建分组</button>
          {stability.active === true ? (
            <span className="muted">
              第 {String(stability.round ?? 0)}/{String(stability.rounds ?? 3)} 轮 · {String(stability.done ?? 0)}/{String(stability.total ?? 0)}
              {stability.stopping === true ? " · 正在停止" : ""}
            </span>
          ) : stabilityRan && stability.cancelled === true ? (
            <span className="muted">稳定 IP 检测已停止</span>
          ) : null}
          {tests.total ? (
            <span className="muted">
              测速 {String(tests.done ?? 0)}/{String(tests.total)}
              {tests.cancelled === true ? " · 已停止" : ""}
              {typeof tests.elapsed_ms === "number" && tests.elapsed_ms > 0 ? ` · ${(tests.elapsed_ms / 1000).toFixed(1)} 秒` : ""}
            </span>
          ) : null}
        </div>
        {text(tests.error) ? <div className="banner bad">{text(tests.error)}</div> : null}
        {text(stability.source) === source && text(stability.error) ? <div className="banner bad">{text(stability.error)}</div> : null}
      </Card>
      {groups.map((g) => {
        const okCount = g.nodes.filter((n) => nodeLatency(snapshot, n) !== null).length;
        const failed = g.nodes.filter((n) => nodeFailed(snapshot, n)).length;
        return (
          <Card
            key={g.key}
            title={g.title}
            actions={
              <>
                <span className="muted">测速结果：可用 {okCount} · 超时/失败 {failed}</span>
                <button type="button" disabled={g.nodes.length === 0} onClick={() => void controller.run("start_node_tests", { names: g.nodes.map((n) => text(n.name)) })}>测速本组</button>
                <button type="button" onClick={() => controller.openModal({ kind: "node", role: GROUP_ROLES.some(([r]) => r === g.key) ? g.key : "", group_id: g.custom ? g.key : "" })}>新建节点</button>
                {g.key === "entry" && !source && !selected ? (
                  <button
                    type="button"
                    disabled={g.nodes.every((n) => n.builtin === true)}
                    onClick={() => {
                      const names = g.nodes.filter((n) => n.builtin !== true).map((n) => text(n.name));
                      controller.ask({ title: "删除本组节点？", text: `将删除：${names.join("、")}。`, label: "删除", action: "delete_nodes", payload: { names } });
                    }}
                  >
                    删除本组节点
                  </button>
                ) : null}
                {g.key !== "entry" ? (
                  <button type="button" onClick={() => void controller.run("delete_resource_group", { id: g.key })}>删除分组显示，保留节点与链路</button>
                ) : null}
              </>
            }
          >
            <ul className="node-list">
              {g.nodes.map((n) => (
                <NodeRow key={text(n.name)} node={n} selected={selected === text(n.name)} onSelect={() => setSelected((v) => (v === text(n.name) ? "" : text(n.name)))} />
              ))}
            </ul>
          </Card>
        );
      })}
    </>
  );
}

function NodeMenu({ node, editable }: { node: Obj; editable: boolean }) {
  const controller = useController();
  const [open, setOpen] = useState(false);
  const { snapshot } = usePage();
  const groups = objects(snapshot.resource_groups);
  const group = text(node.group_id);
  const name = text(node.name);
  const copyable = ["http", "socks5", "ss"].includes(text(node.type)) && node.builtin !== true;
  return (
    <span className="menu">
      <button type="button" aria-label={`节点菜单 ${name}`} aria-expanded={open} onClick={() => setOpen((v) => !v)}>
        ⋯
      </button>
      {open ? (
        <span className="menu-items" role="menu">
          {editable ? (
            <button type="button" role="menuitem" onClick={() => (setOpen(false), controller.openModal({ kind: "node", name }))}>
              编辑
            </button>
          ) : null}
          {copyable ? (
            <button type="button" role="menuitem" onClick={() => (setOpen(false), controller.openModal({ kind: "node", name, copy: true }))}>
              复制为新节点…
            </button>
          ) : null}
          {GROUP_ROLES.map(([role, title]) => {
            const on = roles(node).includes(role);
            return (
              <button key={role} type="button" role="menuitem" onClick={() => (setOpen(false), void controller.run("set_node_role", { name, role, enabled: !on }))}>
                {on ? `取消${title}` : `设为${title}`}
              </button>
            );
          })}
          {groups.map((g) => {
            const id = text(g.id);
            return id === group ? null : (
              <button key={id} type="button" role="menuitem" onClick={() => (setOpen(false), void controller.run("set_node_group", { name, group_id: id }))}>
                加入分组「{text(g.name) || id}」
              </button>
            );
          })}
          {group ? (
            <button type="button" role="menuitem" onClick={() => (setOpen(false), void controller.run("set_node_group", { name, group_id: "" }))}>
              移出分组「{text(groups.find((g) => text(g.id) === group)?.name) || group}」
            </button>
          ) : null}
        </span>
      ) : null}
    </span>
  );
}

const VERDICTS: Record<string, string> = { pending: "检测中", stable: "IP 稳定", changed: "IP 已变化", incomplete: "采样不完整" };

function NodeRow({ node, selected, onSelect }: { node: Obj; selected: boolean; onSelect: () => void }) {
  const controller = useController();
  const { snapshot } = usePage();
  const name = text(node.name);
  const latency = nodeLatency(snapshot, node);
  const failed = nodeFailed(snapshot, node);
  // The stability job's record for this node: {ips, successes, status}.
  const stability = obj(snapshot.exit_stability);
  const verdict = text(obj(obj(stability.results)[name]).status);
  // Any local node can be deleted; only the types the node form knows can be edited.
  const deletable = !text(node.subscription) && node.builtin !== true;
  const editable = deletable && ["http", "socks5", "ss"].includes(text(node.type));
  return (
    <li className={selected ? "node-row selected" : "node-row"}>
      <button type="button" className="node-name link" aria-pressed={selected} onClick={onSelect}>
        {text(node.display_name) || name}
      </button>
      <span className="muted">{text(node.server)}</span>
      <button type="button" className="latency" onClick={() => void controller.run("start_node_tests", { names: [name] })}>
        {latency !== null ? `${latency} ms` : failed ? "超时" : "测速"}
      </button>
      {text(node.stable_ip) ? (
        <button type="button" className="tag" title="复制 IP" onClick={() => void navigator.clipboard?.writeText(text(node.stable_ip)).then(() => controller.showNotice("已复制 IP"), () => undefined)}>
          {text(node.stable_ip)}
        </button>
      ) : null}
      {verdict ? <span className={verdict === "changed" ? "tag bad" : "tag"}>{VERDICTS[verdict] ?? verdict}</span> : null}
      {deletable ? (
        <button type="button" onClick={() => controller.ask({ title: "删除节点？", text: `删除「${name}」。`, label: "删除", action: "delete_node", payload: { name } })}>删除</button>
      ) : null}
      {selected && node.excluded !== "changed" && verdict !== "changed" ? (
        text(node.stable_ip) ? (
          <button type="button" onClick={() => controller.openModal({ kind: "route", seed: name, expected: text(node.stable_ip) })}>用作出口</button>
        ) : (
          <button type="button" onClick={() => controller.openModal({ kind: "route", seed: name })}>创建链路</button>
        )
      ) : null}
      <NodeMenu node={node} editable={editable} />
    </li>
  );
}

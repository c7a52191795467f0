// The editors and dialogs the views open; one at a time, as the page's modal.
import type { Snapshot } from "../bridge";
import { InstallPrompt, commonReplyOf, type ActionName, type InstallPromptDocument, type TransferCountsDocument } from "../contract/actions";
import { validate } from "../contract/schema";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { pageBusy, type Modal, type RunValue } from "../controller";
import { charCount, copyName, defaultRoutePort, poolNodes, routePayload, routeRefusal, type Hop, type RouteDraft } from "../domain/forms";
import { usableNodes } from "../domain/nodes";
import { routesOf } from "../domain/routes";
import { obj, objects, text, type Obj } from "../domain/values";
import { useChecksModel, useController, usePage } from "../store";
import { clientName, direct } from "../views/common";
import { Dialog } from "./Dialog";

export const RESTART_NOTE = "链路运行中，保存后内核会重启，现有连接会中断。";

function Field(props: { label: string; children: ReactNode }) {
  return (
    <label className="form-field">
      <span>{props.label}</span>
      {props.children}
    </label>
  );
}

// The common editor state: the edited item plus the defaults, plus every field the user edits.
export function editorDefaults(snapshot: Snapshot, item: Obj | null, opened: { group_id?: string; role?: string }): Obj {
  const groups = objects(snapshot.resource_groups).map((g) => text(g.id));
  const roles = Array.isArray(item?.roles) ? item!.roles.map(String) : [];
  const firstRoute = routesOf(snapshot).find((r) => r.exit_only !== true);
  return {
    ...(item ?? {}),
    ...(item && text(item.name) ? { original: text(item.name) } : {}),
    group_id: item && groups.includes(text(item.group_id)) ? text(item.group_id) : (opened.group_id ?? ""),
    role: roles[0] ?? opened.role ?? "",
    type: text(item?.type) || "http",
    route: text(firstRoute?.name),
    process: "Claude.exe",
  };
}

function useBusyClose() {
  const controller = useController();
  const state = usePage();
  return { busy: pageBusy(state), close: () => !pageBusy(state) && controller.closeModal() };
}

const CIPHERS = [
  "chacha20-ietf-poly1305",
  "aes-128-gcm",
  "aes-256-gcm",
  "xchacha20-ietf-poly1305",
  "2022-blake3-aes-128-gcm",
  "2022-blake3-aes-256-gcm",
  "2022-blake3-chacha20-poly1305",
];

function NodeEditor({ modal }: { modal: Modal }) {
  const controller = useController();
  const { snapshot } = usePage();
  const { busy, close } = useBusyClose();
  const nodes = objects(snapshot.nodes);
  const source = nodes.find((n) => n.name === modal.name) ?? null;
  const copying = modal.copy === true && source !== null;
  const [form, setForm] = useState<Obj>(() => {
    if (copying) {
      const base = editorDefaults(snapshot, null, {});
      const { type, server, port, cipher, group_id, roles } = source!;
      const copied = Object.fromEntries(Object.entries({ type, server, port, cipher, group_id, roles }).filter(([, v]) => v !== undefined));
      // The copy keeps the source's role: the backend saves the role the form names.
      const role = text(roles?.[0]);
      return { ...base, ...copied, role, name: copyName(text(source!.name), nodes.map((n) => text(n.name))), copy_from: text(source!.name) };
    }
    return editorDefaults(snapshot, source, { group_id: text(modal.group_id), role: text(modal.role) });
  });
  const [test, setTest] = useState("");
  const [paste, setPaste] = useState<string | null>(null);
  const edit = (key: string, value: unknown) => {
    setForm((f) => ({ ...f, [key]: value }));
    if (test) setTest("配置已更改，请重新测试。");
  };
  const title = copying ? "复制节点" : source ? "编辑节点" : "添加节点";
  const type = text(form.type);
  const ciphers = text(form.cipher) && !CIPHERS.includes(text(form.cipher)) ? [...CIPHERS, text(form.cipher)] : CIPHERS;
  return (
    <Dialog
      title={title}
      onClose={close}
      closeDisabled={busy}
      actions={
        <>
          <button
            type="button"
            onClick={() =>
              void controller.run("test_node", form).then((r) => {
                if (r !== false) setTest(`${r.connection === "ok" ? "连接正常" : "连接失败"}${r.exit === "match" ? " · 出口符合预期" : r.exit === "mismatch" ? " · 出口与预期不符" : ""}`);
              })
            }
          >
            测试
          </button>
          <button type="button" className="primary" onClick={() => void controller.run("save_node", form, { closeOnSuccess: true })}>
            保存
          </button>
        </>
      }
    >
      <Field label="名称">
        <input value={text(form.name)} onChange={(e) => edit("name", e.target.value)} />
      </Field>
      <Field label="用途">
        <select value={text(form.role)} onChange={(e) => edit("role", e.target.value)}>
          <option value="">上游节点</option>
          <option value="exit">静态出口</option>
          <option value="front">前置代理</option>
        </select>
      </Field>
      <Field label="类型">
        <select value={type} onChange={(e) => (edit("type", e.target.value), e.target.value === "ss" && !form.cipher && edit("cipher", CIPHERS[0]))}>
          <option value="http">http</option>
          <option value="socks5">socks5</option>
          <option value="ss">ss</option>
        </select>
      </Field>
      <Field label="服务器">
        <input value={text(form.server)} onChange={(e) => edit("server", e.target.value)} />
      </Field>
      <Field label="端口">
        <input inputMode="numeric" value={String(form.port ?? "")} onChange={(e) => edit("port", e.target.value)} />
      </Field>
      {type === "ss" ? (
        <Field label="加密方式">
          <select value={text(form.cipher)} onChange={(e) => edit("cipher", e.target.value)}>
            {ciphers.map((c) => (
              <option key={c} value={c}>{c}</option>
            ))}
          </select>
        </Field>
      ) : (
        <Field label="用户名">
          <input value={text(form.username)} onChange={(e) => edit("username", e.target.value)} />
        </Field>
      )}
      <Field label="密码">
        <input type="password" value={text(form.password)} onChange={(e) => edit("password", e.target.value)} />
      </Field>
      <Field label="预期公网 IP">
        <input value={text(form.expected)} onChange={(e) => edit("expected", e.target.value)} />
      </Field>
      <Field label="分组">
        <select
          value={text(form.group_id)}
          onChange={(e) => {
            const group = objects(snapshot.resource_groups).find((g) => text(g.id) === e.target.value);
            edit("group_id", e.target.value);
            // A group decides the role; its "entry" role is the plain upstream role.
            if (group) edit("role", text(group.role) === "entry" ? "" : text(group.role));
          }}
        >
          <option value="">默认分组</option>
          {objects(snapshot.resource_groups).map((g) => (
            <option key={text(g.id)} value={text(g.id)}>{text(g.name) || text(g.id)}</option>
          ))}
        </select>
      </Field>
      {text(form.role) === "exit" ? (
        <Field label="测试经由">
          <select value={text(form.test_via)} onChange={(e) => edit("test_via", e.target.value)}>
            <option value="">直接测试</option>
            {nodes
              .filter((n) => n.name !== form.name && !(Array.isArray(n.roles) && n.roles.length))
              .map((n) => (
                <option key={text(n.name)} value={text(n.name)}>{text(n.display_name) || text(n.name)}</option>
              ))}
          </select>
        </Field>
      ) : null}
      {source && !copying ? (
        <label className="field">
          <input type="checkbox" checked={form.clear_auth === true} onChange={(e) => edit("clear_auth", e.target.checked)} />
          清除原账号和密码
        </label>
      ) : null}
      {test ? <p className="muted">{test}</p> : null}
      {!source ? (
        paste === null ? (
          <button type="button" className="link" onClick={() => setPaste("")}>粘贴链接或 YAML</button>
        ) : (
          <div>
            <Field label="链接或 YAML">
              <textarea rows={5} value={paste} onChange={(e) => setPaste(e.target.value)} />
            </Field>
            <button
              type="button"
              disabled={!paste.trim()}
              onClick={() => void controller.run("import_yaml", { text: paste, target: { group_id: text(form.group_id), role: text(form.role) } }, { closeOnSuccess: true })}
            >
              导入
            </button>
          </div>
        )
      ) : null}
    </Dialog>
  );
}

function poolOptions(snapshot: Snapshot): Array<[string, string]> {
  return [
    ["role:exit", "分组 · 静态出口"],
    ["role:front", "分组 · 前置网络"],
    ...objects(snapshot.resource_groups).map((g): [string, string] => [text(g.id), `分组 · ${text(g.name) || text(g.id)}`]),
  ];
}

function hopValue(h: Hop): string {
  return h.pool ? `pool:${h.pool}` : h.node ? `node:${h.node}` : "";
}

function parseHop(value: string): Hop {
  if (value.startsWith("pool:")) return { node: "", pool: value.slice(5) };
  if (value.startsWith("node:")) return { node: value.slice(5), pool: "" };
  return { node: "", pool: "" };
}

function RouteEditor({ modal }: { modal: Modal }) {
  const controller = useController();
  const checks = useChecksModel();
  const state = usePage();
  const { snapshot } = state;
  const { busy, close } = useBusyClose();
  const editing = routesOf(snapshot).find((r) => r.name === modal.name) ?? null;
  const [draft, setDraft] = useState<RouteDraft>(() => {
    if (editing) {
      const chain = Array.isArray(editing.chain) && editing.chain.length ? editing.chain.map(String) : [text(editing.front), text(editing.entry), text(editing.exit)].filter(Boolean);
      const pools = Array.isArray(editing.pools) ? editing.pools.map(String) : [];
      return {
        name: text(editing.name),
        port: String(editing.port ?? ""),
        expected: text(editing.expected),
        exit_only: editing.exit_only === true,
        hops: chain.map((node, i) => (pools[i] ? { node: "", pool: pools[i] } : { node, pool: "" })),
      };
    }
    const seed = text(modal.seed);
    return { name: "", port: String(defaultRoutePort(snapshot)), expected: text(modal.expected), exit_only: false, hops: seed ? [{ node: seed, pool: "" }] : [] };
  });
  const [test, setTest] = useState("");
  const change = (patch: Partial<RouteDraft>) => {
    setDraft((d) => ({ ...d, ...patch }));
    // The test measured the chain and its expected exit; a new name or port leaves it valid.
    if (test && (patch.hops !== undefined || patch.expected !== undefined)) setTest("链路已修改，请重新测试。");
  };
  // Three slots (front, middle, exit); a seeded single node goes to the exit slot.
  const slots: Hop[] = draft.hops.length > 3 ? draft.hops : draft.hops.length === 1 ? [{ node: "", pool: "" }, { node: "", pool: "" }, draft.hops[0]] : [...draft.hops, ...Array(3 - draft.hops.length).fill({ node: "", pool: "" })];
  const setSlot = (i: number, hop: Hop) => change({ hops: slots.map((h, j) => (j === i ? hop : h)) });
  const nodes = usableNodes(snapshot);
  const pools = poolOptions(snapshot);
  const tests = obj(obj(snapshot.node_tests).results);
  const hopTest = (h: Hop) => {
    const name = h.node || text(poolNodes(snapshot, h.pool)[0]?.name);
    const r = obj(tests[name]);
    if (r.connection === "ok") return typeof r.latency === "number" ? `可用 ${r.latency} ms` : "可用 · 延迟未取得";
    if (r.connection !== undefined) return text(r.detail).includes("超时") ? "本次测速超时" : "本次测速失败";
    return "未测速";
  };
  const save = () => {
    const refusal = routeRefusal(snapshot, draft);
    if (refusal) return controller.showNotice(refusal);
    const client = modal.recheckClient;
    void controller.run("save_route", routePayload(snapshot, draft, text(editing?.name)), { closeOnSuccess: true }).then((v) => {
      // Opened from a client launch check: the saved route is checked again, as the button says.
      if (v !== false && commonReplyOf(v).cancelled !== true && typeof client === "string") void checks.launchClient(client, draft.name.trim() || text(modal.name));
    });
  };
  const labels = ["前置", "中间", "出口"];
  return (
    <Dialog
      title={editing ? "编辑链路" : "新建链路"}
      onClose={close}
      closeDisabled={busy}
      actions={
        <>
          <button
            type="button"
            onClick={() => {
              const p = routePayload(snapshot, draft, "");
              void controller.run("test_chain", { chain: p.chain, expected: p.expected }).then((v) => v !== false && setTest(v.detail || "测试完成"));
            }}
          >
            测试
          </button>
          <button type="button" className="primary" onClick={save}>
            {typeof modal.recheckClient === "string" ? "保存并重新检测启动条件" : "保存链路"}
          </button>
        </>
      }
    >
      <Field label="名称">
        <input value={draft.name} onChange={(e) => change({ name: e.target.value })} />
      </Field>
      <Field label="端口">
        <input inputMode="numeric" value={draft.port} onChange={(e) => change({ port: e.target.value })} />
      </Field>
      {slots.map((hop, i) => (
        <Field key={i} label={slots.length === 3 ? labels[i] : `第 ${i + 1} 跳`}>
          <select value={hopValue(hop)} onChange={(e) => setSlot(i, parseHop(e.target.value))}>
            <option value="">（不使用）</option>
            {nodes.map((n) => (
              <option key={text(n.name)} value={`node:${text(n.name)}`}>{text(n.display_name) || text(n.name)}</option>
            ))}
            {pools.map(([id, label]) => (
              <option key={id} value={`pool:${id}`}>{label}</option>
            ))}
          </select>
          {hop.node || hop.pool ? <span className="muted">{hopTest(hop)}</span> : null}
        </Field>
      ))}
      <button type="button" className="link" onClick={() => change({ hops: [...slots, { node: "", pool: "" }] })}>
        添加一跳
      </button>
      <Field label="预期公网 IP">
        <input value={draft.expected} onChange={(e) => change({ expected: e.target.value })} />
      </Field>
      <label className="field">
        <input type="checkbox" checked={draft.exit_only} onChange={(e) => change({ exit_only: e.target.checked })} />
        全部走出口
      </label>
      {snapshot.running === true ? <p className="muted">{RESTART_NOTE}</p> : null}
      {test ? <p className="muted">{test}</p> : null}
    </Dialog>
  );
}

// After an import in first-route mode: close when routes exist, else offer the route editor.
function useFirstRoute(modal: Modal) {
  const controller = useController();
  return async (value: RunValue<"import_yaml"> | RunValue<"subscribe"> | false) => {
    if (value === false || (typeof value === "object" && "cancelled" in value)) return;
    if (modal.first !== true) return controller.closeModal();
    await controller.forcePoll();
    const snapshot = controller.getState().snapshot;
    if (routesOf(snapshot).length) return controller.closeModal();
    const nodes = objects(snapshot.nodes).filter((n) => !n.excluded);
    // The dialog stays open beside the banner, so that another address can be tried.
    if (!nodes.length) return controller.showError("没有可用节点，请检查导入内容。");
    const first = typeof value === "object" && "first_node" in value ? value.first_node : "";
    const seed = nodes.some((n) => n.name === first) ? first : text(nodes[0].name);
    controller.openModal({ kind: "route", seed });
  };
}

function SubscriptionDialog({ modal }: { modal: Modal }) {
  const controller = useController();
  const { snapshot } = usePage();
  const { busy, close } = useBusyClose();
  const existing = objects(snapshot.subscriptions).find((s) => s.id === modal.id) ?? null;
  const [name, setName] = useState(text(existing?.name));
  const [url, setUrl] = useState("");
  // The edit form starts from the stored address, unless the user has typed one meanwhile.
  const typed = useRef(false);
  const existingId = existing ? text(existing.id) : "";
  useEffect(() => {
    if (!existingId) return;
    void direct("subscription_detail", { id: existingId }).then((r) => {
      if (r.ok && !typed.current) setUrl(r.value.url ?? "");
    });
  }, [existingId]);
  const after = useFirstRoute(modal);
  const save = () => {
    const payload = existing ? { id: existing.id, name, url } : { name, url };
    void controller.run(existing ? "edit_subscription" : "subscribe", payload).then(after);
  };
  return (
    <Dialog
      title={existing ? "编辑订阅" : "添加代理订阅"}
      onClose={close}
      closeDisabled={busy}
      actions={<button type="button" className="primary" disabled={!url.trim() && !existing} onClick={save}>{existing ? "保存" : "下载并导入"}</button>}
    >
      <Field label="名称">
        <input value={name} onChange={(e) => setName(e.target.value)} placeholder="可选" />
      </Field>
      <Field label="订阅地址">
        <input type={existing ? "text" : "password"} value={url} onChange={(e) => ((typed.current = true), setUrl(e.target.value))} />
      </Field>
    </Dialog>
  );
}

function ImportDialog({ modal }: { modal: Modal }) {
  const controller = useController();
  const { busy, close } = useBusyClose();
  const [form, setForm] = useState<Obj>({});
  const after = useFirstRoute(modal);
  return (
    <Dialog
      title="导入配置"
      onClose={close}
      closeDisabled={busy}
      actions={
        <>
          <button type="button" onClick={() => void controller.run("import_yaml", {}).then(after)}>选择文件</button>
          <button type="button" className="primary" disabled={!text(form.text).trim()} onClick={() => void controller.run("import_yaml", form).then(after)}>导入</button>
        </>
      }
    >
      <Field label="YAML 或分享链接">
        <textarea rows={8} value={text(form.text)} onChange={(e) => setForm({ ...form, text: e.target.value })} />
      </Field>
    </Dialog>
  );
}

function TransferExport() {
  const controller = useController();
  const { busy, close } = useBusyClose();
  const [passphrase, setPassphrase] = useState("");
  const [confirmation, setConfirmation] = useState("");
  const mismatch = confirmation !== "" && confirmation !== passphrase;
  const ok = charCount(passphrase) >= 8 && passphrase === confirmation;
  return (
    <Dialog
      title="导出完整配置"
      onClose={close}
      closeDisabled={busy}
      actions={
        <button type="button" className="primary" disabled={!ok} onClick={() => void controller.run("export_settings_transfer", { passphrase, confirmation }, { closeOnSuccess: true })}>
          选择保存位置
        </button>
      }
    >
      <p className="muted">文件包含全部节点账号、密码和订阅地址；拿到文件和密码的人都能读取它们。</p>
      <Field label="密码">
        <input type="password" value={passphrase} onChange={(e) => setPassphrase(e.target.value)} />
      </Field>
      <Field label="确认密码">
        <input type="password" value={confirmation} onChange={(e) => setConfirmation(e.target.value)} />
      </Field>
      {mismatch ? <p className="dialog-error">两次输入的密码不一致。</p> : null}
    </Dialog>
  );
}

// Opened after the file was picked. Whenever it goes away without "确认替换" (its close control,
// a page change, its error fallback), the cancel step is sent, so the application drops the
// decrypted configuration it holds for the preview.
function TransferImport({ modal }: { modal: Modal }) {
  const controller = useController();
  const { snapshot } = usePage();
  const { busy } = useBusyClose();
  const token = text(modal.token);
  const [passphrase, setPassphrase] = useState("");
  const [summary, setSummary] = useState<TransferCountsDocument | null>(null);
  const applied = useRef(false);
  const cancelled = useRef(false);
  const cancel = () => {
    if (applied.current || cancelled.current) return Promise.resolve();
    cancelled.current = true;
    return direct("import_settings_transfer", { step: "cancel", token }).then(() => undefined);
  };
  useEffect(() => () => void cancel(), []);
  const close = () => {
    if (busy) return;
    void cancel().then(() => controller.closeModal());
  };
  const counts: Array<[keyof TransferCountsDocument, string]> = [
    ["routes", "链路"],
    ["nodes", "节点"],
    ["subscriptions", "订阅"],
    ["profiles", "网络方案"],
    ["cloud_devices", "云端设备"],
  ];
  return (
    <Dialog
      title="导入完整配置"
      onClose={close}
      closeDisabled={busy}
      actions={
        summary ? (
          <button
            type="button"
            className="primary"
            onClick={() => {
              applied.current = true;
              void controller.run("import_settings_transfer", { step: "apply", token, confirmed: true }, { closeOnSuccess: true }).then((v) => {
                if (v === false) applied.current = false;
              });
            }}
          >
            确认替换
          </button>
        ) : (
          <button
            type="button"
            className="primary"
            disabled={!passphrase}
            onClick={() => void controller.run("import_settings_transfer", { step: "preview", token, passphrase }).then((v) => typeof v === "object" && "routes" in v && setSummary(v))}
          >
            下一步
          </button>
        )
      }
    >
      {summary ? (
        <>
          <ul className="plain-list">
            {counts.map(([key, label]) => (
              <li key={key}>
                {label} {summary[key]}
              </li>
            ))}
          </ul>
          <p>导入将替换当前全部配置。替换前会自动备份。</p>
          {snapshot.running === true ? <p className="muted">链路运行中，应用配置可能中断现有连接。</p> : null}
        </>
      ) : (
        <Field label="密码">
          <input type="password" value={passphrase} onChange={(e) => setPassphrase(e.target.value)} />
        </Field>
      )}
    </Dialog>
  );
}

function TemplateExport({ modal }: { modal: Modal }) {
  const { busy, close } = useBusyClose();
  // The other proxy program's routing can be copied only while its controller answers.
  const proxy = modal.proxy === true;
  const [source, setSource] = useState("tarvel");
  const [secrets, setSecrets] = useState(false);
  const [result, setResult] = useState("");
  return (
    <Dialog
      title="导出网络模板"
      onClose={close}
      closeDisabled={busy}
      actions={
        <button
          type="button"
          className="primary"
          onClick={() =>
            void direct("export_template", { source, include_secrets: secrets }).then((r) => {
              if (!r.ok) return setResult(r.error || "导出失败");
              setResult(r.value ? r.value.detail || "已导出" : "已取消导出");
            })
          }
        >
          导出
        </button>
      }
    >
      <Field label="来源">
        <select value={source} onChange={(e) => setSource(e.target.value)}>
          <option value="tarvel">Tarvel 的链路、节点、分流规则和应用绑定</option>
          {proxy ? <option value="proxy">代理软件当前的分流</option> : null}
        </select>
      </Field>
      <label className="field">
        <input type="checkbox" checked={secrets} onChange={(e) => setSecrets(e.target.checked)} />
        包含节点账号密码
      </label>
      {result ? <p role="status">{result}</p> : null}
    </Dialog>
  );
}

function installPrompt(value: unknown): value is InstallPromptDocument {
  return validate(InstallPrompt, value).length === 0;
}

// A cloud check or sync that needs Mihomo on the server first: ask, then send it again with the target.
export function askInstall(controller: ReturnType<typeof useController>, action: ActionName, payload: Obj, value: unknown, label: string, after?: (value: unknown) => void): void {
  if (!installPrompt(value)) return;
  const v = value;
  // The prompt's members are top-level; `install_target` is the digest to send back as it is.
  controller.ask({
    title: "安装 Mihomo？",
    text: `将安装 Mihomo ${v.version} 到 ${v.destination}（${v.path}）。`,
    label,
    action,
    payload: { ...payload, install_target: v.install_target },
    after,
  });
}

function CloudDialog({ modal }: { modal: Modal }) {
  const controller = useController();
  const { snapshot } = usePage();
  const { busy, close } = useBusyClose();
  const existing = objects(snapshot.cloud_devices).find((d) => d.id === modal.id) ?? null;
  const [form, setForm] = useState<Obj>(() => ({
    id: existing?.id ?? "",
    name: text(existing?.name),
    host: text(existing?.host),
    port: existing?.port ?? 22,
    user: text(existing?.user),
    proxy_port: existing?.proxy_port ?? 7900,
    key_file: text(existing?.key_file),
    node: text(existing?.node) || text(objects(snapshot.nodes)[0]?.name),
  }));
  const edit = (key: string, value: unknown) => setForm((f) => ({ ...f, [key]: value }));
  // The connection a check succeeded on; the form is ready while it is unchanged.
  const [checked, setChecked] = useState("");
  const connection = JSON.stringify([form.host, form.user, String(form.port), form.key_file]);
  const check = async () => {
    const sent = connection;
    // The mark belongs to the last check: a later one of the same values that fails clears it.
    setChecked("");
    const value = await controller.run("check_cloud", form);
    const ready = (reply: unknown) => {
      if (reply !== false && !installPrompt(reply)) setChecked(sent);
    };
    ready(value);
    askInstall(controller, "check_cloud", form, value, "安装并检测", ready);
  };
  return (
    <Dialog
      title={existing ? "编辑云端设备" : "添加云端设备"}
      onClose={close}
      closeDisabled={busy}
      actions={
        <>
          <button type="button" onClick={() => void check()}>检测</button>
          <button
            type="button"
            className="primary"
            disabled={!objects(snapshot.nodes).some((n) => n.name === form.node)}
            onClick={() => void controller.run("save_cloud", form, { closeOnSuccess: true })}
          >
            保存
          </button>
        </>
      }
    >
      <Field label="名称">
        <input value={text(form.name)} onChange={(e) => edit("name", e.target.value)} />
      </Field>
      <Field label="主机">
        <input value={text(form.host)} onChange={(e) => edit("host", e.target.value)} />
      </Field>
      <Field label="端口">
        <input inputMode="numeric" value={String(form.port)} onChange={(e) => edit("port", Number(e.target.value) || e.target.value)} />
      </Field>
      <Field label="用户">
        <input value={text(form.user)} onChange={(e) => edit("user", e.target.value)} />
      </Field>
      <Field label="代理端口">
        <input inputMode="numeric" value={String(form.proxy_port)} onChange={(e) => edit("proxy_port", Number(e.target.value) || e.target.value)} />
      </Field>
      <Field label="密钥文件">
        <input value={text(form.key_file)} onChange={(e) => edit("key_file", e.target.value)} />
        <button type="button" onClick={() => void controller.run("pick_ssh_key").then((v) => v !== false && v.path && edit("key_file", v.path))}>选择</button>
      </Field>
      <Field label="共享节点">
        <select value={text(form.node)} onChange={(e) => edit("node", e.target.value)}>
          {objects(snapshot.nodes).map((n) => (
            <option key={text(n.name)} value={text(n.name)}>{text(n.display_name) || text(n.name)}</option>
          ))}
        </select>
      </Field>
      {checked && checked === connection ? <p role="status" className="tone-ok">服务器已就绪，可以保存并同步。</p> : null}
    </Dialog>
  );
}

function SimpleDialog({ title, action, fields, extra }: { title: string; action: ActionName; fields: Array<[string, string]>; extra?: Obj }) {
  const controller = useController();
  const { busy, close } = useBusyClose();
  const [form, setForm] = useState<Obj>({ ...(extra ?? {}) });
  // Every field is required.
  const complete = fields.every(([key]) => text(form[key]).trim() !== "");
  return (
    <Dialog title={title} onClose={close} closeDisabled={busy} actions={<button type="button" className="primary" disabled={!complete} onClick={() => void controller.run(action, form, { closeOnSuccess: true })}>保存</button>}>
      {fields.map(([key, label]) => (
        <Field key={key} label={label}>
          <input value={text(form[key])} onChange={(e) => setForm({ ...form, [key]: e.target.value })} />
        </Field>
      ))}
    </Dialog>
  );
}

function ClientDownload({ modal }: { modal: Modal }) {
  const controller = useController();
  const { busy, close } = useBusyClose();
  const client = text(modal.client);
  const cli = modal.cli === true;
  const [progress, setProgress] = useState("");
  const [result, setResult] = useState("");
  const [cancelError, setCancelError] = useState("");
  const start = () =>
    void controller
      .run("download_client", { client, mode: cli ? "cli" : "desktop" }, {
        onProgress: ({ download: { received, total } }) => {
          setProgress(total ? `${Math.floor((received / total) * 100)}%` : `${received} 字节`);
        },
      })
      .then((v) => {
        const path = v && "path" in v ? v.path : "";
        // The CLI launch mode starts the downloaded command line from Tarvel's own folder.
        if (path) setResult(`已下载到 ${path}。${cli ? "现在可以从 Tarvel 启动 CLI。" : ""}`);
      });
  return (
    <Dialog
      title={`下载 ${clientName(client)}`}
      onClose={close}
      closeDisabled={busy}
      actions={
        <>
          <button type="button" onClick={() => void direct("cancel_client_download").then((r) => setCancelError(r.ok ? "" : "取消请求失败，请重试。"))}>取消下载</button>
          <button type="button" className="primary" onClick={start}>{cli ? "下载 CLI" : "下载安装包"}</button>
        </>
      }
    >
      {progress ? <p>{progress}</p> : null}
      {result ? <p role="status">{result}</p> : null}
      {cancelError ? <p className="dialog-error">{cancelError}</p> : null}
    </Dialog>
  );
}

function DiagnosticsDialog() {
  const controller = useController();
  const { busy, close } = useBusyClose();
  const [note, setNote] = useState("");
  const [code, setCode] = useState("");
  return (
    <Dialog
      title="发送诊断包给支持"
      onClose={close}
      closeDisabled={busy}
      actions={
        <>
          <button type="button" onClick={() => void controller.run("export")}>导出诊断包</button>
          <button type="button" className="primary" onClick={() => void controller.run("send_diagnostics", { note }).then((v) => v !== false && setCode(v.reference_code))}>
            发送
          </button>
        </>
      }
    >
      <p className="muted">诊断包包含：最近的日志（已隐藏敏感信息，每份最多 200 行）、运行环境、隐藏敏感信息后的配置摘要。</p>
      <Field label="说明">
        <textarea rows={4} maxLength={500} value={note} onChange={(e) => setNote([...e.target.value].slice(0, 500).join(""))} />
      </Field>
      {code ? <p role="status">已发送，编号 {code}</p> : null}
    </Dialog>
  );
}

const PROCESSES = ["Claude.exe", "chrome.exe", "msedge.exe", "firefox.exe", "Cursor.exe", "Code.exe", "ChatGPT.exe"];

function BindingDialog() {
  const controller = useController();
  const { snapshot } = usePage();
  const { busy, close } = useBusyClose();
  const routes = routesOf(snapshot).filter((r) => r.exit_only !== true);
  const [form, setForm] = useState<Obj>(() => editorDefaults(snapshot, null, {}));
  const edit = (key: string, value: unknown) => setForm((f) => ({ ...f, [key]: value }));
  return (
    <Dialog title="绑定应用" onClose={close} closeDisabled={busy} actions={<button type="button" className="primary" onClick={() => void controller.run("save_binding", form, { closeOnSuccess: true })}>保存</button>}>
      <Field label="名称">
        <input value={text(form.name)} onChange={(e) => edit("name", e.target.value)} />
      </Field>
      <Field label="程序">
        <input list="binding-processes" value={text(form.process)} onChange={(e) => edit("process", e.target.value)} />
        <button type="button" onClick={() => void controller.run("pick_binding_program").then((v) => v !== false && v.path && edit("process", v.path))}>选择程序</button>
      </Field>
      <datalist id="binding-processes">
        {PROCESSES.map((p) => (
          <option key={p} value={p} />
        ))}
      </datalist>
      <Field label="链路">
        <select value={text(form.route)} onChange={(e) => edit("route", e.target.value)}>
          {routes.map((r) => (
            <option key={text(r.name)} value={text(r.name)}>{text(r.name)}</option>
          ))}
        </select>
      </Field>
      {snapshot.running === true ? <p className="muted">{RESTART_NOTE}</p> : null}
    </Dialog>
  );
}

function GroupDialog() {
  const controller = useController();
  const { busy, close } = useBusyClose();
  const [name, setName] = useState("");
  const [role, setRole] = useState("entry");
  return (
    <Dialog title="新建分组" onClose={close} closeDisabled={busy} actions={<button type="button" className="primary" disabled={!name.trim()} onClick={() => void controller.run("save_resource_group", { name: name.trim(), role }, { closeOnSuccess: true })}>保存</button>}>
      <Field label="名称">
        <input value={name} onChange={(e) => setName(e.target.value)} />
      </Field>
      <Field label="用途">
        <select value={role} onChange={(e) => setRole(e.target.value)}>
          <option value="entry">上游节点</option>
          <option value="front">前置网络</option>
          <option value="exit">静态出口</option>
        </select>
      </Field>
    </Dialog>
  );
}

export function dialogFor(modal: Modal): ReactNode {
  switch (modal.kind) {
    case "node":
      return <NodeEditor modal={modal} />;
    case "route":
      return <RouteEditor modal={modal} />;
    case "subscription":
      return <SubscriptionDialog modal={modal} />;
    case "import":
      return <ImportDialog modal={modal} />;
    case "transfer-export":
      return <TransferExport />;
    case "transfer-import":
      return <TransferImport modal={modal} />;
    case "template-export":
      return <TemplateExport modal={modal} />;
    case "cloud":
      return <CloudDialog modal={modal} />;
    case "binding":
      return <BindingDialog />;
    case "client-download":
      return <ClientDownload modal={modal} />;
    case "diagnostics":
      return <DiagnosticsDialog />;
    case "profile":
      return <SimpleDialog title="保存网络方案" action="save_profile" fields={[["name", "名称"]]} />;
    case "group":
      return <GroupDialog />;
    default:
      return null;
  }
}

// How the topology and the overview word the machine's network trace.
import type { MeasuredDocument, ProxyOwnerDocument } from "../contract/actions";

// Who listens on the proxy the machine uses: a Tarvel route, or another program.
export function ownerText(owner: ProxyOwnerDocument | undefined): string {
  if (!owner) return "";
  if (owner.tarvel) return `Tarvel · ${owner.route ?? ""}`;
  if (owner.missing === true) return "未发现监听程序";
  const name = owner.client || owner.process || "";
  return name ? `${name}${typeof owner.pid === "number" ? `（PID ${owner.pid}）` : ""}` : "";
}

// The other program's configuration as its file says: the routing mode and how many rules and
// proxy groups it holds.
export function ownerConfigText(owner: ProxyOwnerDocument | undefined): string {
  const config = owner?.config;
  if (!config) return "";
  return [config.mode ? `分流模式 ${config.mode}` : "", `${config.rules} 条规则`, `${config.groups} 个代理组`].filter(Boolean).join(" · ");
}

// One public-IP measurement of the trace: the address and where it is, or why there is none.
export function measuredText(m: MeasuredDocument | undefined): string {
  if (m?.ok === true && m.ip) return [m.ip, m.location || m.loc].filter(Boolean).join(" · ");
  return m?.reason || m?.error || "未取得";
}

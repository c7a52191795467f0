// How the topology and the overview word the machine's network trace.
import { obj, text, type Obj } from "./values";

// Who listens on the proxy the machine uses: a Tarvel route, or another program.
export function ownerText(owner: Obj): string {
  if (owner.tarvel === true) return `Tarvel · ${text(owner.route)}`;
  if (owner.missing === true) return "未发现监听程序";
  const name = text(owner.client) || text(owner.process);
  return name ? `${name}${typeof owner.pid === "number" ? `（PID ${owner.pid}）` : ""}` : "";
}

// One public-IP measurement of the trace: the address and where it is, or why there is none.
export function measuredText(m: unknown): string {
  const v = obj(m);
  if (v.ok === true && text(v.ip)) return [text(v.ip), text(v.location) || text(v.loc)].filter(Boolean).join(" · ");
  return text(v.reason) || text(v.error) || "未取得";
}

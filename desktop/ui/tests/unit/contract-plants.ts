// Type check only (ui_typecheck, never run): the page's calls are typed by the action's name, so
// an action without a declared reply, or a member its reply does not declare, fails to compile.
import type { PageController } from "../../src/controller";
import { direct } from "../../src/views/common";

export async function plantedCalls(controller: PageController): Promise<unknown[]> {
  const ports = await controller.run("ports", { port: "" });
  const probe = await direct("route_probe", { domains: ["claude.ai"], direct_ip: "", proxy_ip: "" });
  const details = await direct("route_exit_details", { addresses: {} });
  return [
    // @ts-expect-error an exit's details name its country by `country_code`; `country` is not declared
    details.ok && details.value["美国线路"]?.country,
    // @ts-expect-error no action "port_owners": the page cannot call what the contract does not declare
    await controller.run("port_owners", {}),
    // @ts-expect-error the port check's listeners are under `listeners`; `owners` is not declared
    ports !== false && ports.owners,
    // @ts-expect-error a route probe result names its host, not a `domain`
    probe.ok && probe.value.results[0].domain,
    // @ts-expect-error the route probe's payload takes the domains as a list
    await direct("route_probe", { domains: "claude.ai", direct_ip: "", proxy_ip: "" }),
    // @ts-expect-error the download's progress counts bytes; it sends no `percent`
    await controller.run("download_client", {}, { onProgress: (u) => u.download.percent }),
    // @ts-expect-error the client check's steps so far are its `checks`, not `items`
    await controller.run("check_launch_client", {}, { onProgress: (u) => "client" in u && u.items }),
  ];
}

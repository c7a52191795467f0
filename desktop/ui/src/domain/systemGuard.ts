// The system guard as the snapshot's guard status report gives it: the service's own state, or
// only the reason when the service does not run or could not be asked.
import type { Snapshot } from "../bridge";

type Report = NonNullable<Snapshot["system_guard"]>;
type ServiceState = Exclude<Report, { unavailable: true }>;

export function systemGuard(snapshot: Snapshot): Partial<ServiceState> {
  const report = snapshot.system_guard;
  if (!report) return {};
  return "unavailable" in report ? { error: report.error, service_action: report.service_action } : report;
}

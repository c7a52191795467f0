// The DNS and WebRTC repairs a browser report offers, shared by the checks page and the exit
// monitor: one confirmation for the chosen ones, then each in turn, then the browser again.
import { useState } from "react";
import { applyOffers, offersTitle, protectionOffers, type Offer } from "../domain/protection";
import type { BrowserReportDocument } from "../contract/backend";
import { webrtcWords } from "../domain/webrtcWords";
import { useChecksModel, useController, usePage } from "../store";

export function useRepairs(report: BrowserReportDocument | null, route: string): { offers: Offer[]; notes: string[]; repair: (chosen: Offer[]) => void } {
  const controller = useController();
  const model = useChecksModel();
  const { snapshot } = usePage();
  const [notes, setNotes] = useState<string[]>([]);
  const offers = protectionOffers(report, snapshot);
  const repair = (chosen: Offer[]) =>
    controller.ask({
      title: offersTitle(chosen),
      text: webrtcWords(controller.platform()).repairText,
      label: "确认修复",
      action: chosen[0].action,
      perform: async () => {
        const outcome = await applyOffers(chosen, (action, onError) => controller.run(action, {}, { onError }));
        setNotes(outcome.notes);
        if (outcome.succeeded > 0) await model.start("browser", route);
      },
    });
  return { offers, notes, repair };
}

import { useEffect, useRef } from "react";
import { pageVisible } from "./controller";
import { usePage } from "./store";

// Runs `read` at once and then every `ms` while the page is visible and `enabled`; a read still
// in flight is never doubled. Changing `key` restarts the schedule with a read at once.
export function useVisiblePoll(read: () => Promise<unknown>, ms: number, enabled: boolean, key: string): void {
  const state = usePage();
  const visible = pageVisible(state);
  const readRef = useRef(read);
  readRef.current = read;
  useEffect(() => {
    if (!enabled || !visible) return;
    let inflight = false;
    let stopped = false;
    const tick = () => {
      if (inflight || stopped) return;
      inflight = true;
      readRef.current().finally(() => {
        inflight = false;
      });
    };
    tick();
    const timer = setInterval(tick, ms);
    return () => {
      stopped = true;
      clearInterval(timer);
    };
  }, [enabled, visible, ms, key]);
}

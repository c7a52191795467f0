import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Bridge } from "../../src/bridge";
import { BUILD_ID } from "../../src/build";
import { Footer } from "../../src/components/Frame";
import { PageController } from "../../src/controller";
import { ControllerContext } from "../../src/store";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let host: HTMLElement;
let controller: PageController | null = null;
beforeEach(() => {
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  controller?.dispose();
  controller = null;
  host.remove();
});

describe("the footer", () => {
  // The platform word is the one the shell's bridge names; the version piece stays apart
  // from it, which the application's mounted-page record relies on.
  it.each([
    ["Linux", "0.15.45", "Tarvel 0.15.45 · Linux"],
    ["Windows", "0.15.45", "Tarvel 0.15.45 · Windows"],
    [undefined, "0.15.45", "Tarvel 0.15.45 · Windows"],
    ["Linux", "", "Tarvel 预览版 · Linux"],
  ])("on a %s bridge with version %j reads %j", async (platform, version, footer) => {
    const bridge: Bridge = {
      call: vi.fn(async () => ({ ok: true as const, value: null })),
      snapshot: vi.fn(async () => ({ ui_build: BUILD_ID, version, config_revision: 1 })),
      ...(platform === undefined ? {} : { platform }),
    };
    controller = new PageController({ bridge: () => bridge, storage: localStorage, window, document });
    controller.start();
    await act(async () => {
      root.render(
        <ControllerContext.Provider value={controller}>
          <Footer />
        </ControllerContext.Provider>,
      );
      await new Promise((r) => setTimeout(r, 0));
    });
    await vi.waitFor(() => expect(host.querySelector(".foot-version")?.textContent).toBe(footer));
  });
});

import "./startMark";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { BUILD_ID } from "./build";
import { PageController } from "./controller";
import { logFailure } from "./failures";
import { ChecksModel } from "./checks";
import { ChecksContext, ControllerContext } from "./store";
import "./styles.css";

window.__tarvelBuild = BUILD_ID;

function pageStorage(): Storage | undefined {
  try {
    return window.localStorage;
  } catch {
    return undefined;
  }
}

window.addEventListener("unhandledrejection", (e) => logFailure("unhandledrejection", e.reason));

const controller = new PageController({ bridge: () => window.tarvel, storage: pageStorage(), window, document });

const checks = new ChecksModel(controller);

const root = createRoot(document.getElementById("root")!, {
  onCaughtError: (error, info) => logFailure("caught", error, info.componentStack),
  onUncaughtError: (error, info) => logFailure("uncaught", error, info.componentStack),
});
root.render(
  <StrictMode>
    <ControllerContext.Provider value={controller}>
      <ChecksContext.Provider value={checks}>
        <App />
      </ChecksContext.Provider>
    </ControllerContext.Provider>
  </StrictMode>,
);
controller.start();

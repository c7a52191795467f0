import { createContext, useContext, useSyncExternalStore } from "react";
import type { PageController, PageState } from "./controller";

export const ControllerContext = createContext<PageController | null>(null);

export function useController(): PageController {
  const controller = useContext(ControllerContext);
  if (!controller) throw new Error("页面控制器缺失");
  return controller;
}

export function usePage(): PageState {
  const controller = useController();
  return useSyncExternalStore(controller.subscribe, controller.getState);
}

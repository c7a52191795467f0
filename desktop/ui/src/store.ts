import { createContext, useContext, useSyncExternalStore } from "react";
import type { ChecksModel, ChecksState } from "./checks";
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

export const ChecksContext = createContext<ChecksModel | null>(null);

export function useChecksModel(): ChecksModel {
  const model = useContext(ChecksContext);
  if (!model) throw new Error("检测状态缺失");
  return model;
}

export function useChecks(): ChecksState {
  const model = useChecksModel();
  return useSyncExternalStore(model.subscribe, model.getState);
}

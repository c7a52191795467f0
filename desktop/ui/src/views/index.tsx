import type { ComponentType } from "react";
import { ActivityView } from "./Activity";
import { ChecksView } from "./Checks";
import { HomeView } from "./Home";
import { AppsView, EnvironmentView, RoutingView, SupportView, TraceView } from "./Pages";
import { ProxyView } from "./Proxy";

export const VIEWS: Readonly<Record<string, ComponentType>> = {
  home: HomeView,
  environment: EnvironmentView,
  proxy: ProxyView,
  routing: RoutingView,
  apps: AppsView,
  checks: ChecksView,
  activity: ActivityView,
  support: SupportView,
  trace: TraceView,
};

export function viewFor(page: string): ComponentType {
  return VIEWS[page] ?? HomeView;
}

import { lazy, type ComponentType } from "react";
import { HomeView } from "./Home";

// Only the overview is in the first bundle: it is the first screen, and every other view is
// fetched the first time it is opened, which keeps the page's start small.
const EnvironmentView = lazy(() => import("./Pages").then((m) => ({ default: m.EnvironmentView })));
const RoutingView = lazy(() => import("./Pages").then((m) => ({ default: m.RoutingView })));
const AppsView = lazy(() => import("./Pages").then((m) => ({ default: m.AppsView })));
const SupportView = lazy(() => import("./Pages").then((m) => ({ default: m.SupportView })));
const TraceView = lazy(() => import("./Pages").then((m) => ({ default: m.TraceView })));
const ProxyView = lazy(() => import("./Proxy").then((m) => ({ default: m.ProxyView })));
const ChecksView = lazy(() => import("./Checks").then((m) => ({ default: m.ChecksView })));
const ActivityView = lazy(() => import("./Activity").then((m) => ({ default: m.ActivityView })));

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

import type { ComponentType } from "react";
import { AppsView, ChecksView, EmptyView, HomeView, SupportView } from "./Placeholders";

export const VIEWS: Readonly<Record<string, ComponentType>> = {
  home: HomeView,
  apps: AppsView,
  checks: ChecksView,
  support: SupportView,
};

export function viewFor(page: string): ComponentType {
  return VIEWS[page] ?? EmptyView;
}

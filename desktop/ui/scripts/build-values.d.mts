export const buildValuesFile: string;
export function readBuildValue(text: string, name: string): string;
export function uiBuildValues(file?: string): { build: string; csp: string };

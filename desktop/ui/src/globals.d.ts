import type { Bridge } from "./bridge";

declare global {
  const __TARVEL_BUILD__: string;
  interface Window {
    tarvel?: Bridge;
    __tarvelBuild?: string;
    __tarvelReady?: boolean;
    __tarvelFailed?: boolean;
    __tarvelFirstDrawn?: number;
  }
}

export {};

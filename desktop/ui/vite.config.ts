/// <reference types="vitest/config" />
import { defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";
import { uiBuildValues } from "./scripts/build-values.mjs";

const { build, csp } = uiBuildValues();

// build.json: the record the shell and the update check read to know which page is embedded.
function buildRecord(): Plugin {
  return {
    name: "tarvel-build-record",
    apply: "build",
    generateBundle() {
      this.emitFile({ type: "asset", fileName: "build.json", source: JSON.stringify({ build }) });
    },
  };
}

export default defineConfig({
  base: "./",
  plugins: [react(), buildRecord()],
  define: { __TARVEL_BUILD__: JSON.stringify(build) },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // The shell embeds a fixed set of files: one style sheet, no inlined assets, no preload helper.
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    modulePreload: false,
    sourcemap: false,
    chunkSizeWarningLimit: 2048,
  },
  preview: { headers: { "Content-Security-Policy": csp } },
  server: { headers: { "Content-Security-Policy": csp } },
  test: {
    environment: "jsdom",
    include: ["tests/unit/**/*.test.{ts,tsx}"],
  },
});

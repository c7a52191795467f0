import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import { checkDist } from "../../scripts/check-dist.mjs";

const ID = "4491821f36";
const GOOD: Record<string, string> = {
  "index.html":
    '<!doctype html><html lang="zh-CN"><head><title>Tarvel</title><script type="module" crossorigin src="./assets/index-a1.js"></script>' +
    '<link rel="stylesheet" href="./assets/style-b2.css"></head><body><div id="root"></div></body></html>',
  "build.json": JSON.stringify({ build: ID }),
  "assets/index-a1.js": `window.__tarvelBuild="${ID}";import("./Checks-e5.js")`,
  "assets/Checks-e5.js": 'import("./exit-monitor-c3.js")',
  "assets/exit-monitor-c3.js": "export default 1",
  "assets/style-b2.css": "body{}",
  "assets/antigravity-d4.svg": "<svg/>",
};

let dirs: string[] = [];
function dist(change: Record<string, string | null>): string {
  const dir = mkdtempSync(path.join(tmpdir(), "dist-"));
  dirs.push(dir);
  for (const [name, text] of Object.entries({ ...GOOD, ...change })) {
    if (text === null) continue;
    mkdirSync(path.dirname(path.join(dir, name)), { recursive: true });
    writeFileSync(path.join(dir, name), text);
  }
  return dir;
}
afterEach(() => {
  for (const d of dirs) rmSync(d, { recursive: true, force: true });
  dirs = [];
});

describe("the post-build check", () => {
  it("accepts the entry with the parts it loads", () => {
    expect(checkDist(dist({}), ID)).toEqual([]);
  });

  it.each([
    ["an extra file", { "assets/vendor-x.js.map": "{}" }, /unexpected file assets\/vendor-x.js.map/],
    ["a part no script loads", { "assets/vendor-f7.js": "1" }, /no script loads assets\/vendor-f7.js/],
    ["a part only it names", { "assets/vendor-f7.js": 'import("./vendor-f7.js")' }, /no script loads assets\/vendor-f7.js/],
    ["a file in a subfolder", { "assets/img/a.svg": "<svg/>" }, /unexpected file assets\/img\/a.svg/],
    ["a second style sheet", { "assets/more-f6.css": "a{}" }, /one style sheet in assets\/, found 2/],
    ["no exit-monitor part", { "assets/exit-monitor-c3.js": null }, /one exit-monitor script/],
    ["no icon", { "assets/antigravity-d4.svg": null }, /one SVG icon/],
    ["no build record", { "build.json": null }, /build.json is missing/],
    ["a wrong build record", { "build.json": '{"build":"0000000000"}' }, /build.json is {"build":"0000000000"}/],
    ["a build record with more", { "build.json": `{"build":"${ID}","x":1}` }, /build.json is/],
    ["a broken build record", { "build.json": "{" }, /build.json is not JSON/],
    ["an entry without the id", { "assets/index-a1.js": "console.log(1)" }, /does not contain the build id/],
    [
      "an inline script",
      { "index.html": GOOD["index.html"].replace("</head>", "<script>window.x=1</script></head>") },
      /inline script/,
    ],
    [
      "an inline handler",
      { "index.html": GOOD["index.html"].replace("<body>", '<body onload="x()">') },
      /inline event handler/,
    ],
    [
      "an entry the page does not load",
      { "index.html": GOOD["index.html"].replace("index-a1.js", "other.js") },
      /must load exactly one entry script/,
    ],
    [
      "two entry scripts",
      {
        "index.html": GOOD["index.html"].replace(
          "</head>",
          '<script type="module" src="./assets/Checks-e5.js"></script></head>',
        ),
      },
      /must load exactly one entry script/,
    ],
  ])("refuses %s", (_what, change, problem) => {
    const problems = checkDist(dist(change), ID);
    expect(problems.join("\n")).toMatch(problem);
  });
});

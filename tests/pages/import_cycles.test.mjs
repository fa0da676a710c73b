// The page builds refuse modules that import each other in a cycle, and name
// the cycle: the finder on small module sets, then the real page build on a
// copy of the pages with one cycle planted.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { cpSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const pages = join(dirname(fileURLToPath(import.meta.url)), "../../pages");
const { build } = createRequire(join(pages, "package.json"))("esbuild");
const { importCycles } = await import(join(pages, "import-cycles.mjs"));

// Bundles `files` (name → source, "a.ts" the entry) and returns the cycles
// found, each written as its files along the way.
async function cyclesOf(files) {
  const dir = mkdtempSync(join(tmpdir(), "tsr-cycles-"));
  try {
    for (const [name, source] of Object.entries(files)) writeFileSync(join(dir, name), source);
    const result = await build({ entryPoints: [join(dir, "a.ts")], bundle: true, write: false, metafile: true,
      absWorkingDir: dir, format: "esm", logLevel: "silent" });
    return importCycles(result.metafile).map(({ cycle, files: group }) => ({ cycle: cycle.join(" "), group: group.join(" ") }));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const cases = [
  {
    name: "a chain and a shared leaf are no cycle",
    files: { "a.ts": 'import { b } from "./b"; import { c } from "./c"; export const a = b + c;',
      "b.ts": 'import { c } from "./c"; export const b = c;', "c.ts": "export const c = 1;" },
    want: [],
  },
  {
    name: "two files importing each other",
    files: { "a.ts": 'import { b } from "./b"; export const a = () => b;', "b.ts": 'import { a } from "./a"; export const b = () => a;' },
    want: [{ cycle: "a.ts b.ts a.ts", group: "a.ts b.ts" }],
  },
  {
    name: "a longer cycle below the entry, with a file that is only reached from it",
    files: { "a.ts": 'import { b } from "./b"; export const a = b;', "b.ts": 'import { c } from "./c"; export const b = c;',
      "c.ts": 'import { d } from "./d"; import { e } from "./e"; export const c = () => d + e;',
      "d.ts": 'import { b } from "./b"; export const d = () => b;', "e.ts": "export const e = 2;" },
    want: [{ cycle: "b.ts c.ts d.ts b.ts", group: "b.ts c.ts d.ts" }],
  },
  {
    name: "two cycles are both named, a group of three by its shortest cycle",
    files: { "a.ts": 'import { b } from "./b"; import { d } from "./d"; export const a = () => b + d;',
      "b.ts": 'import { c } from "./c"; export const b = () => c;',
      "c.ts": 'import { b } from "./b"; import { x } from "./x"; export const c = () => b + x;',
      "x.ts": 'import { c } from "./c"; export const x = () => c;',
      "d.ts": 'import { e } from "./e"; export const d = () => e;', "e.ts": 'import { d } from "./d"; export const e = () => d;' },
    want: [{ cycle: "b.ts c.ts b.ts", group: "b.ts c.ts x.ts" }, { cycle: "d.ts e.ts d.ts", group: "d.ts e.ts" }],
  },
  {
    name: "an import of types only is gone from the bundle and closes no cycle",
    files: { "a.ts": 'import { b } from "./b"; export interface A { n: number } export const a = b;',
      "b.ts": 'import type { A } from "./a"; export const b: A = { n: 1 };' },
    want: [],
  },
];

for (const c of cases) {
  test(c.name, async () => {
    assert.deepEqual(await cyclesOf(c.files), c.want);
  });
}

test("the page build fails on a planted cycle and names it", () => {
  const copy = mkdtempSync(join(tmpdir(), "tsr-pages-copy-"));
  try {
    for (const item of ["build.mjs", "bundle.mjs", "import-cycles.mjs", "package.json", "src", "public"])
      cpSync(join(pages, item), join(copy, item), { recursive: true });
    symlinkSync(join(pages, "node_modules"), join(copy, "node_modules"));
    const out = join(copy, "out");
    mkdirSync(out);

    // As it stands the copy builds.
    execFileSync(process.execPath, [join(copy, "build.mjs"), out], { cwd: copy, stdio: "pipe" });

    // The title bar now reaches back into the frame that draws it.
    const titleBar = join(copy, "src/ui/title-bar.tsx");
    writeFileSync(titleBar, `import { MainFrame } from "../main/frame";\nexport const planted = () => MainFrame;\n${readFileSync(titleBar, "utf8")}`);
    const run = spawnSync(process.execPath, [join(copy, "build.mjs"), out], { cwd: copy, encoding: "utf8" });
    assert.equal(run.status, 1, run.stderr);
    assert.ok(run.stderr.includes("pages: the modules import each other in a cycle:\n" +
      "  src/main/frame.tsx → src/ui/title-bar.tsx → src/main/frame.tsx" +
      " (3 files reach each other: src/main/frame.tsx, src/main/start.tsx, src/ui/title-bar.tsx)\n"), run.stderr);
  } finally {
    rmSync(copy, { recursive: true, force: true });
  }
});

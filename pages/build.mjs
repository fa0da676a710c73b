// Bundles the pages into one folder: node build.mjs OUT_DIR
// One entry per page; each page's HTML in public/ loads its bundle by name.
import { cpSync, mkdirSync, rmSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { bundlePages } from "./bundle.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const out = resolve(process.argv[2] ?? join(here, "dist"));

export const entries = {
  main: "src/main/main.tsx", // index.html: the main window and the account windows
  history: "src/history.tsx", // history.html
  "subtitle-setup": "src/subtitle-setup.tsx", // subtitle-setup.html
};

rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });
cpSync(join(here, "public"), out, { recursive: true });
await bundlePages("pages", {
  entryPoints: Object.fromEntries(Object.entries(entries).map(([name, file]) => [name, join(here, file)])),
  outdir: out,
  format: "esm",
});

// Builds the installer's page as one index.html: the bundle inlined as its
// one script, the styles as its one style element marked for the shell's
// nonce, beside the product icon.
//   node build-setup.mjs OUT_DIR ICON_PNG
import { transform } from "esbuild";
import { copyFileSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { bundlePages } from "./bundle.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const [outArg, icon] = process.argv.slice(2);
if (!outArg || !icon) throw new Error("usage: node build-setup.mjs OUT_DIR ICON_PNG");
const out = resolve(outArg);

const bundle = await bundlePages("installer page", {
  entryPoints: [join(here, "src/setup/setup.tsx")],
  write: false,
  format: "iife",
});
const css = await transform(readFileSync(join(here, "src/setup/setup.css"), "utf8"), { loader: "css", minify: true });
// Nothing in either may close its element early.
const script = bundle.outputFiles[0].text.replaceAll("</script", "<\\/script");
const style = css.code.replaceAll("</style", "<\\/style");

const html = `<!doctype html><html lang="zh-CN"><head><meta charset="utf-8"><title>岚音桥安装程序</title><style nonce="__TSR_STYLE_NONCE__">${style}</style></head><body><div id="app"></div><script>${script}</script></body></html>`;

rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });
writeFileSync(join(out, "index.html"), html);
copyFileSync(icon, join(out, "app_icon.png"));

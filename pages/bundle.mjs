// How every page bundle is built: Preact TSX for the engines the shell
// ships, minified, with its import graph checked for cycles.
import { build } from "esbuild";
import { refuseImportCycles } from "./import-cycles.mjs";

export async function bundlePages(what, options) {
  const result = await build({
    bundle: true,
    target: ["es2022"],
    jsx: "automatic",
    jsxImportSource: "preact",
    minify: true,
    legalComments: "none",
    logLevel: "warning",
    metafile: true,
    ...options,
  });
  refuseImportCycles(result.metafile, what);
  return result;
}

// Builds every page into one tree laid out as the program serves it:
//   node pages/build.mjs [out]   (default: $VEXAMORA_PAGES_OUT, else dist/pages)
// The tree is what the program embeds; see cmake/pages.cmake.
import { createHash } from "node:crypto";
import { cpSync, existsSync, mkdirSync, readFileSync, readdirSync, rmSync, statSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import { SCRIPT_NONCE, STYLE_NONCE, noncePlugin, releasePlugin, singleFilePlugin } from "./vite-plugins.mjs";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const out = resolve(process.argv[2] ?? process.env.VEXAMORA_PAGES_OUT ?? join(root, "dist", "pages"));

const SOURCES = ["pages/kit/src", "main-app", "area-overlay", "full-overlay", "screenshot-editor", "compare-widget", "text-assistant"];
const HAND_WRITTEN = ["compare-widget/index.html", "text-assistant/icon.html"];

function listFiles(dir) {
  if (!existsSync(dir)) return [];
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = join(dir, e.name);
    if (e.isDirectory()) return e.name === "node_modules" || e.name === "dist" ? [] : listFiles(p);
    return [p];
  });
}

// One identifier per set of sources, so an unchanged tree builds to identical bytes.
function releaseId() {
  const hash = createHash("sha1");
  for (const file of SOURCES.flatMap((d) => listFiles(join(root, d))).sort()) {
    hash.update(relative(root, file)).update("\0").update(readFileSync(file)).update("\0");
  }
  hash.update(readFileSync(join(root, "package-lock.json")));
  return hash.digest("hex");
}

function assetNames(info) {
  const name = (info.names && info.names[0]) || info.name || "";
  return name.startsWith("lexend-deca-latin") ? "assets/lexend-deca-latin-[hash][extname]" : "assets/[name]-[hash][extname]";
}

async function buildPage({ dir, base, outDir, publicDir = false, singleFile = null, release, input = null }) {
  await build({
    configFile: false,
    root: join(root, dir),
    base,
    publicDir,
    logLevel: "warn",
    envDir: root,
    esbuild: { jsx: "automatic" },
    plugins: [noncePlugin(), releasePlugin(release), ...(singleFile ? [singleFilePlugin({ fontDir: singleFile })] : [])],
    build: {
      outDir,
      emptyOutDir: false,
      sourcemap: !singleFile,
      assetsInlineLimit: 0,
      cssCodeSplit: !singleFile,
      modulePreload: { polyfill: false },
      reportCompressedSize: false,
      rollupOptions: {
        ...(input ? { input: join(root, dir, input) } : {}),
        output: { assetFileNames: assetNames, inlineDynamicImports: Boolean(singleFile) },
      },
    },
  });
}

function check(condition, message) {
  if (!condition) throw new Error(message);
}

async function main() {
  rmSync(out, { recursive: true, force: true });
  mkdirSync(out, { recursive: true });
  const release = releaseId();
  const fullOverlayFonts = { url: "/assets/", used: [] };

  await buildPage({ dir: "main-app", base: "/", outDir: out, publicDir: join(root, "main-app", "icons"), release });
  await buildPage({ dir: "area-overlay", base: "/area-overlay/dist/", outDir: join(out, "area-overlay", "dist"), release });
  await buildPage({ dir: "screenshot-editor", base: "/screenshot-editor/dist/", outDir: join(out, "screenshot-editor", "dist"), release });
  await buildPage({
    dir: "full-overlay",
    base: "/full-overlay/dist/",
    outDir: join(out, "full-overlay", "dist"),
    singleFile: fullOverlayFonts,
    release,
  });
  // Beside the hand-written icon page, at the address the program opens.
  await buildPage({
    dir: "text-assistant",
    input: "menu.html",
    base: "/text-assistant/",
    outDir: join(out, "text-assistant"),
    singleFile: { url: "/assets/", used: [] },
    release,
  });
  for (const page of HAND_WRITTEN) {
    mkdirSync(dirname(join(out, page)), { recursive: true });
    cpSync(join(root, page), join(out, page));
  }

  // What the program relies on, checked here rather than found broken in a window.
  for (const font of fullOverlayFonts.used) {
    check(existsSync(join(out, "assets", font)), `full overlay font ${font} is not among the main page's assets`);
  }
  const pages = ["index.html", "area-overlay/dist/index.html", "full-overlay/dist/index.html", "screenshot-editor/dist/index.html", "text-assistant/menu.html"];
  for (const page of [...pages, ...HAND_WRITTEN]) {
    const file = join(out, page);
    check(existsSync(file), `missing page ${page}`);
    const html = readFileSync(file, "utf8");
    for (const [, attrs, text] of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)) {
      if (/\bsrc\s*=/i.test(attrs)) check(attrs.includes(`nonce="${SCRIPT_NONCE}"`), `${page}: script without nonce placeholder`);
      check(!text.includes(SCRIPT_NONCE) && !text.includes(STYLE_NONCE), `${page}: placeholder inside a script`);
    }
    for (const [, attrs] of html.matchAll(/<style\b([^>]*)>/gi)) {
      check(attrs.includes(`nonce="${STYLE_NONCE}"`), `${page}: style without nonce placeholder`);
    }
    check(!/https?:\/\/(?!127\.0\.0\.1|localhost)[^"'\s)]*\.(js|css|woff2?)/i.test(html), `${page}: loads from the network`);
  }
  const files = listFiles(out);
  const bytes = files.reduce((n, f) => n + statSync(f).size, 0);
  console.log(`pages built into ${out}: ${files.length} files, ${Math.round(bytes / 1024)} KiB`);
}

main().catch((error) => {
  console.error(`page build failed: ${error.message ?? error}`);
  process.exit(1);
});

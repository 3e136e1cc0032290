// Build steps shared by the page builds: nonce placeholders for the shell's policy, the release
// record in every script, and the single-file output of the full overlay.
import { createHash } from "node:crypto";

export const SCRIPT_NONCE = "__VEXAMORA_SCRIPT_NONCE__";
export const STYLE_NONCE = "__VEXAMORA_STYLE_NONCE__";

// Every <script src> gets the script placeholder and every inline <style> the style placeholder;
// the shell replaces each with a fresh nonce when it serves the page.
export function addNoncePlaceholders(html) {
  return html
    .replace(/<(script\b[^>]*)>/gi, (tag, open) =>
      /\ssrc\s*=/i.test(open) && !/\snonce\s*=/i.test(open) ? `<${open} nonce="${SCRIPT_NONCE}">` : tag,
    )
    .replace(/<(style\b[^>]*)>/gi, (tag, open) =>
      /\snonce\s*=/i.test(open) ? tag : `<${open} nonce="${STYLE_NONCE}">`,
    );
}

export function noncePlugin() {
  return {
    name: "vexamora-nonce-placeholders",
    transformIndexHtml: { order: "post", handler: addNoncePlaceholders },
  };
}

function uuidFrom(text) {
  const h = createHash("sha1").update(text).digest("hex");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-4${h.slice(13, 16)}-a${h.slice(17, 20)}-${h.slice(20, 32)}`;
}

// Each script records, before its own code, the build's release identifier (40 hex digits, the
// same in every script of a build) and a debug identifier of its own, for the error reports to be
// matched with the source maps shipped beside the scripts.
export function releasePlugin(releaseId) {
  return {
    name: "vexamora-release-record",
    outputOptions(options) {
      return {
        ...options,
        banner: (chunk) =>
          `;(function(){try{var g=globalThis;g.__VEXAMORA_RELEASE__={id:${JSON.stringify(releaseId)}};` +
          `(g.__VEXAMORA_DEBUG_IDS__=g.__VEXAMORA_DEBUG_IDS__||{})[${JSON.stringify(chunk.fileName)}]=` +
          `${JSON.stringify(uuidFrom(releaseId + chunk.fileName))}}catch(e){}})();`,
      };
    },
  };
}

// Puts the entry script and style sheet into the HTML page. Fonts are not inlined: the policy's
// font-src admits no data addresses, so the page uses the main page's copy of the same file,
// which has the same content-hashed name.
export function singleFilePlugin({ fontDir }) {
  return {
    name: "vexamora-single-file",
    enforce: "post",
    generateBundle(_options, bundle) {
      const html = Object.values(bundle).find((f) => f.type === "asset" && f.fileName.endsWith(".html"));
      if (!html) this.error("single-file page has no HTML");
      let text = String(html.source);
      const base = (name) => name.split("/").pop();
      for (const [fileName, file] of Object.entries(bundle)) {
        if (file.type === "asset" && /\.woff2$/.test(fileName)) {
          fontDir.used.push(base(fileName));
          delete bundle[fileName];
        }
      }
      for (const [fileName, file] of Object.entries(bundle)) {
        if (file.type === "asset" && fileName.endsWith(".css")) {
          let css = String(file.source);
          css = css.replace(/url\(["']?[^)"']*\/(lexend-deca-latin-[\w-]+\.woff2)["']?\)/g, `url(${fontDir.url}$1)`);
          const link = new RegExp(`<link\\b[^>]*href="[^"]*${escape(base(fileName))}"[^>]*>`);
          if (!link.test(text)) this.error(`no link to ${fileName}`);
          text = text.replace(link, () => `<style nonce="${STYLE_NONCE}">${css.replace(/<\/style/gi, "<\\/style")}</style>`);
          delete bundle[fileName];
        }
      }
      for (const [fileName, file] of Object.entries(bundle)) {
        if (file.type === "chunk") {
          if (!file.isEntry) this.error(`single-file page split into ${fileName}`);
          const tag = new RegExp(`<script\\b[^>]*src="[^"]*${escape(base(fileName))}"[^>]*></script>`);
          if (!tag.test(text)) this.error(`no script tag for ${fileName}`);
          // Admitted by the hash of its exact text: no nonce, and no placeholder inside.
          const code = file.code.replace(/<\/script/gi, "<\\/script").replace(/\/\/# sourceMappingURL=.*$/m, "");
          text = text.replace(tag, () => `<script type="module">${code}</script>`);
          delete bundle[fileName];
        }
      }
      text = text.replace(/<link\b[^>]*rel="modulepreload"[^>]*>\s*/g, "");
      html.source = text;
    },
  };
}

function escape(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

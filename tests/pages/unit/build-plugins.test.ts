import { describe, expect, it } from "vitest";
// @ts-expect-error plain JavaScript module of the page build
import { addNoncePlaceholders } from "../../../pages/vite-plugins.mjs";

const S = 'nonce="__VEXAMORA_SCRIPT_NONCE__"';
const T = 'nonce="__VEXAMORA_STYLE_NONCE__"';

describe("addNoncePlaceholders", () => {
  it.each([
    ["a module script with a source", '<script type="module" crossorigin src="/a.js"></script>', `<script type="module" crossorigin src="/a.js" ${S}></script>`],
    ["an upper-case script tag", '<SCRIPT SRC="/a.js"></SCRIPT>', `<SCRIPT SRC="/a.js" ${S}></SCRIPT>`],
    ["an inline script (admitted by hash)", "<script>let a = 1;</script>", "<script>let a = 1;</script>"],
    ["a script that already has a nonce", `<script src="/a.js" nonce="x"></script>`, `<script src="/a.js" nonce="x"></script>`],
    ["an inline style", "<style>a{}</style>", `<style ${T}>a{}</style>`],
    ["a style with attributes", '<style media="all">a{}</style>', `<style media="all" ${T}>a{}</style>`],
    ["a style sheet link", '<link rel="stylesheet" href="/a.css">', '<link rel="stylesheet" href="/a.css">'],
  ])("handles %s", (_name, html, expected) => {
    expect(addNoncePlaceholders(html)).toBe(expected);
  });
});

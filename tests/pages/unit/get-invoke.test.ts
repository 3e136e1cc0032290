import { readFileSync } from "node:fs";
import { describe, expect, it, vi } from "vitest";
import { getInvoke, type InvokeHost } from "@vexamora/page-kit";

const root = new URL("../../../", import.meta.url);
// The text-assistant menu is a built page: it uses the kit's lookup itself.
const HAND_WRITTEN = ["compare-widget/index.html", "text-assistant/icon.html"];

// The hand-written pages carry their own copy of the lookup; each must behave as the kit's.
function inlineGetInvoke(page: string): (host: InvokeHost) => unknown {
  const html = readFileSync(new URL(page, root), "utf8");
  const source = /function getInvoke\(\) \{[\s\S]*?\n {2}\}/.exec(html)?.[0];
  if (!source) throw new Error(`${page} has no getInvoke`);
  return (host) => new Function("window", `${source}; return getInvoke();`)(host);
}

const internalInvoke = vi.fn(async () => "internal");
const globalInvoke = vi.fn(async () => "global");

const cases: { name: string; host: InvokeHost; expected: string | null }[] = [
  { name: "the internal page object", host: { __VEXAMORA_INTERNALS__: { invoke: internalInvoke } }, expected: "internal" },
  {
    name: "the internal object before the global interface",
    host: { __VEXAMORA_INTERNALS__: { invoke: internalInvoke }, __VEXAMORA__: { core: { invoke: globalInvoke } } },
    expected: "internal",
  },
  {
    name: "the global interface when the internal object has no call function",
    host: { __VEXAMORA_INTERNALS__: {}, __VEXAMORA__: { core: { invoke: globalInvoke } } },
    expected: "global",
  },
  { name: "nothing when neither exists", host: {}, expected: null },
  { name: "nothing when the call function is not a function", host: { __VEXAMORA_INTERNALS__: { invoke: "x" }, __VEXAMORA__: {} }, expected: null },
];

type Lookup = (host: InvokeHost) => unknown;
const lookups: [string, Lookup][] = [["the kit", (host) => getInvoke(host)], ...HAND_WRITTEN.map((p): [string, Lookup] => [p, inlineGetInvoke(p)])];

describe.each(lookups)(
  "getInvoke of %s",
  (_where, lookup) => {
    it.each(cases)("finds $name", async ({ host, expected }) => {
      const found = lookup(host) as ((cmd: string) => Promise<unknown>) | null;
      if (expected === null) {
        expect(found).toBeNull();
      } else {
        expect(typeof found).toBe("function");
        await expect(found!("expand_to_menu")).resolves.toBe(expected);
      }
    });
  },
);

it("binds the found function to its object", async () => {
  const internals = { marker: 7, invoke(this: { marker: number }) { return Promise.resolve(this.marker); } };
  await expect(getInvoke({ __VEXAMORA_INTERNALS__: internals })!("x")).resolves.toBe(7);
});

import { describe, expect, it } from "vitest";
import { copyRichContent, type RichCopyHost } from "@vexamora/page-kit";

// Each way of copying either works or throws, as the row says; the host writes down what ran.
interface Way {
  write?: "ok" | "throws" | "absent";
  command?: "copied" | "refused" | "throws";
  plain?: "ok" | "throws";
}

function fakeHost(way: Way) {
  const ran: string[] = [];
  const host: RichCopyHost = {
    clipboard: {
      write:
        way.write === "absent"
          ? (undefined as unknown as Clipboard["write"])
          : async (items) => {
              ran.push(`write ${Object.keys((items[0] as unknown as { parts: object }).parts).join("+")}`);
              if (way.write === "throws") throw new Error("NotAllowedError");
            },
      writeText: async (text) => {
        ran.push(`writeText ${text}`);
        if (way.plain === "throws") throw new Error("denied");
      },
    },
    makeItem: (parts) => ({ parts }) as unknown as ClipboardItem,
    document: {
      createRange: () => ({ selectNodeContents: () => ran.push("select") }) as unknown as Range,
      getSelection: () => ({ removeAllRanges: () => {}, addRange: () => {} }) as unknown as Selection,
      execCommand: (name: string) => {
        ran.push(`execCommand ${name}`);
        if (way.command === "throws") throw new Error("no");
        return way.command === "copied";
      },
    },
    report: (error) => ran.push(`report ${(error as Error).message}`),
  };
  return { host, ran };
}

const preview = { innerHTML: "<h1>T</h1>" } as Element;

describe("copyRichContent", () => {
  it.each<[string, Way, string[]]>([
    ["HTML with a plain alternative when the clipboard takes items", { write: "ok" }, ["write text/html+text/plain"]],
    ["the copy command when the item is refused", { write: "throws", command: "copied" }, [
      "write text/html+text/plain", "report NotAllowedError", "select", "execCommand copy",
    ]],
    ["plain text when the command copies nothing", { write: "throws", command: "refused" }, [
      "write text/html+text/plain", "report NotAllowedError", "select", "execCommand copy", "writeText # T",
    ]],
    ["the command straight away without item support", { write: "absent", command: "copied" }, ["select", "execCommand copy"]],
    ["plain text when the command throws", { write: "absent", command: "throws" }, ["select", "execCommand copy", "report no", "writeText # T"]],
  ])("%s", async (_name, way, ran) => {
    const fake = fakeHost(way);
    await copyRichContent(preview, "# T", fake.host);
    expect(fake.ran).toEqual(ran);
  });

  it("fails only when the plain text cannot be written either", async () => {
    const fake = fakeHost({ write: "throws", command: "refused", plain: "throws" });
    await expect(copyRichContent(preview, "# T", fake.host)).rejects.toThrow("denied");
  });
});

// npm test: the type check, the page logic under Vitest, then the pages in Chromium, with one
// closing line "N passed, N failed" for all of them (the type check counts as one).
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { run } from "node:test";
import { ROOT } from "./harness.mjs";

let passed = 0;
let failed = 0;

function runVitest() {
  const dir = mkdtempSync(join(tmpdir(), "vexamora-vitest-"));
  const report = join(dir, "report.json");
  spawnSync(
    process.execPath,
    [join(ROOT, "node_modules/vitest/vitest.mjs"), "run", "--config", "tests/pages/vitest.config.mjs",
      "--reporter=default", "--reporter=json", `--outputFile.json=${report}`],
    { cwd: ROOT, stdio: "inherit" },
  );
  try {
    const result = JSON.parse(readFileSync(report, "utf8"));
    passed += result.numPassedTests;
    failed += result.numFailedTests + (result.success || result.numFailedTests > 0 ? 0 : 1);
  } catch {
    console.error("vitest left no report");
    failed += 1;
  }
  rmSync(dir, { recursive: true, force: true });
}

// Prints one line per test (and the failure's message), counting as it goes.
async function runBrowserTests() {
  const stream = run({
    files: [
      join(ROOT, "tests/pages/browser.test.mjs"),
      join(ROOT, "tests/pages/main-page.test.mjs"),
      join(ROOT, "tests/pages/area-overlay.test.mjs"),
      join(ROOT, "tests/pages/editor.test.mjs"),
      join(ROOT, "tests/pages/full-overlay.test.mjs"),
      join(ROOT, "tests/pages/overlay-cloud.test.mjs"),
      join(ROOT, "tests/pages/text-assistant.test.mjs"),
    ],
    concurrency: false,
  });
  const counts = (e) => e.details?.type !== "suite" && !e.skip && !e.todo;
  stream.on("test:pass", (e) => {
    if (!counts(e)) return;
    passed += 1;
    console.log(`  ok    ${e.name} (${Math.round(e.details.duration_ms)} ms)`);
  });
  stream.on("test:fail", (e) => {
    if (e.details?.type === "suite" && e.details?.error?.failureType === "subtestsFailed") return;
    failed += 1;
    const error = e.details?.error;
    console.log(`  FAIL  ${e.name}\n${String(error?.cause ?? error ?? "").replace(/^/gm, "        ")}`);
  });
  stream.on("test:stderr", (e) => process.stderr.write(e.message));
  for await (const _ of stream); // drains the events until every test has reported
}

function runTypecheck() {
  const result = spawnSync(process.execPath, [join(ROOT, "node_modules/typescript/bin/tsc"), "-p", "tsconfig.json"], {
    cwd: ROOT,
    stdio: "inherit",
  });
  if (result.status === 0) passed += 1;
  else {
    console.error("type check failed");
    failed += 1;
  }
}

runTypecheck();
runVitest();
await runBrowserTests();
console.log(`${passed} passed, ${failed} failed`);
process.exitCode = failed === 0 && passed > 0 ? 0 : 1;

// Starts the service stand-in for a page test: a free loopback port, a fresh data folder, the test
// controls on. Found beside the asset test server that the run uses, or through VEXAMORA_SERVICE.
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), "../..");

export function standInPath() {
  if (process.env.VEXAMORA_SERVICE) return process.env.VEXAMORA_SERVICE;
  if (process.env.VEXAMORA_ASSET_SERVER) {
    return join(dirname(resolve(process.env.VEXAMORA_ASSET_SERVER)), "../../service/vexamora-service");
  }
  const buildDir = process.env.VEXAMORA_BUILD_DIR ? resolve(process.env.VEXAMORA_BUILD_DIR) : join(ROOT, "build");
  return join(buildDir, "service", "vexamora-service");
}

export function startStandIn() {
  const program = standInPath();
  if (!existsSync(program)) {
    return Promise.reject(new Error(`${program} is missing: build the target vexamora-service, or set VEXAMORA_SERVICE`));
  }
  const data = mkdtempSync(join(tmpdir(), "vexamora-standin-"));
  const child = spawn(program, ["--port", "0", "--data", data, "--test-controls"], { stdio: ["ignore", "pipe", "inherit"] });
  const lines = [];
  const waiters = [];
  createInterface({ input: child.stdout }).on("line", (line) => {
    lines.push(line);
    for (const w of waiters.splice(0)) w();
  });
  const nextLine = (test) =>
    new Promise((done, fail) => {
      const look = () => {
        const found = lines.find(test);
        if (found !== undefined) return done(found);
        if (child.exitCode !== null) return fail(new Error("the stand-in exited"));
        waiters.push(look);
      };
      look();
    });
  return Promise.race([
    new Promise((_, fail) => child.once("exit", (code) => fail(new Error(`the stand-in exited with ${code}`)))),
    (async () => {
      const origin = /^listening on (http:\/\/\S+)$/.exec(await nextLine((l) => l.startsWith("listening on ")))[1];
      const demo = /^demo account: (\S+) password: (\S+)$/.exec(await nextLine((l) => l.startsWith("demo account: ")));
      return {
        origin,
        demo: { email: demo[1], password: demo[2] },
        // The code that the stand-in printed for an address ("verification" or "password reset").
        printedCode: (purpose, email) =>
          nextLine((l) => l.startsWith(`${purpose} code for ${email}: `)).then((l) => l.slice(l.lastIndexOf(" ") + 1)),
        control: (path, init) => fetch(origin + path, init).then((r) => (r.status === 204 ? null : r.json())),
        stop: () =>
          new Promise((done) => {
            const finish = () => {
              rmSync(data, { recursive: true, force: true });
              done();
            };
            if (child.exitCode !== null) return finish();
            child.once("exit", finish);
            process.kill(child.pid, "SIGTERM");
          }),
      };
    })(),
  ]);
}

// An access token of the stand-in's demo account.
export async function demoAccessToken(service) {
  const r = await fetch(`${service.origin}/api/v1/auth/login`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ email: service.demo.email, password: service.demo.password, device_id: "test", device_name: "test" }),
  });
  return (await r.json()).access_token;
}

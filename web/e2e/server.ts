// Starts the program under test (or the mock server when the program is not built) on a free port.
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

export interface Running {
  url: string;
  mock: boolean;
  /** The program's local cookie (gn_lt): its own windows hold it, everything else on this PC must pair. */
  token?: string;
  /** The program's home folder (its configuration folder is "config" inside). */
  home: string;
  stop: () => Promise<void>;
  output: () => string;
}

export function freePort(): Promise<number> {
  return new Promise((ok, fail) => {
    const s = createServer();
    s.once("error", fail);
    s.listen(0, "127.0.0.1", () => {
      const p = (s.address() as { port: number }).port;
      s.close(() => ok(p));
    });
  });
}

async function waitForInfo(url: string, child: ChildProcess, ms: number): Promise<void> {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (child.exitCode != null) throw new Error("the program ended with code " + child.exitCode);
    try {
      const r = await fetch(url + "/api/info");
      if (r.ok) return;
    } catch {
      /* not up yet */
    }
    await new Promise((r) => setTimeout(r, 150));
  }
  throw new Error("no answer from /api/info within " + ms + " ms");
}

export interface StartOptions {
  /** Another program to run (resolved against the web folder). */
  exe?: string;
  /** Options added after the usual ones (the program only; the mock ignores them). */
  args?: string[];
  /** Environment added for the program. */
  env?: Record<string, string>;
  /** Runs on the fresh home folder before the program starts (to place files there). */
  prepare?: (home: string) => void;
  /** Starts the program without the demo race (a first run without a simulation); the mock always plays it. */
  noDemo?: boolean;
}

export async function startProgram(webDir: string, opts: StartOptions = {}): Promise<Running> {
  const exe = resolve(webDir, opts.exe ?? process.env.VANTOR_EXE ?? "../build/vantor");
  const port = await freePort();
  const home = mkdtempSync(join(tmpdir(), "vantor-e2e-"));
  opts.prepare?.(home);
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: join(home, "config"),
    XDG_STATE_HOME: join(home, "state"),
    no_proxy: "127.0.0.1,localhost",
    ...(opts.env ?? {}),
  };
  opts.prepare?.(home);
  const mock = !existsSync(exe);
  const cmd = mock ? process.execPath : exe;
  const args = mock
    ? [join(webDir, "e2e", "mock-server.mjs"), "-demo", "-no-browser", "-port", String(port), "-dist", join(webDir, "dist")]
    : [...(opts.noDemo ? [] : ["-demo"]), "-engine", "-port", String(port), ...(opts.args ?? [])];
  if (mock) console.log(`[e2e] ${exe} does not exist: testing against the mock server (e2e/mock-server.mjs)`);
  else console.log(`[e2e] testing ${exe} ${args.join(" ")}`);
  // Engine mode prints the local cookie and runs until its standard input closes.
  const child = spawn(cmd, args, { env, stdio: ["pipe", "pipe", "pipe"] });
  let out = "";
  child.stdout!.on("data", (d) => (out += d));
  child.stderr!.on("data", (d) => (out += d));
  // Never leave the program running when the test process ends early.
  const killer = () => child.exitCode == null && child.kill("SIGKILL");
  process.once("exit", killer);
  const url = `http://127.0.0.1:${port}`;
  const stop = async () => {
    if (child.exitCode == null) {
      child.kill("SIGTERM");
      await new Promise<void>((ok) => {
        const t = setTimeout(() => {
          child.kill("SIGKILL");
          ok();
        }, 5000);
        child.once("exit", () => {
          clearTimeout(t);
          ok();
        });
      });
    }
    process.off("exit", killer);
    rmSync(home, { recursive: true, force: true });
  };
  try {
    await waitForInfo(url, child, 20000);
  } catch (e) {
    await stop();
    throw new Error(String(e) + "\n" + out);
  }
  const token = /VANTOR_TOKEN=([0-9a-f]+)/.exec(out)?.[1];
  return { url, mock, token, home, stop, output: () => out };
}

/** A vantor-server of its own on a free loopback port, with a fresh data folder. */
export interface ProductServer {
  url: string;
  /** Ends the server and removes its data folder. */
  stop(): void;
}

export const productServerExe = resolve(
  fileURLToPath(new URL(".", import.meta.url)),
  "..",
  process.env.VANTOR_SERVER_EXE ?? "../build/vantor-server",
);

export async function startProductServer(extraArgs: string[] = []): Promise<ProductServer> {
  const data = mkdtempSync(join(tmpdir(), "vantor-server-e2e-"));
  const child = spawn(productServerExe, ["-data", join(data, "db"), "-listen", "127.0.0.1:0", "-quiet", ...extraArgs], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  let out = "";
  const port = await new Promise<number>((ok, fail) => {
    const t = setTimeout(() => fail(new Error("vantor-server did not start: " + out)), 20000);
    child.stdout!.on("data", (d) => {
      out += d;
      const m = /"msg":"listening".*?"port":(\d+)/.exec(out);
      if (m) {
        clearTimeout(t);
        ok(Number(m[1]));
      }
    });
  });
  return {
    url: "http://127.0.0.1:" + port,
    stop() {
      child.kill("SIGTERM");
      rmSync(data, { recursive: true, force: true });
    },
  };
}

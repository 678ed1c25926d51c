#!/usr/bin/env node
// What the live page costs the browser's main thread: the program plays its demo race, headless Chromium
// opens the Live view with every widget shown and the stream at 30 Hz, and Chrome's own counters
// (Performance.getMetrics) give the main-thread time per drawn frame, split into script, layout, style
// and the rest (paint, compositing, parsing the stream). Beside it, in the same run, the same page with its
// stream paused (the page believes itself hidden and closes the stream): what the page costs when no frame
// arrives. The JS heap (after a garbage collection) is read at the start and end of the live run, and once a
// minute on long runs.
//
//   node bench/page_cost.mjs [--seconds 20] [--exe build/vantor] [--dist web/dist] [--trace out.json]
//
// --exe      the program (default: $VANTOR_EXE, else build/vantor beside this folder)
// --seconds  length of each measured run (default 20; 1800 for a half-hour heap run)
// --dist     serve the page's files from this folder instead of the program's own copy (the stream and
//            the API still come from the program): measures a page build without rebuilding the program
// --trace    also writes a Chrome trace of 5 s of the live run (open it in chrome://tracing or DevTools)
// --profile  also writes a JavaScript CPU profile of 5 s of the live run (.cpuprofile, for DevTools)
// --widgets  show only these widgets (comma-separated ids), to see what each one costs
// --size     viewport, e.g. 1600x2000 (default)
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import { createServer } from "node:net";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, extname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const webDir = join(root, "web");
const { chromium } = createRequire(join(webDir, "package.json"))("playwright-core");

function opt(name, def) {
  const i = process.argv.indexOf("--" + name);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : def;
}
const seconds = Number(opt("seconds", "20"));
const exe = resolve(opt("exe", process.env.VANTOR_EXE ?? join(root, "build", "vantor")));
const dist = opt("dist", "");
const tracePath = opt("trace", "");
const profilePath = opt("profile", "");
const only = opt("widgets", "");
const [vw, vh] = opt("size", "1600x2000").split("x").map(Number);

if (!existsSync(exe)) {
  console.error(`no program at ${exe} (build it, or pass --exe)`);
  process.exit(2);
}

// ---- the program, on a free port (it refuses port 0); its address is read back from what it prints ----
const port = await new Promise((ok, fail) => {
  const s = createServer();
  s.once("error", fail);
  s.listen(0, "127.0.0.1", () => {
    const p = s.address().port;
    s.close(() => ok(p));
  });
});
const home = mkdtempSync(join(tmpdir(), "vantor-pagecost-"));
const child = spawn(exe, ["-demo", "-engine", "-port", String(port)], {
  env: { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, "config"), XDG_STATE_HOME: join(home, "state"), no_proxy: "127.0.0.1,localhost" },
  stdio: ["pipe", "pipe", "pipe"],
});
let out = "";
child.stdout.on("data", (d) => (out += d));
child.stderr.on("data", (d) => (out += d));
process.once("exit", () => child.exitCode == null && child.kill("SIGKILL"));

async function programURL() {
  const end = Date.now() + 20000;
  while (Date.now() < end) {
    if (child.exitCode != null) throw new Error("the program ended: " + out);
    const m = /VANTOR_URL=https?:\/\/[^:/\s]+:(\d+)/.exec(out);
    if (m && Number(m[1]) > 0) {
      const url = "http://127.0.0.1:" + m[1];
      try {
        if ((await fetch(url + "/api/info")).ok) return url;
      } catch {
        /* not listening yet */
      }
    }
    await sleep(100);
  }
  throw new Error("the program reported no port: " + out);
}

// The live widgets by id (the page shows those that are not listed in its hidden set).
const ALL_WIDGETS = ["flag", "dash", "timing", "deltabar", "map", "relative", "compare", "radar", "boost", "gg", "stats", "inputs", "fuel", "pit", "sectors", "gaps", "incidents", "coach", "brakes", "engine", "tyres", "standings", "telemetry", "cost"];

const MIME = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml", ".json": "application/json", ".png": "image/png", ".webmanifest": "application/manifest+json" };

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const f1 = (x) => x.toFixed(2).padStart(6);
const mb = (b) => (b / 1048576).toFixed(2) + " MB";

async function main() {
  const url = await programURL();
  const token = /VANTOR_TOKEN=([0-9a-f]+)/.exec(out)?.[1];
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run"],
  });
  const ctx = await browser.newContext({ viewport: { width: vw, height: vh } });
  if (token) await ctx.addCookies([{ name: "gn_lt", value: token, domain: "127.0.0.1", path: "/", httpOnly: true, sameSite: "Strict" }]);
  // English, and every live widget shown (none hidden).
  await ctx.addInitScript((hide) => {
    localStorage.setItem("gn.lang", JSON.stringify("en"));
    localStorage.setItem("gn.hiddenW", JSON.stringify(hide));
  }, only ? ALL_WIDGETS.filter((w) => !only.split(",").includes(w)) : []);
  if (dist) {
    const dir = resolve(dist);
    await ctx.route(/^http:\/\/127\.0\.0\.1:\d+\/(?!api\/)/, (route) => {
      const p = new URL(route.request().url()).pathname;
      const file = join(dir, p === "/" ? "index.html" : p);
      if (!file.startsWith(dir) || !existsSync(file)) return route.continue();
      return route.fulfill({ status: 200, contentType: MIME[extname(file)] ?? "application/octet-stream", body: readFileSync(file) });
    });
  }
  const page = await ctx.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(url + "/#live");
  await page.waitForSelector("#conn.on", { timeout: 20000 });
  const widgets = await page.evaluate(() => [...document.querySelectorAll("[data-w]")].map((e) => e.getAttribute("data-w")));
  const cdp = await ctx.newCDPSession(page);
  await cdp.send("Performance.enable", { timeDomain: "threadTicks" });

  const metrics = async () => {
    const { metrics } = await cdp.send("Performance.getMetrics");
    return Object.fromEntries(metrics.map((m) => [m.name, m.value]));
  };
  const heap = async () => {
    await cdp.send("HeapProfiler.collectGarbage");
    return (await metrics()).JSHeapUsedSize;
  };
  const frames = () => page.evaluate(() => globalThis.__vtPerf?.frames ?? 0);
  const setHidden = (hidden) =>
    page.evaluate((hidden) => {
      Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (hidden ? "hidden" : "visible") });
      Object.defineProperty(document, "hidden", { configurable: true, get: () => hidden });
      document.dispatchEvent(new Event("visibilitychange"));
    }, hidden);

  // One measured stretch: main-thread seconds by kind, drawn frames, wall time.
  async function run(label, secs, sampleHeap) {
    const h0 = sampleHeap ? await heap() : 0;
    const m0 = await metrics();
    const n0 = await frames();
    const t0 = Date.now();
    const heaps = [];
    let next = t0 + 60000;
    while (Date.now() < t0 + secs * 1000) {
      await sleep(Math.min(1000, t0 + secs * 1000 - Date.now()));
      if (sampleHeap && Date.now() >= next && secs >= 120) {
        heaps.push(await heap());
        next += 60000;
      }
    }
    const wall = (Date.now() - t0) / 1000;
    const m1 = await metrics();
    const n1 = await frames();
    const h1 = sampleHeap ? await heap() : 0;
    const d = (k) => (m1[k] - m0[k]) * 1000; // ms
    return {
      label,
      wall,
      frames: n1 - n0,
      task: d("TaskDuration"),
      script: d("ScriptDuration"),
      layout: d("LayoutDuration"),
      style: d("RecalcStyleDuration"),
      layouts: m1.LayoutCount - m0.LayoutCount,
      styles: m1.RecalcStyleCount - m0.RecalcStyleCount,
      h0,
      h1,
      heaps,
    };
  }

  // The demo needs a few seconds before every widget has something to draw (laps, the map outline).
  await sleep(5000);
  if (tracePath) {
    await browser.startTracing(page, { path: tracePath, screenshots: false, categories: ["devtools.timeline", "disabled-by-default-devtools.timeline", "disabled-by-default-devtools.timeline.frame", "v8.execute", "blink", "cc", "gpu", "toplevel"] });
    await sleep(5000);
    await browser.stopTracing();
  }
  if (profilePath) {
    await cdp.send("Profiler.enable");
    await cdp.send("Profiler.setSamplingInterval", { interval: 100 });
    await cdp.send("Profiler.start");
    await sleep(5000);
    const { profile } = await cdp.send("Profiler.stop");
    writeFileSync(profilePath, JSON.stringify(profile));
    await cdp.send("Profiler.disable");
  }
  const live = await run("live, 30 Hz", seconds, true);
  await setHidden(true);
  await sleep(1000);
  const paused = await run("stream paused", Math.min(seconds, 20), false);
  await setHidden(false);

  const frameMs = 1000 / 30;
  console.log(`program ${exe}${dist ? " (page files from " + dist + ")" : ""}; ${widgets.length} widgets: ${widgets.join(" ")}`);
  console.log(`viewport ${vw}x${vh}, ${seconds} s per run`);
  console.log("case            per      frames   task  script  layout   style   other  layouts/frame styles/frame");
  for (const r of [live, paused]) {
    // Per drawn frame for the live run; per 1/30 s for the paused one (no frames arrive).
    const n = r.frames > 0 ? r.frames : (r.wall * 1000) / frameMs;
    const per = r.frames > 0 ? "frame " : "1/30 s";
    const other = r.task - r.script - r.layout - r.style;
    console.log(
      `${r.label.padEnd(15)} ${per} ${String(r.frames).padStart(7)} ${f1(r.task / n)} ${f1(r.script / n)} ${f1(r.layout / n)} ${f1(r.style / n)} ${f1(other / n)}  ${(r.layouts / n).toFixed(2).padStart(12)} ${(r.styles / n).toFixed(2).padStart(12)}`,
    );
  }
  console.log(`(ms of main-thread work; ${live.frames} frames in ${live.wall.toFixed(1)} s = ${(live.frames / live.wall).toFixed(1)} frames/s)`);
  console.log(`JS heap after GC: start ${mb(live.h0)}, end ${mb(live.h1)}${live.heaps.length ? "; each minute: " + live.heaps.map(mb).join(", ") : ""}`);
  if (errors.length) console.log("page errors:\n  " + errors.join("\n  "));
  await browser.close();
}

main()
  .catch((e) => {
    console.error(e);
    process.exitCode = 1;
  })
  .finally(() => {
    if (child.exitCode == null) child.kill("SIGTERM");
    rmSync(home, { recursive: true, force: true });
  });

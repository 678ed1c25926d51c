// Browser tests of the coaching, the track map, the lap analyzer and the live widgets' fixes, in
// Chromium against the real program on the demo race, at a 1920×1080 screen and a 390×844 phone. One
// program plays the demo three times as fast (with its laps recorded) for the coach and the views; a
// second plays it in real time for the track map, whose outline takes only laps sampled at least every
// 0.2 s of the simulation's time (played faster, a short stall of a loaded machine spoils a lap).
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { type Browser, type BrowserContext, type Page } from "playwright-core";
import { mkdirSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { asProgramPage, launchChromium } from "./browser";
import { startProgram, type Running } from "./server";

const webDir = resolve(fileURLToPath(new URL(".", import.meta.url)), "..");
const artifacts = join(webDir, "e2e-artifacts");
const DESK = { width: 1920, height: 1080 };
const PHONE = { width: 390, height: 844 };

let prog: Running;
let mapProg: Running;
let browser: Browser;
let ctx: BrowserContext;
let mapCtx: BrowserContext;
let watcher: Page; // open from the start, so that it sees whole laps
let mapper: Page; // the same on the real-time demo
const errors: string[] = [];

async function context(p = prog): Promise<BrowserContext> {
  return asProgramPage(await browser.newContext(), p);
}

async function open(c: BrowserContext, path: string, size = DESK, p = prog): Promise<Page> {
  const page = await c.newPage();
  await page.setViewportSize(size);
  page.on("pageerror", (e) => errors.push(path + ": " + String(e)));
  await page.goto(p.url + path);
  return page;
}

// Resolves once the page has drawn two frames (after a change of size, before a screenshot).
async function drawn(page: Page): Promise<void> {
  await page.evaluate(() => new Promise<void>((done) => requestAnimationFrame(() => requestAnimationFrame(() => done()))));
}


beforeAll(async () => {
  mkdirSync(artifacts, { recursive: true });
  prog = await startProgram(webDir, { args: ["-demo-rate", "3", "-cloud-demo"] });
  mapProg = await startProgram(webDir);
  browser = await launchChromium();
  ctx = await context();
  // A light view while it only records: the laps and the map are taken from the stream in every view.
  watcher = await open(ctx, "/#settings");
  mapCtx = await context(mapProg);
  mapper = await open(mapCtx, "/#settings", DESK, mapProg);
  await watcher.waitForSelector("#conn.on", { timeout: 15000 });
  await mapper.waitForSelector("#conn.on", { timeout: 15000 });
});

afterAll(async () => {
  await browser?.close().catch(() => {});
  await prog?.stop();
  await mapProg?.stop();
});

describe.skipIf(!!process.env.VANTOR_MOCK)("coaching, maps and analysis on the demo race", () => {
  it("fixes of the live widgets: phone and small overlays, units, wording, language", async () => {
    if (prog.mock) return;
    // The relative on a phone: the gap column inside the screen, names not cut to a few letters.
    const phone = await open(ctx, "/#live", PHONE);
    await phone.waitForFunction(() => document.querySelectorAll('[data-w="relative"] tr').length >= 5, null, { timeout: 15000 });
    const rel = await phone.$$eval('[data-w="relative"] tr', (rows) =>
      rows.map((r) => ({ gap: (r.querySelector("td.gap") as HTMLElement | null)?.getBoundingClientRect().right ?? 9999, name: (r.querySelector("td.name") as HTMLElement | null)?.getBoundingClientRect().width ?? 0 })),
    );
    for (const r of rel) {
      expect(r.gap).toBeLessThanOrEqual(390);
      expect(r.name).toBeGreaterThanOrEqual(90);
    }
    await phone.screenshot({ path: join(artifacts, "live-phone.png"), fullPage: true });
    // Every open page holds a live stream, and the browser keeps only six connections to one host.
    await phone.close();

    // A 600×380 standings overlay: the list stays inside the window, the gap column too.
    const std = await open(ctx, "/?overlay=standings", { width: 600, height: 380 });
    await std.waitForSelector('[data-w="standings"] tbody tr', { timeout: 15000 });
    const box = () => std.evaluate(() => ({ h: document.documentElement.scrollHeight, w: document.documentElement.scrollWidth }));
    await expect.poll(async () => (await box()).h).toBeLessThanOrEqual(380);
    expect((await box()).w).toBeLessThanOrEqual(600);
    await std.screenshot({ path: join(artifacts, "overlay-standings-600x380.png") });
    await std.close();

    // Map and radar share one window; an unknown widget name says so.
    const mr = await open(ctx, "/#overlay-map-radar", { width: 500, height: 600 });
    await mr.waitForSelector('[data-w="radar"] canvas', { timeout: 15000 });
    await expect.poll(() => mr.$eval('[data-w="radar"]', (e) => e.getBoundingClientRect().bottom)).toBeLessThanOrEqual(600);
    await mr.screenshot({ path: join(artifacts, "overlay-map-radar-500x600.png") });
    await mr.close();
    const none = await open(ctx, "/?overlay=nosuch", { width: 400, height: 300 });
    await none.waitForSelector("text=No widget of that name", { timeout: 15000 });
    expect(await none.textContent("main")).toContain("nosuch");
    await none.close();

    // Imperial units everywhere, percent where the simulation means fractions, and labelled best laps.
    const page = await open(ctx, "/#live");
    await page.waitForSelector('[data-w="relative"] tr', { timeout: 15000 });
    await page.evaluate(() => {
      localStorage.setItem("gn.units", JSON.stringify("imperial"));
      localStorage.setItem("gn.hiddenW", JSON.stringify([]));
    });
    await page.reload();
    await page.waitForSelector('[data-w="telemetry"] tr', { timeout: 15000 });
    const text = (w: string) => () => page.textContent(`[data-w="${w}"]`);
    await expect.poll(text("telemetry")).toMatch(/Throttle\s*\d+\.\d\s*%/);
    await expect.poll(text("telemetry")).toMatch(/Speed\s*\d+\.\d\s*mph/);
    await expect.poll(text("tyres")).toContain("°F");
    await expect.poll(text("tyres")).toContain("psi");
    await expect.poll(text("timing")).toContain("Best (sim)");
    await expect.poll(text("sectors")).toContain("Best lap timed here");
    await expect.poll(text("incidents")).toMatch(/\dx \/ 17/);
    const inc = await page.textContent('[data-w="incidents"]');
    expect(inc).not.toContain("No incidents yet");
    const rejoin = await page.textContent('[data-w="pit"]');
    const p = Number(/Rejoin\s*P(\d+)/i.exec(rejoin ?? "")?.[1] ?? "0");
    expect(p).toBeGreaterThan(0);
    expect(p).toBeLessThanOrEqual(20);
    // The relative's settings say what they are, with the columns as choices.
    await page.click('[data-w="relative"] button.gear');
    await page.waitForSelector('[data-w="relative"] fieldset[data-setting="cols"]');
    expect(await page.textContent('[data-w="relative"] .wset')).toContain("Licence");
    await page.evaluate(() => {
      localStorage.setItem("gn.units", JSON.stringify("metric"));
      localStorage.setItem("gn.lang", JSON.stringify("es"));
    });
    await page.goto(prog.url + "/#engineer");
    await page.reload();
    await page.waitForSelector("#v-engineer", { timeout: 15000 });
    expect(await page.evaluate(() => document.documentElement.lang)).toBe("es");
    await page.evaluate(() => localStorage.setItem("gn.lang", JSON.stringify("en")));
    await page.close();
  });

  it("fuel per lap stays steady on a freshly opened page and says where it comes from", async () => {
    if (prog.mock) return;
    const page = await open(ctx, "/#live");
    await page.waitForSelector('[data-w="fuel"] .fuelsrc', { timeout: 15000 });
    const seen: number[] = [];
    for (let i = 0; i < 24; i++) {
      const v = await page.$eval('[data-w="fuel"]', (e) => /Per lap\s*([\d.]+)/i.exec(e.textContent ?? "")?.[1] ?? "");
      if (v) seen.push(Number(v));
      await page.waitForTimeout(250);
    }
    expect(await page.textContent('[data-w="fuel"] .fuelsrc')).toMatch(/Per lap: (measuring|average|fuel used|the track book)/);
    if (seen.length > 1) expect(Math.max(...seen) / Math.min(...seen)).toBeLessThan(1.1);
    await page.close();
  });

  it("ignores a damaged map or lap with a message in the view, never a blank page", async () => {
    if (prog.mock) return;
    const fresh = await context();
    const page = await open(fresh, "/#home", PHONE);
    await page.route("**/api/map?key=*", (r) => r.fulfill({ status: 200, contentType: "application/json", body: '{"key":"demo_9001","N":400,"src":"dr","laps":9,"x":[1,2' }));
    await page.reload();
    await page.waitForSelector("text=Map ignored", { timeout: 15000 });
    await page.unroute("**/api/map?key=*");
    const lap = { lap: { id: "x-1", n: 1, time: 90, trace: { bin: 5, d: [[40, 1, 0, 4, 0, 0], [40, 1, 0, 4, 0], [40, 1, 0, 4, 0, 0.2]] } }, session: { track: "Vantor Demo Circuit" } };
    await page.route("**/api/recorded", (r) => r.fulfill({ json: { laps: [{ id: "x-1", n: 1, time: 90, session: { track: "Vantor Demo Circuit" } }] } }));
    await page.route("**/api/recorded?id=*", (r) => r.fulfill({ json: lap }));
    await page.goto(prog.url + "/#laps");
    await page.waitForSelector('select[name="lapA"] option[value="r:x-1"]', { state: "attached", timeout: 15000 });
    await page.selectOption('select[name="lapA"]', "r:x-1");
    await page.waitForSelector("text=the lap's trace is damaged", { timeout: 10000 });
    expect(await page.locator("header.top").count()).toBe(1);
    await page.screenshot({ path: join(artifacts, "laps-damaged-phone.png"), fullPage: true });
    await fresh.close();
  });

  it("after laps of the demo the coach widget gives a tip per corner and the map has its outline and the cars", async () => {
    if (prog.mock) return;
    // Laps are recorded from the stream in any case; the widgets draw only while the page is in front.
    await watcher.bringToFront();
    await watcher.waitForFunction(
      () => {
        const c = (window as any).__vtCoach?.();
        return c && c.laps.length >= 2 && c.corners.some((x: { tip: string | null }) => x.tip);
      },
      null,
      { timeout: 260000, polling: 1000 },
    );
    const coach = await watcher.evaluate(() => (window as any).__vtCoach());
    await watcher.evaluate(() => (location.hash = "home"));
    await watcher.waitForSelector('[data-w="coach"] .cornerchips', { timeout: 10000 });
    await expect.poll(() => watcher.locator('[data-w="coach"] .tips li').count()).toBeGreaterThan(0);
    const tips = await watcher.$$eval('[data-w="coach"] .tips li', (li) => li.map((x) => x.textContent ?? ""));
    expect(tips.length).toBeGreaterThan(0);
    expect(tips.length).toBeLessThanOrEqual(3);
    for (const tip of tips) expect(tip).toMatch(/^Corner \d+: .+ \+\d\.\d\d s$/);
    // Every corner of the reference has its figure, and each losing corner its tip.
    expect(await watcher.locator('[data-w="coach"] .cornerchips .chip').count()).toBe(coach.corners.length);
    expect(coach.corners.length).toBeGreaterThanOrEqual(8);
    for (const c of coach.corners) if (c.lost > 0.03) expect(c.tip).toBeTruthy();
    await watcher.screenshot({ path: join(artifacts, "home-coach-1920x1080.png"), fullPage: true });

    // The first whole lap of the real-time demo draws the outline (the demo leaves the track every
    // 170 s of its time, which spoils the lap around it, so it may take the next one).
    const seen: string[] = [];
    const poll = setInterval(async () => seen.push(JSON.stringify(await mapper.evaluate(() => (window as any).__vtMap?.()).catch(() => null))), 10000);
    try {
      await mapper.waitForFunction(() => (window as any).__vtMap?.().laps >= 1, null, { timeout: 250000, polling: 1000 });
    } finally {
      clearInterval(poll);
      if (seen.length) console.log("[e2e] map while waiting: " + seen.join(" "));
    }
    const m = await mapper.evaluate(() => (window as any).__vtMap());
    expect(m.key).toBe("demo_9001");
    expect(m.N).toBe(720);
    await mapper.bringToFront();
    await mapper.evaluate(() => (location.hash = "home"));
    await mapper.waitForSelector("text=Laps in the outline", { timeout: 10000 });
    // The outline and the player's dot are on the canvas.
    const pixels = () => mapper.$eval('[data-w="map"] canvas', (c) => {
      const cv = c as HTMLCanvasElement;
      const d = cv.getContext("2d")!.getImageData(0, 0, cv.width, cv.height).data;
      let drawn = 0;
      let accent = 0;
      for (let i = 0; i < d.length; i += 4) {
        if (d[i + 3] > 0) drawn++;
        if (d[i] < 110 && d[i + 1] > 140 && d[i + 2] > 230) accent++; // the player's blue dot
      }
      return { drawn, accent };
    });
    await expect.poll(async () => (await pixels()).drawn).toBeGreaterThan(2000);
    await expect.poll(async () => (await pixels()).accent).toBeGreaterThan(20);
    const px = await pixels();
    expect(px.drawn).toBeGreaterThan(2000);
    expect(px.accent).toBeGreaterThan(20);
    // The page stored the map with the program, for every screen.
    const stored = await (await fetch(mapProg.url + "/api/map?key=demo_9001", { headers: { Cookie: "gn_lt=" + mapProg.token } })).json();
    expect(stored.laps).toBeGreaterThanOrEqual(1);
    expect(stored.x.length).toBe(720);
    await mapper.screenshot({ path: join(artifacts, "home-map-1920x1080.png"), fullPage: true });
    await mapper.setViewportSize(PHONE);
    await drawn(mapper);
    await mapper.screenshot({ path: join(artifacts, "home-map-390x844.png"), fullPage: true });
    await mapper.close();
    await watcher.bringToFront();
  }, 480000);

  it("the lap analyzer plots two laps against each other, also a lap the program recorded", async () => {
    if (prog.mock) return;
    await watcher.evaluate(() => (location.hash = "laps"));
    await watcher.waitForSelector("#v-laps .chart .uplot", { timeout: 15000 });
    expect(await watcher.locator("#v-laps .chart .uplot").count()).toBe(4);
    const rows = await watcher.locator("#v-laps table.braketable tbody tr").count();
    expect(rows).toBeGreaterThanOrEqual(5);
    expect(await watcher.textContent("#v-laps table.braketable")).toMatch(/≈ 0 m|[+−]\d+ m/);
    await watcher.screenshot({ path: join(artifacts, "laps-1920x1080.png"), fullPage: true });
    // A lap from the program's own recordings as lap B.
    const recorded = await watcher.$$eval('select[name="lapB"] option', (os) => os.map((o) => (o as HTMLOptionElement).value).filter((v) => v.startsWith("r:")));
    expect(recorded.length).toBeGreaterThan(0);
    await watcher.selectOption('select[name="lapB"]', recorded[0]);
    await watcher.waitForFunction(() => document.querySelectorAll("#v-laps .chart .uplot").length === 4 && !document.querySelector("#v-laps .warn"), null, { timeout: 15000 });
    await watcher.setViewportSize(PHONE);
    await expect.poll(() => watcher.evaluate(() => document.documentElement.scrollWidth)).toBeLessThanOrEqual(PHONE.width);
    await watcher.screenshot({ path: join(artifacts, "laps-390x844.png"), fullPage: true });
    await watcher.setViewportSize(DESK);
  });

  it("the coach view compares a lap corner by corner and the strategy view plans the stops", async () => {
    if (prog.mock) return;
    await watcher.evaluate(() => (location.hash = "coach"));
    await watcher.waitForSelector("#v-coach table.cornertable tbody tr", { timeout: 15000 });
    expect(await watcher.locator("#v-coach table.cornertable tbody tr").count()).toBeGreaterThanOrEqual(8);
    await watcher.screenshot({ path: join(artifacts, "coach-1920x1080.png"), fullPage: true });
    await watcher.setViewportSize(PHONE);
    await drawn(watcher);
    await watcher.screenshot({ path: join(artifacts, "coach-390x844.png"), fullPage: true });
    await watcher.setViewportSize(DESK);

    await watcher.evaluate(() => (location.hash = "strategy"));
    await watcher.waitForSelector("#v-strategy .stat", { timeout: 15000 });
    const inputs = watcher.locator("#v-strategy input[inputmode=decimal]");
    await inputs.nth(0).fill("3");
    await inputs.nth(2).fill("40");
    await watcher.waitForFunction(() => /Stops\s*[1-9]/i.test(document.querySelector("#v-strategy")?.textContent ?? ""), null, { timeout: 5000 });
    await watcher.screenshot({ path: join(artifacts, "strategy-1920x1080.png"), fullPage: true });
  });

  it("draws the live view with every widget, the map's outline and the coach (frame time printed)", async () => {
    if (prog.mock) return;
    await watcher.evaluate(() => {
      localStorage.setItem("gn.hiddenW", JSON.stringify([]));
      location.hash = "live";
    });
    await watcher.reload();
    await watcher.waitForSelector('[data-w="map"] canvas', { timeout: 15000 });
    // Measured once the view draws its frames.
    await expect.poll(() => watcher.evaluate(() => (window as any).__vtPerf?.frames ?? 0)).toBeGreaterThan(10);
    await watcher.evaluate(() => {
      const p = (window as any).__vtPerf;
      p.frames = 0;
      p.total = 0;
      p.max = 0;
    });
    await watcher.waitForTimeout(5000);
    const p = await watcher.evaluate(() => ({ ...(window as any).__vtPerf, last: undefined }));
    const per = p.total / Math.max(1, p.frames);
    console.log(`[e2e] live view with every widget, map outline and coach: ${(p.frames / 5).toFixed(1)} frames/s, ${per.toFixed(2)} ms per frame (max ${p.max.toFixed(1)} ms)`);
    expect(p.frames).toBeGreaterThan(0);
    expect(errors).toEqual([]);
  });
});

// Browser tests: the page against the real program (or the mock), in Debian's Chromium.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { type BrowserContext, type Page } from "playwright-core";
import { mkdirSync, statSync, readdirSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { persistentChromium, type PersistentChromium } from "./browser";
import { startProgram, type Running } from "./server";

const webDir = resolve(fileURLToPath(new URL(".", import.meta.url)), "..");
const artifacts = join(webDir, "e2e-artifacts");

const LIVE = [
  "flag", "dash", "timing", "deltabar", "map", "relative", "compare", "radar", "boost", "gg", "stats", "inputs",
  "fuel", "pit", "sectors", "gaps", "incidents", "coach", "brakes", "engine", "tyres", "standings", "telemetry",
];

let prog: Running;
let ctx: BrowserContext;
let chrome: PersistentChromium;

async function open(path: string, w = 1600, h = 1400): Promise<Page> {
  const page = await ctx.newPage();
  await page.setViewportSize({ width: w, height: h });
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  (page as any).__errors = errors;
  await page.goto(prog.url + path);
  return page;
}

/** A fingerprint of what a widget shows: its text plus the pixels of its canvases. */
async function fingerprint(page: Page, id: string): Promise<string> {
  return page.evaluate((id) => {
    const el = document.querySelector(`[data-w="${id}"] .wb`) as HTMLElement | null;
    if (!el) return "";
    let s = el.textContent ?? "";
    el.querySelectorAll("canvas").forEach((c) => {
      try {
        s += "|" + (c as HTMLCanvasElement).toDataURL().length + ":" + (c as HTMLCanvasElement).toDataURL().slice(-64);
      } catch {
        s += "|?";
      }
    });
    return s;
  }, id);
}

beforeAll(async () => {
  mkdirSync(artifacts, { recursive: true });
  prog = await startProgram(webDir);
  chrome = await persistentChromium(prog);
  ctx = chrome.ctx;
});

afterAll(async () => {
  await chrome?.close();
  await prog?.stop();
  const assets = join(webDir, "dist", "assets");
  let total = 0;
  const files: string[] = [];
  for (const f of readdirSync(assets)) {
    const n = statSync(join(assets, f)).size;
    total += n;
    files.push(`${f} ${(n / 1024).toFixed(1)} KiB`);
  }
  console.log(`[e2e] built bundle: ${(total / 1024).toFixed(1)} KiB (${files.join(", ")})`);
});

describe("live page", () => {
  it("finds the server, streams the wanted variables and every live widget shows moving values", async () => {
    const page = await open("/#live");
    await page.waitForSelector("#conn.on", { timeout: 15000 });
    expect(await page.evaluate(() => (window as any).__vtMode)).toBe("bridge");
    const streamURL: string = await page.evaluate(() => (window as any).__vtStream);
    expect(streamURL).toMatch(/^\/api\/stream\?vars=/);
    expect(streamURL).toContain("CarIdxLapDistPct");
    expect(streamURL).toContain("hz=30");

    // Show the widgets that are hidden by default and move one: saved in gn.hiddenW and gn.order.
    await page.click("text=Edit layout");
    await page.click("text=+ Standings");
    await page.click("text=+ Telemetry");
    await page.click("text=+ What Vantor costs");
    await page.click('[data-w="map"] button[aria-label="Move earlier"]');
    await page.click("text=Done");
    const saved = await page.evaluate(() => ({
      hidden: JSON.parse(localStorage.getItem("gn.hiddenW") ?? "null"),
      order: JSON.parse(localStorage.getItem("gn.order") ?? "null"),
    }));
    expect(saved.hidden).toEqual([]);
    expect(saved.order.indexOf("map")).toBeLessThan(saved.order.indexOf("deltabar"));
    // The boost widget hides itself on a car without drag reduction, push-to-pass or hybrid (the demo's).
    for (const id of LIVE) await page.waitForSelector(`[data-w="${id}"]`, { state: id === "boost" ? "attached" : "visible" });

    // What Vantor costs the computer: its processor share and memory, as the program measures them.
    await page.waitForFunction(
      () => /\d+\.\d % of a core/.test(document.querySelector('[data-w="cost"]')?.textContent ?? ""),
      null,
      { timeout: 10000 },
    );
    expect(await page.textContent('[data-w="cost"]')).toMatch(/Vantor memory\d+ MB/);

    // Names, gaps, licences, ratings and estimates in the tables.
    await page.waitForFunction(() => document.querySelectorAll('[data-w="relative"] tr').length >= 3, null, { timeout: 10000 });
    const rel = await page.textContent('[data-w="relative"]');
    expect(rel).toMatch(/[−+]\d+\.\d/);
    expect(rel).toMatch(/\d\.\dk/);
    expect(await page.locator('[data-w="relative"] .lic').count()).toBeGreaterThan(0);
    const std = await page.textContent('[data-w="standings"]');
    expect(std).toMatch(/SoF \d+/);
    expect(std).toMatch(/Leader|\+\d+\.\d/);
    expect(await page.locator('[data-w="standings"] td.good, [data-w="standings"] td.bad').count()).toBeGreaterThan(0);

    // Every widget changes within a few seconds (the radar may instead have hidden itself when clear,
    // boost values depend on the place on the lap, and tyres change from lap to lap).
    const first = new Map<string, string>();
    for (const id of LIVE) first.set(id, await fingerprint(page, id));
    const moved = new Set<string>();
    const end = Date.now() + 12000;
    while (moved.size < LIVE.length && Date.now() < end) {
      await page.waitForTimeout(700);
      for (const id of LIVE) if (!moved.has(id) && (await fingerprint(page, id)) !== first.get(id)) moved.add(id);
    }
    const still = LIVE.filter((id) => !moved.has(id));
    const radarClear = (await page.getAttribute('[data-w="radar"] .radar', "data-radar")) === "clear";
    // Tyre temperatures and wear, and the pit calculation from the steady fuel per lap, move once per lap
    // in the demo.
    const allowed = still.filter((id) => (id === "radar" && radarClear) || id === "boost" || id === "tyres" || id === "pit");
    if (allowed.length) console.log(`[e2e] static during the sample (allowed): ${allowed.join(", ")}`);
    expect(still.filter((id) => !allowed.includes(id))).toEqual([]);
    // The demo's MX-5 has neither drag reduction nor push-to-pass: the boost widget shows neither.
    expect(await page.textContent('[data-w="boost"]')).not.toMatch(/DRS|Push/);

    // Nothing from telemetry or the session text is ever parsed as markup.
    expect(await page.evaluate(() => (window as any).__xss)).toBeUndefined();
    expect(await page.locator(".widget img").count()).toBe(0);
    if (prog.mock) expect(await page.textContent('[data-w="standings"]')).toContain("<img src=x onerror=window.__xss=1>");

    await page.screenshot({ path: join(artifacts, "live.png"), fullPage: true });
    expect((page as any).__errors).toEqual([]);
    await page.close();
  });

  it("measures the main-thread time per frame while every widget updates at 30 Hz", async () => {
    const page = await open("/#live");
    await page.waitForSelector("#conn.on", { timeout: 15000 });
    await page.waitForTimeout(2000);
    const cdp = await ctx.newCDPSession(page);
    await cdp.send("Performance.enable");
    const metric = async () => {
      const m = (await cdp.send("Performance.getMetrics")).metrics as { name: string; value: number }[];
      return Object.fromEntries(m.map((x) => [x.name, x.value]));
    };
    await page.evaluate(() => {
      const p = (window as any).__vtPerf;
      p.frames = 0;
      p.total = 0;
      p.max = 0;
    });
    const a = await metric();
    await page.waitForTimeout(5000);
    const b = await metric();
    const p = await page.evaluate(() => ({ ...(window as any).__vtPerf, last: undefined }));
    const perFrameJs = p.total / Math.max(1, p.frames);
    const task = ((b.TaskDuration - a.TaskDuration) * 1000) / Math.max(1, p.frames);
    const fps = p.frames / 5;
    console.log(
      `[e2e] frames drawn: ${fps.toFixed(1)}/s; widget update time per frame: ${perFrameJs.toFixed(2)} ms ` +
        `(max ${p.max.toFixed(1)} ms); all main-thread work per frame (scripts, style, layout, paint): ${task.toFixed(2)} ms`,
    );
    const per = (k: string) => (((b[k] - a[k]) * 1000) / Math.max(1, p.frames)).toFixed(2);
    console.log(
      `[e2e] per frame: script ${per("ScriptDuration")} ms, style ${per("RecalcStyleDuration")} ms, layout ${per("LayoutDuration")} ms`,
    );
    // The figures are printed for the record; the check is only that the widgets kept drawing.
    expect(p.frames).toBeGreaterThan(0);
    await page.close();
  });

  it("saves settings 250 ms after the last change, as the whole record", async () => {
    const page = await open("/#live");
    await page.waitForSelector("#conn.on", { timeout: 15000 });
    const posts: string[] = [];
    page.on("request", (r) => {
      if (r.url().endsWith("/api/config") && r.method() === "POST") posts.push(r.postData() ?? "");
    });
    await page.click('[data-w="deltabar"] button.gear');
    await page.waitForSelector('[data-w="deltabar"] .wset');
    // Three quick edits, 50 ms apart, inside the page.
    await page.evaluate(async () => {
      const label = [...document.querySelectorAll('[data-w="deltabar"] .wset label')].find((l) => l.textContent?.startsWith("Full bar at"))!;
      const input = label.querySelector("input") as HTMLInputElement;
      for (const v of ["1.5", "2", "2.5"]) {
        input.value = v;
        input.dispatchEvent(new Event("change", { bubbles: true }));
        await new Promise((r) => setTimeout(r, 50));
      }
    });
    await page.waitForTimeout(900);
    expect(posts.length).toBe(1);
    const body = JSON.parse(posts[0]);
    expect(body.ui.delta.range).toBe(2.5);
    expect(body).not.toHaveProperty("positions");
    expect(body).toHaveProperty("closeOnExit");
    const got = await (await fetch(prog.url + "/api/config", { headers: prog.token ? { Cookie: "gn_lt=" + prog.token } : {} })).json();
    expect(got.config.ui.delta.range).toBe(2.5);
    await page.close();
  });
});

describe("overlay mode", () => {
  it("shows only the listed widgets, transparent and scaled, and posts moves and visibility", async () => {
    const page = await open("/?overlay=relative,radar&bg=transparent&scale=1.5&fl=1", 600, 420);
    const reqs: string[] = [];
    page.on("request", (r) => {
      if (r.method() === "POST" && r.url().includes("/api/overlay/")) reqs.push(r.url().slice(prog.url.length));
    });
    await page.waitForSelector('[data-w="relative"] tr', { timeout: 15000 });
    expect(await page.title()).toBe("Vantor overlay · relative+radar");
    const cls = await page.evaluate(() => document.documentElement.className);
    expect(cls).toContain("ov");
    expect(cls).toContain("ov-clear");
    expect(await page.evaluate(() => (document.body.style as any).zoom)).toBe("1.5");
    const ids = await page.$$eval(".widget", (els) => els.map((e) => e.getAttribute("data-w")));
    expect(ids).toEqual(["relative", "radar"]);
    expect(await page.locator("#splash").count()).toBe(0);
    await page.evaluate(() => (window as any).gnVisible(false));
    await page.waitForTimeout(1500);
    expect(reqs.some((u) => /^\/api\/overlay\/move\?w=relative&x=-?\d+&y=-?\d+&width=\d+&height=\d+$/.test(u))).toBe(true);
    expect(reqs).toContain("/api/overlay/visible?w=relative&on=0");
    await page.screenshot({ path: join(artifacts, "overlay.png") });
    await page.close();
  });

  it("reads the fragment form", async () => {
    const page = await open("/#overlay-map-radar", 500, 600);
    await page.waitForSelector('[data-w="map"] canvas', { timeout: 15000 });
    expect(await page.title()).toBe("Vantor overlay · map+radar");
    const ids = await page.$$eval(".widget", (els) => els.map((e) => e.getAttribute("data-w")));
    expect(ids).toEqual(["map", "radar"]);
    // The map takes the height the window leaves after the other widget of the overlay.
    const h = await page.$eval('[data-w="map"] canvas', (c) => (c as HTMLCanvasElement).clientHeight);
    const radar = await page.$eval('[data-w="radar"]', (e) => (e as HTMLElement).offsetHeight);
    expect(h).toBe(600 - 70 - (radar + 6));
    await page.close();
  });
});

describe("data views", () => {
  it("lists every variable with its live value and the session text for administrators", async () => {
    const page = await ctx.newPage();
    await page.route("**/api/sync", (r) => r.fulfill({ json: { signedIn: true, admin: true } }));
    await page.goto(prog.url + "/#data");
    await page.waitForSelector("#v-data table.data tbody tr", { timeout: 15000 });
    expect(await page.evaluate(() => (window as any).__vtStream)).toBe("/api/stream?vars=*&hz=30");
    await page.fill('#v-data input[aria-label="Filter"]', "Speed");
    await page.waitForFunction(() => /Speed\s*\d/.test(document.querySelector("#v-data table.data")?.textContent ?? ""));
    expect(await page.textContent("#v-data pre")).toContain("DriverInfo:");
    await page.close();
  });

  it("hides them from everyone else", async () => {
    const page = await open("/#data");
    await page.waitForSelector("#v-live", { timeout: 15000 });
    // The analysis tab holds the race journal and "My races" for everyone; the data views are not among its views.
    await page.locator('[data-tab="analysis"]').click();
    await page.waitForSelector('[data-view="races"]', { timeout: 15000 });
    expect(await page.locator('[data-view="data"], [data-view="fulltelemetry"]').count()).toBe(0);
    expect(await page.locator('[data-view="tracks"]').count()).toBe(1);
    expect(await page.locator('[data-view="cloudlaps"]').count()).toBe(1);
    await page.close();
  });
});

describe("local mode", () => {
  it("treats a server of another app as none", async () => {
    const page = await ctx.newPage();
    await page.route("**/api/info", (r) => r.fulfill({ json: { app: "Something" } }));
    await page.route("**/api/stream**", (r) => r.abort());
    await page.goto(prog.url + "/#live");
    await page.waitForSelector("#conn.off", { timeout: 10000 });
    expect(await page.evaluate(() => (window as any).__vtMode)).toBe("local");
    expect(await page.textContent(".notice")).toContain("Not connected");
    await page.evaluate(() => localStorage.setItem("gn.lang", JSON.stringify("es")));
    await page.reload();
    await page.waitForSelector("#conn.off", { timeout: 10000 });
    expect(await page.textContent(".notice")).toContain("Sin conexión");
    await page.evaluate(() => localStorage.setItem("gn.lang", JSON.stringify("en")));
    await page.close();
  });
});

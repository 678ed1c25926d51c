// Browser tests of the race analysis in the races view, in Chromium against the real program: the demo
// race that the program itself records (two laps at twenty times real speed) shows its findings below
// its report, at a 1920×1080 screen and a 390×844 phone; and an earlier race stored in the profile's
// "races.json" with a driver name that looks like markup shows the name as text, with the incidents
// placed at the corners the driver noted for the track.
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { type Browser, type BrowserContext, type Page } from "playwright-core";
import { mkdirSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { asProgramPage, launchChromium } from "./browser";
import { startProgram, type Running } from "./server";

const webDir = resolve(fileURLToPath(new URL(".", import.meta.url)), "..");
const artifacts = join(webDir, "e2e-artifacts");
const DESK = { width: 1920, height: 1080 };
const PHONE = { width: 390, height: 844 };
const NAME = `<img src=x onerror="window.__injected=1">Ana "Fast" O'Neil`;

let prog: Running;
let browser: Browser;
let ctx: BrowserContext;
const pages: Page[] = [];

/** An earlier race at the demo track: eight laps, one with an incident, another car's braking points. */
function storedRace() {
  const laps = [];
  for (let n = 1; n <= 8; n++) {
    laps.push({ n, t: n === 1 ? 96.4 : 90.2 + (n % 3) * 0.35 + (n > 4 ? 0.5 : 0), p: 6 - Math.min(n, 3), ...(n === 5 ? { i: 2 } : {}), f: 2.3 });
  }
  const corners = [420, 1190, 1610, 2230, 3300];
  return {
    id: "stored-1",
    when: Date.UTC(2026, 11, 1, 19, 0),
    track: "Vantor Demo Circuit · Full Course",
    trackId: 9001,
    car: "Global Mazda MX-5 Cup",
    carId: 67,
    start: 6,
    finish: 3,
    field: 12,
    inc: 2,
    pits: 0,
    irChange: 31,
    ir: 1650,
    sof: 1720,
    best: 90.2,
    fieldBest: 89.9,
    trackLen: 3602,
    laps,
    results: [
      { pos: 1, cpos: 1, name: NAME, car: "Global Mazda MX-5 Cup", laps: 8, inc: 0, best: 89.9 },
      { pos: 3, cpos: 3, name: "Me Driver", car: "Global Mazda MX-5 Cup", laps: 8, inc: 2, best: 90.2, me: true, irChange: 31 },
    ],
    brakes: [
      { name: "Me Driver", pos: 3, me: true, d: corners.map((c) => c - 80), vmin: [20, 22, 18, 16, 25] },
      { name: NAME, pos: 1, d: corners.map((c) => c - 60), vmin: [21.5, 23, 19.2, 16.1, 25] },
    ],
    incidents: [{ lap: 5, d: 1230, pts: 2, kind: "offtrack" }],
  };
}

async function open(path: string, size = DESK): Promise<Page> {
  const page = await ctx.newPage();
  pages.push(page);
  await page.setViewportSize(size);
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  (page as any).__errors = errors;
  await page.goto(prog.url + path);
  return page;
}

/** Opens the race's details and waits for its analysis. */
async function analysisOf(page: Page, index: number) {
  const race = page.locator(".race").nth(index);
  await race.waitFor({ timeout: 90000 });
  await race.locator(".race-open").click();
  const a = race.locator(".race-panels .analysis");
  await a.waitFor({ timeout: 15000 });
  return a;
}

beforeAll(async () => {
  mkdirSync(artifacts, { recursive: true });
  prog = await startProgram(webDir, {
    // A demo race that ends two laps after the start, at twenty times real speed.
    args: ["-cloud-demo", "-demo-rate", "20", "-demo-laps", "2"],
    env: { DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/vantor-test-bus" },
    prepare: (home) => {
      const dir = join(home, "config", "Vantor", "profiles", "p1");
      mkdirSync(dir, { recursive: true });
      writeFileSync(join(dir, "races.json"), JSON.stringify([storedRace()]));
      writeFileSync(
        join(dir, "notes.json"),
        JSON.stringify({ "9001": { trackId: 9001, track: "Vantor Demo Circuit · Full Course", corners: [{ n: 1, dist: 420, note: "" }, { n: 4, dist: 1190, note: "" }, { n: 7, dist: 2230, note: "" }] } }),
      );
    },
  });
  browser = await launchChromium();
  ctx = await asProgramPage(await browser.newContext(), prog);
});

afterEach(async () => {
  for (const p of pages.splice(0)) await p.close().catch(() => {});
});

afterAll(async () => {
  await browser?.close().catch(() => {});
  await prog?.stop();
});

describe.skipIf(!!process.env.VANTOR_MOCK)("race analysis in the races view", () => {
  it("shows the findings of the demo race the program recorded, on a screen and on a phone", async () => {
    if (prog.mock) return;
    const page = await open("/#races");
    // The demo race is newer than the stored one: first in the list once it has ended.
    await page.waitForFunction(() => document.querySelectorAll(".race").length >= 2, null, { timeout: 120000, polling: 500 });
    const a = await analysisOf(page, 0);
    expect(await a.getAttribute("data-analysis")).not.toBe("stored-1");
    const findings = await a.locator(".insights li").allInnerTexts();
    expect(findings.length).toBeGreaterThan(0);
    for (const f of findings) expect(f.trim().length).toBeGreaterThan(10);
    expect(await a.locator("svg.lapbars rect").count()).toBeGreaterThanOrEqual(1);
    await page.screenshot({ path: join(artifacts, "race-analysis-1920x1080.png"), fullPage: true });
    await page.setViewportSize(PHONE);
    await expect.poll(() => page.evaluate(() => document.documentElement.scrollWidth)).toBeLessThanOrEqual(PHONE.width);
    await page.screenshot({ path: join(artifacts, "race-analysis-390x844.png"), fullPage: true });
    expect((page as any).__errors).toEqual([]);
  }, 180000);

  it("shows a stored race's driver names as text and its incident at the corner the driver noted", async () => {
    if (prog.mock) return;
    const page = await open("/#races");
    await page.waitForSelector(".race", { timeout: 15000 });
    const n = await page.locator(".race").count();
    const a = await analysisOf(page, n - 1);
    expect(await a.getAttribute("data-analysis")).toBe("stored-1");
    expect(await a.locator(".insights li").count()).toBeGreaterThan(0);
    // The other driver's name as typed, nowhere as markup.
    await a.locator(".remarks li").first().waitFor();
    expect(await a.locator("select option").first().innerText()).toBe("P1 " + NAME);
    expect(await a.locator(".remarks").innerText()).toContain(NAME);
    expect(await a.locator("img").count()).toBe(0);
    expect(await page.evaluate(() => (window as any).__injected)).toBeUndefined();
    // The off-track moment at 1230 m is at the corner noted at 1190 m.
    await a.locator("td", { hasText: /^T4$/ }).first().waitFor({ timeout: 10000 });
    expect((page as any).__errors).toEqual([]);
  });
});

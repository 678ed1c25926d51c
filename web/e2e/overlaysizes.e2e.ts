// Browser tests of the overlay pages at the window sizes the program opens them with: the content stays
// inside the window at the widget's default row count, and a column that gives way to a narrow window
// is named on the overlay. In Chromium against the real program on the demo race.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { type Browser, type BrowserContext, type Page } from "playwright-core";
import { mkdirSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { asProgramPage, launchChromium } from "./browser";
import { startProgram, type Running } from "./server";

const webDir = resolve(fileURLToPath(new URL(".", import.meta.url)), "..");
const artifacts = join(webDir, "e2e-artifacts");

let prog: Running;
let browser: Browser;
let ctx: BrowserContext;

beforeAll(async () => {
  mkdirSync(artifacts, { recursive: true });
  prog = await startProgram(webDir);
  browser = await launchChromium();
  ctx = await asProgramPage(await browser.newContext(), prog);
});

afterAll(async () => {
  await browser?.close().catch(() => {});
  await prog?.stop();
});

interface Fit {
  overflowY: number;
  overflowX: number;
  outside: string[];
  rows: Record<string, number>;
  free: number;
  rowH: number;
  hidden: string | null;
  hint: string;
}

/** How the overlay page sits in its window: overflow, elements past an edge, table rows, free space below. */
function measure(page: Page): Promise<Fit> {
  return page.evaluate(() => {
    const de = document.documentElement;
    const W = de.clientWidth;
    const H = de.clientHeight;
    const outside: string[] = [];
    for (const el of document.querySelectorAll<HTMLElement>(".ovgrid *")) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 && r.height === 0) continue;
      if (r.right > W + 0.5 || r.bottom > H + 0.5 || r.left < -0.5 || r.top < -0.5)
        outside.push(`${el.tagName.toLowerCase()}.${el.className} ${Math.round(r.right)}×${Math.round(r.bottom)}`);
    }
    const rows: Record<string, number> = {};
    let rowH = 0;
    for (const w of document.querySelectorAll<HTMLElement>(".ovgrid [data-w]")) {
      const trs = w.querySelectorAll("tbody tr");
      if (!trs.length) continue;
      rows[w.dataset.w!] = trs.length;
      rowH = trs[0].getBoundingClientRect().height;
    }
    const grid = document.querySelector(".ovgrid")!;
    const hint = document.querySelector<HTMLElement>(".cols-hidden");
    return {
      overflowY: de.scrollHeight - H,
      overflowX: de.scrollWidth - W,
      outside,
      rows,
      free: H - grid.getBoundingClientRect().bottom,
      rowH,
      hidden: hint?.dataset.hidden ?? null,
      hint: hint?.textContent ?? "",
    };
  });
}

async function overlay(widgets: string, width: number, height: number): Promise<Page> {
  const page = await ctx.newPage();
  await page.setViewportSize({ width, height });
  await page.goto(`${prog.url}/?overlay=${widgets}&win=1`);
  await expect.poll(() => page.evaluate(() => document.querySelectorAll(".ovgrid tbody tr, .ovgrid canvas").length), { timeout: 15000 }).toBeGreaterThan(0);
  return page;
}

/** The layout once it has settled: nothing past the window's edges (the rows fit on a resize observer). */
async function settled(page: Page): Promise<Fit> {
  await expect
    .poll(async () => {
      const m = await measure(page);
      return m.overflowY <= 0 && m.overflowX <= 0 && m.outside.length === 0 ? "inside" : JSON.stringify(m);
    }, { timeout: 10000 })
    .toBe("inside");
  return measure(page);
}

// The default window sizes of the program's overlay rules; the combined page at the size of its first widget.
const DEFAULTS: { widgets: string; width: number; height: number; rows: Record<string, number>; spare?: number }[] = [
  // The demo's driver runs 8th: the leaders and the cars around in one run, and the mark of those left out.
  // The longest list of the default settings has two rows more (five leaders, a mark, seven around, a mark).
  { widgets: "standings", width: 720, height: 440, rows: { standings: 12 }, spare: 2 },
  { widgets: "relative", width: 600, height: 380, rows: { relative: 7 } },
  { widgets: "radar", width: 260, height: 300, rows: {} },
];

describe.skipIf(!!process.env.VANTOR_MOCK)("overlay pages at their default window sizes", () => {
  it.each(DEFAULTS)("$widgets fits a $width×$height window with its default rows and every column", async (c) => {
    if (prog.mock) return;
    const page = await overlay(c.widgets, c.width, c.height);
    if (Object.keys(c.rows).length) await expect.poll(async () => (await measure(page)).rows, { timeout: 15000 }).toEqual(c.rows);
    const m = await settled(page);
    expect(m.rows).toEqual(c.rows);
    expect(m.hidden).toBeNull();
    if (c.spare) expect(m.free).toBeGreaterThanOrEqual(c.spare * m.rowH);
    await page.screenshot({ path: join(artifacts, `overlay-${c.widgets}-default.png`) });
    await page.close();
  });

  it("fits the relative with the radar into the relative's window by giving up rows around the player", async () => {
    if (prog.mock) return;
    const page = await overlay("relative,radar", 600, 380);
    // The radar's canvas may come before the relative's first rows.
    await expect.poll(async () => (await measure(page)).rows.relative ?? 0, { timeout: 15000 }).toBeGreaterThan(0);
    const m = await settled(page);
    expect(m.rows.relative).toBeGreaterThanOrEqual(3);
    expect(m.rows.relative).toBeLessThan(7);
    expect(m.rows.relative % 2).toBe(1); // as many cars ahead as behind
    expect(await page.textContent(".ovgrid [data-w='relative'] tr.me")).toContain("Demo Driver");
    await page.screenshot({ path: join(artifacts, "overlay-relative+radar-default.png") });
    await page.close();
  });

  it("names the columns that a narrow window leaves out", async () => {
    if (prog.mock) return;
    const page = await overlay("standings", 560, 440);
    await expect.poll(async () => (await measure(page)).hidden, { timeout: 15000 }).toContain("lic");
    const m = await settled(page);
    expect(m.hint).toContain("Licence");
    expect(m.hint).toContain("too narrow");
    expect(await page.$$(".ovgrid .lic")).toHaveLength(0);
    await page.screenshot({ path: join(artifacts, "overlay-standings-narrow.png") });
    await page.close();
  });
});

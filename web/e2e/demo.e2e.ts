// Browser tests of what a racer sees of the demo race: the track map of a page opened mid-lap, drawn
// from the first whole clean lap the page sees, and a race whose lap count agrees with its length, on a
// car (the MX-5) that shows no drag reduction or push-to-pass.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { type Browser, type Page } from "playwright-core";
import { resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { asProgramPage, launchChromium } from "./browser";
import { startProgram, type Running } from "./server";

const webDir = resolve(fileURLToPath(new URL(".", import.meta.url)), "..");

let browser: Browser;
const running: Running[] = [];

async function open(prog: Running, path: string): Promise<Page> {
  const ctx = await asProgramPage(await browser.newContext({ viewport: { width: 1600, height: 1200 } }), prog);
  const page = await ctx.newPage();
  await page.goto(prog.url + path);
  await page.waitForSelector("#conn.on", { timeout: 15000 });
  return page;
}

type MapState = { laps: number; from: string | null; lap: number; late: boolean; start: number; sampled: number };
const mapState = (page: Page) => page.evaluate(() => (window as any).__vtMap() as MapState);

beforeAll(async () => {
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close().catch(() => {});
  for (const p of running) await p.stop();
});

describe("the demo race as a racer sees it", () => {
  it("draws the map of a page opened mid-lap from the first whole clean lap, before that lap's line", async () => {
    // The demo race starts with the player 60 % into a lap, so the page joins a lap after its line.
    const prog = await startProgram(webDir, { args: ["-demo-rate", "3"] });
    running.push(prog);
    const page = await open(prog, "/#home");
    await expect.poll(async () => (await mapState(page)).sampled, { timeout: 20000 }).toBeGreaterThan(0);
    const joined = await mapState(page);
    expect(joined.late).toBe(true);
    expect(joined.laps).toBe(0);
    // While it is drawn the hint says how far the whole lap has come, counted from where the page joined.
    await expect.poll(() => page.textContent('[data-w="map"] .maphint'), { timeout: 20000 }).toMatch(/first clean lap: \d+ %/);

    await expect.poll(async () => (await mapState(page)).laps, { timeout: 120000, interval: 500 }).toBeGreaterThanOrEqual(1);
    const drawn = await mapState(page);
    expect(drawn.from).toBe("loop");
    // The outline came in the lap after the one the page joined, not a lap later.
    expect(drawn.lap).toBe(joined.lap + 1);
    await expect.poll(() => page.textContent('[data-w="map"]')).toContain("Laps in the outline: 1");
    expect(await page.locator('[data-w="map"] .maphint').count()).toBe(0);
  });

  it("ends the race at its length, and shows no DRS or push-to-pass on the MX-5", async () => {
    const prog = await startProgram(webDir, { args: ["-demo-rate", "20", "-demo-laps", "1"] });
    running.push(prog);
    const page = await open(prog, "/#live");
    const flag = () => page.textContent('[data-w="flag"]');
    await expect.poll(flag, { timeout: 15000 }).toMatch(/Lap \d+ \/ \d+/);
    const laps = (text: string | null) => {
      const m = /Lap (\d+) \/ (\d+)/.exec(text ?? "");
      return m ? [Number(m[1]), Number(m[2])] : [NaN, NaN];
    };
    // Through the flag and the cool-down lap the lap shown never passes the race's length.
    const seen: string[] = [];
    await expect
      .poll(
        async () => {
          const text = await flag();
          seen.push(text ?? "");
          const [lap, total] = laps(text);
          if (!(lap <= total)) return "lap " + lap + " of " + total;
          // Done when the flag is out and the car stands in its stall, in neutral.
          const gear = await page.textContent('[data-w="dash"] .gear');
          return /Chequered/.test(text ?? "") && gear === "N" ? "finished" : "racing";
        },
        { timeout: 60000, interval: 250 },
      )
      .toBe("finished");
    for (const text of seen) {
      const [lap, total] = laps(text);
      if (Number.isFinite(lap)) expect(lap).toBeLessThanOrEqual(total);
    }
    const [lap, total] = laps(await flag());
    expect(lap).toBe(total);
    expect(await page.textContent('[data-w="boost"]')).not.toMatch(/DRS|Push/);
  });
});

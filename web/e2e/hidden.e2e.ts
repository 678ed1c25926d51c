// A page nobody sees takes no frames: while the document is hidden (a minimised or covered window, a
// background tab) the page closes its live stream, and opens it again when it is shown. Headless
// Chromium always reports its pages visible, so the test gives the page a hidden document the way a
// browser does (visibilityState, hidden and the visibilitychange event); the program's own count of open
// streams says whether the page takes frames.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { type Page } from "playwright-core";
import { persistentChromium, type PersistentChromium } from "./browser";
import { startProgram, type Running } from "./server";

const webDir = resolve(fileURLToPath(new URL(".", import.meta.url)), "..");

let prog: Running;
let chrome: PersistentChromium;

beforeAll(async () => {
  prog = await startProgram(webDir);
  chrome = await persistentChromium(prog);
});

afterAll(async () => {
  await chrome?.close();
  await prog?.stop();
});

/** The streams the program has open, from its cost route (null when it does not tell). */
async function openStreams(): Promise<number | null> {
  const r = await fetch(prog.url + "/api/cost", { headers: { Cookie: `gn_lt=${prog.token ?? ""}` } });
  if (!r.ok) return null;
  const j = (await r.json()) as { streams?: number };
  return typeof j.streams === "number" ? j.streams : null;
}

function setHidden(page: Page, hidden: boolean): Promise<void> {
  return page.evaluate((hidden) => {
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (hidden ? "hidden" : "visible") });
    Object.defineProperty(document, "hidden", { configurable: true, get: () => hidden });
    document.dispatchEvent(new Event("visibilitychange"));
  }, hidden);
}

describe("hidden page", () => {
  it("closes its stream while hidden and takes frames again when shown", async (t) => {
    if (prog.mock) t.skip(); // the mock server keeps no count of its streams
    const page = await chrome.ctx.newPage();
    await page.goto(prog.url + "/#live");
    // The Live view shows moving values: frames arrive.
    await expect.poll(openStreams, { timeout: 20000 }).toBe(1);
    const speed = () => page.evaluate(() => document.querySelector('[data-w="dash"] .wb')?.textContent ?? "");
    const first = await speed();
    await expect.poll(speed, { timeout: 10000 }).not.toBe(first);

    await setHidden(page, true);
    await expect.poll(openStreams, { timeout: 10000 }).toBe(0);
    // The page still wants the same stream, for when it shows again.
    expect(await page.evaluate(() => (globalThis as any).__vtStream)).toMatch(/^\/api\/stream\?vars=/);

    await setHidden(page, false);
    await expect.poll(openStreams, { timeout: 10000 }).toBe(1);
    const again = await speed();
    await expect.poll(speed, { timeout: 10000 }).not.toBe(again);
    await page.close();
  });

  it("holds its audio context suspended while hidden and running again when shown", async () => {
    const page = await chrome.ctx.newPage();
    // The page's audio contexts, kept where the test can read their state.
    await page.addInitScript(() => {
      const Real = window.AudioContext;
      const made: AudioContext[] = ((globalThis as any).__audio = []);
      window.AudioContext = class extends Real {
        constructor(o?: AudioContextOptions) {
          super(o);
          made.push(this);
        }
      };
    });
    await page.goto(prog.url + "/#live");
    await page.waitForSelector('[data-w="dash"]');
    const states = () => page.evaluate(() => ((globalThis as any).__audio as AudioContext[]).map((a) => a.state).join(","));
    // A key press is the gesture that lets the page make its context for beeps.
    await page.keyboard.press("Shift");
    await expect.poll(states, { timeout: 10000 }).toBe("running");

    await setHidden(page, true);
    await expect.poll(states, { timeout: 10000 }).toBe("suspended");

    await setHidden(page, false);
    await expect.poll(states, { timeout: 10000 }).toBe("running");
    await page.close();
  });

  it("keeps the stream of an overlay page, which shows itself again from it", async (t) => {
    if (prog.mock) t.skip();
    const page = await chrome.ctx.newPage();
    await page.goto(prog.url + "/?overlay=dash");
    await expect.poll(openStreams, { timeout: 20000 }).toBe(1);
    await setHidden(page, true);
    // Frames keep arriving while hidden.
    const dash = () => page.evaluate(() => document.querySelector('[data-w="dash"] .wb')?.textContent ?? "");
    const shown = await dash();
    await expect.poll(dash, { timeout: 10000 }).not.toBe(shown);
    expect(await openStreams()).toBe(1);
    await page.close();
  });
});

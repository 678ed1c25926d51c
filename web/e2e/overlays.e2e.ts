// Browser tests of the overlays and cars views and of the window controls, against the real program
// (skipped against the mock server, which has no overlay or car routes).
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { type BrowserContext, type Page } from "playwright-core";
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { persistentChromium, type PersistentChromium } from "./browser";
import { startProgram, type Running } from "./server";

const webDir = resolve(fileURLToPath(new URL(".", import.meta.url)), "..");
const artifacts = join(webDir, "e2e-artifacts");

let prog: Running;
let ctx: BrowserContext;
let chrome: PersistentChromium;

async function open(path: string): Promise<Page> {
  const page = await ctx.newPage();
  await page.setViewportSize({ width: 1400, height: 1100 });
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  (page as any).__errors = errors;
  await page.goto(prog.url + path);
  return page;
}

async function config(page: Page): Promise<any> {
  return page.evaluate(async () => (await (await fetch("/api/config", { cache: "no-store" })).json()).config);
}

async function until<T>(fn: () => Promise<T>, ok: (v: T) => boolean, ms = 10000): Promise<T> {
  const end = Date.now() + ms;
  let v = await fn();
  while (!ok(v) && Date.now() < end) {
    await new Promise((r) => setTimeout(r, 100));
    v = await fn();
  }
  return v;
}

beforeAll(async () => {
  mkdirSync(artifacts, { recursive: true });
  prog = await startProgram(webDir);
  chrome = await persistentChromium(prog, false);
  ctx = chrome.ctx;
});

afterAll(async () => {
  await chrome?.close();
  await prog?.stop();
});

describe("overlays view", () => {
  it("opens, moves, resets and styles overlays through the program", async (t) => {
    if (prog.mock) return t.skip();
    const page = await open("/#overlays");
    await page.evaluate(() => localStorage.setItem("gn.lang", JSON.stringify("en")));
    await page.reload();
    await page.waitForSelector("#overlay-windows tr[data-w='relative']");
    // Without an administrator account the view says why nothing opens, and Open is not offered.
    expect(await page.textContent("#overlay-windows")).toContain("administrator account");
    expect(await page.isDisabled("#overlay-windows tr[data-w='relative'] .ov-open")).toBe(true);

    // The widgets that open on track, lock all and opacity are settings.
    await page.check("#overlay-windows tr[data-w='relative'] .ov-auto");
    await page.check("#overlay-windows tr[data-w='fuel'] .ov-auto");
    await page.check("#ov-lock");
    await page.fill("#ov-alpha", "128");
    await page.dispatchEvent("#ov-alpha", "change");
    const c = await until(() => config(page), (c) => c.lock === true && c.alpha === 128 && (c.autoWidgets ?? []).length === 2);
    expect(c.autoWidgets).toEqual(["relative", "fuel"]);
    expect(c.lock).toBe(true);
    expect(c.alpha).toBe(128);

    // The screen editor: a saved place shows on the picture of the screens and moves with the mouse.
    await page.evaluate(() => fetch("/api/overlay/move?w=map&x=100&y=100&width=440&height=480", { method: "POST" }));
    const rect = await page.waitForSelector("#screen-editor .ovrect[data-w='map']");
    await rect.scrollIntoViewIfNeeded();
    const box = (await rect.boundingBox())!;
    const k = await page.evaluate(() => {
      const pic = document.querySelector("#screen-editor .screens") as HTMLElement;
      return pic.getBoundingClientRect().width;
    });
    await page.mouse.move(box.x + 10, box.y + 10);
    await page.mouse.down();
    await page.mouse.move(box.x + 40, box.y + 30, { steps: 5 });
    await page.mouse.up();
    const moved = await until(() => config(page), (c) => c.positions?.map?.[0] !== 100);
    const [x, y, w, h] = moved.positions.map;
    expect(x).toBeGreaterThan(100);
    expect(y).toBeGreaterThan(100);
    expect([w, h]).toEqual([440, 480]);
    expect(Number.isInteger(x) && Number.isInteger(y)).toBe(true);
    expect(k).toBeGreaterThan(100);
    // Its corner sizes it.
    const grip = (await page.$("#screen-editor .ovrect[data-w='map'] .grip"))!;
    // The grip on the screen before it is taken (on a scrolled page the drag would miss it).
    await grip.scrollIntoViewIfNeeded();
    const g = (await grip.boundingBox())!;
    await page.mouse.move(g.x + 4, g.y + 4);
    await page.mouse.down();
    await page.mouse.move(g.x + 24, g.y + 14, { steps: 4 });
    await page.mouse.up();
    const sized = await until(() => config(page), (c) => c.positions?.map?.[2] !== 440);
    expect(sized.positions.map[2]).toBeGreaterThan(440);
    expect(sized.positions.map[3]).toBeGreaterThan(480);
    await page.screenshot({ path: join(artifacts, "overlays-view.png"), fullPage: true });

    await page.click("#ov-reset");
    expect((await until(() => config(page), (c) => Object.keys(c.positions ?? {}).length === 0)).positions).toEqual({});
    await page.waitForSelector("#screen-editor .ovrect[data-w='map']", { state: "detached" });
    expect((page as any).__errors).toEqual([]);
    await page.close();
  });

  it("switches start with the desktop session", async (t) => {
    if (prog.mock) return t.skip();
    const page = await open("/#overlays");
    await page.waitForSelector("#ov-desktop");
    const entry = join(prog.home, "config", "autostart", "vantor.desktop");
    await page.check("#ov-desktop");
    await until(async () => existsSync(entry), (v) => v);
    expect(readFileSync(entry, "utf8")).toMatch(/^Exec=".*\/vantor" -minimized$/m);
    await page.uncheck("#ov-desktop");
    expect(await until(async () => existsSync(entry), (v) => !v)).toBe(false);
    await page.close();
  });
});

describe("cars view", () => {
  it("lists the car driven now and saves, applies, deletes and forgets its profile", async (t) => {
    if (prog.mock) return t.skip();
    const page = await open("/#cars");
    const row = "#cars tr[data-car='mx5 mx52016']";
    await page.waitForSelector(row, { timeout: 15000 });
    expect(await page.textContent(row)).toContain("Global Mazda MX-5 Cup");
    expect(await page.textContent(row)).toContain("driving now");
    expect(await page.textContent(row)).toContain("no profile");

    // Saved with the overlays that open on track now (set in the test before: relative and fuel).
    await page.click(`${row} .car-save-ov`);
    await page.waitForSelector(`${row} .car-apply`);
    expect(await page.textContent(row)).toContain("Relative, Fuel");
    await page.click(`${row} .car-apply`);
    await page.click(`${row} .car-delete`);
    await until(async () => (await page.textContent(row)) ?? "", (s) => s.includes("no profile"));

    // The general profile is apart from the cars.
    await page.click("#car-general .car-save");
    await until(async () => (await page.textContent("#car-general")) ?? "", (s) => s.includes("keeps the overlays"));

    // Forgotten, the car comes back on the watcher's next round while it is still driven.
    await page.check(`${row} input[type=checkbox]`);
    await page.click("#car-forget");
    await page.waitForSelector(row, { state: "detached" });
    await page.waitForSelector(row, { timeout: 15000 });
    await page.screenshot({ path: join(artifacts, "cars-view.png"), fullPage: true });
    expect((page as any).__errors).toEqual([]);
    await page.close();
  });
});

describe("window controls", () => {
  it("stay reachable while the first-start language dialog is shown", async (t) => {
    if (prog.mock) return t.skip();
    const page = await ctx.newPage();
    await page.setViewportSize({ width: 1200, height: 800 });
    // The program's window binds gnWin; here a stand-in writes down its calls.
    await page.addInitScript(() => {
      localStorage.removeItem("gn.lang");
      (window as any).__calls = [];
      (window as any).gnWin = (a: string) => {
        (window as any).__calls.push(a);
        return Promise.resolve(false);
      };
    });
    await page.goto(prog.url + "/");
    await page.waitForSelector(".modal[role=dialog]");
    await page.click(".titlebar button[aria-label=close]");
    await page.click(".titlebar button[aria-label=minimise]");
    const bar = (await (await page.$(".titlebar"))!.boundingBox())!;
    await page.mouse.move(bar.x + 200, bar.y + bar.height / 2);
    await page.mouse.down();
    await page.mouse.up();
    expect(await page.evaluate(() => (window as any).__calls)).toEqual(["close", "min", "drag"]);
    expect(await page.isVisible(".modal[role=dialog]")).toBe(true);
    await page.close();
  });
});

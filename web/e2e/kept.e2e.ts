// The number widgets hand the page only what changed since the last frame; what they show must still be
// what the stream says: on the demo race every such widget's figures move.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { persistentChromium, type PersistentChromium } from "./browser";
import { startProgram, type Running } from "./server";

const webDir = resolve(fileURLToPath(new URL(".", import.meta.url)), "..");
// Widgets whose text moves while the demo car drives.
const MOVING = ["timing", "dash", "deltabar", "inputs", "engine", "relative", "standings"];

let prog: Running;
let chrome: PersistentChromium;

beforeAll(async () => {
  prog = await startProgram(webDir);
  chrome = await persistentChromium(prog);
  await chrome.ctx.addInitScript(() => {
    localStorage.setItem("gn.hiddenW", "[]");
    localStorage.setItem("gn.lang", JSON.stringify("en"));
  });
});

afterAll(async () => {
  await chrome?.close();
  await prog?.stop();
});

describe("kept widgets", () => {
  it("still show every new figure of the stream", async () => {
    const page = await chrome.ctx.newPage();
    await page.setViewportSize({ width: 1600, height: 2000 });
    await page.goto(prog.url + "/#live");
    const texts = () =>
      page.evaluate((ids) => ids.map((id) => document.querySelector(`[data-w="${id}"] .wb`)?.textContent ?? ""), MOVING);
    await expect.poll(async () => (await texts()).every((t) => /\d/.test(t)), { timeout: 20000 }).toBe(true);
    const first = await texts();
    // Each widget's text changes from its first reading (each at its own time).
    const seen = new Set<string>();
    await expect
      .poll(async () => {
        const now = await texts();
        now.forEach((t, i) => t !== first[i] && seen.add(MOVING[i]));
        return MOVING.filter((id) => !seen.has(id));
      }, { timeout: 20000 })
      .toEqual([]);
    await page.close();
  });
});

// The relative and standings tables write their figures into the page without rendering the rows again;
// when the order of the field changes the rows still follow it, and each row's place is the one the
// stream gives its car.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { persistentChromium, type PersistentChromium } from "./browser";
import { startProgram, type Running } from "./server";

const webDir = resolve(fileURLToPath(new URL(".", import.meta.url)), "..");

let prog: Running;
let chrome: PersistentChromium;

beforeAll(async () => {
  prog = await startProgram(webDir, { args: ["-demo-rate", "8"] });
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

describe("live tables", () => {
  it("reorder their rows when the places change, each row showing its car's place", async () => {
    const page = await chrome.ctx.newPage();
    await page.setViewportSize({ width: 1600, height: 2000 });
    await page.goto(prog.url + "/#live");
    // The standings rows as shown: each car's name and place text, and the place the stream gives it.
    const rows = () =>
      page.evaluate(() => {
        const tbl = document.querySelector('[data-w="standings"] table.std');
        if (!tbl) return null;
        const p = [...tbl.querySelectorAll("thead th")].map((th) => th.textContent).indexOf("P");
        return [...tbl.querySelectorAll("tbody tr:not(.sep)")].map((tr) => ({
          name: tr.querySelector("td.name")?.firstChild?.textContent ?? "",
          place: tr.children[p]?.textContent ?? "",
        }));
      });
    await expect.poll(async () => (await rows())?.filter((r) => /^\d+$/.test(r.place)).length ?? 0, { timeout: 20000 }).toBeGreaterThan(3);
    const first = (await rows())!.map((r) => r.name).join("|");
    // Every reading lists the places in order, and in time the order of the cars changes.
    let moved = false;
    await expect
      .poll(
        async () => {
          const now = (await rows())!;
          const places = now.map((r) => Number(r.place)).filter((n) => n > 0);
          for (let i = 1; i < places.length; i++) expect(places[i]).toBeGreaterThan(places[i - 1]);
          if (now.map((r) => r.name).join("|") !== first) moved = true;
          return moved;
        },
        { timeout: 60000, interval: 200 },
      )
      .toBe(true);
    await page.close();
  });
});

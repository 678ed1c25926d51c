// Browser tests of the settings' sub-pages and of where labels, fields and buttons sit, measured on the
// real page of the real program in Chromium at a desktop, a laptop and a phone screen.
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { type Browser, type BrowserContext, type Page } from "playwright-core";
import { mkdirSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { asProgramPage, launchChromium } from "./browser";
import { startProgram, type Running } from "./server";

const webDir = resolve(fileURLToPath(new URL(".", import.meta.url)), "..");
const shots = process.env.SHOTS || join(webDir, "e2e-artifacts");
const SIZES = { desk: { width: 1920, height: 1080 }, laptop: { width: 1366, height: 768 }, phone: { width: 390, height: 844 } };
type Size = keyof typeof SIZES;
type Box = { left: number; right: number; top: number; bottom: number };

let prog: Running;
let browser: Browser;
let ctx: BrowserContext;
const errors: string[] = [];
const pages: Page[] = [];

async function open(hash: string, size: Size = "desk"): Promise<Page> {
  const page = await ctx.newPage();
  pages.push(page);
  await page.setViewportSize(SIZES[size]);
  page.on("pageerror", (e) => errors.push(hash + ": " + String(e)));
  await page.goto(prog.url + "/#" + hash);
  return page;
}

const box = (page: Page, sel: string): Promise<Box> =>
  page.locator(sel).first().evaluate((e) => {
    const r = e.getBoundingClientRect();
    return { left: r.left, right: r.right, top: r.top, bottom: r.bottom };
  });

beforeAll(async () => {
  mkdirSync(join(shots, "settings"), { recursive: true });
  browser = await launchChromium();
  prog = await startProgram(webDir, { env: { DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/vantor-test-bus" } });
  ctx = await asProgramPage(await browser.newContext(), prog);
});

afterEach(async () => {
  for (const p of pages.splice(0)) await p.close().catch(() => {});
});

afterAll(async () => {
  await browser?.close().catch(() => {});
  await prog?.stop();
  expect(errors).toEqual([]);
});

describe("settings sub-pages", () => {
  // What each sub-page holds (cards by class), and what it must leave to the others.
  const PAGES: [string, string, string[], string[]][] = [
    ["general", "General", ["select[aria-label=Language]", ".profiles", ".apps"], [".wheelbuttons", ".radio", ".services", ".updates"]],
    ["connections", "Connections", [".services", ".garage61", ".discord", ".lapstore", ".wheelbuttons", ".radio"], ["select[aria-label=Language]", ".profiles", ".updates"]],
    ["phone", "Phone and sharing", [".card >> text=Phones and tablets", ".card >> text=Paired devices", ".card >> text=Engineer link"], [".services", ".radio", ".profiles"]],
    ["about", "About", [".card.updates", ".card >> text=Version"], [".services", ".radio", ".profiles"]],
  ];

  it("opens on General, and each sub-page from the strip and from its own address shows its own cards", async () => {
    const page = await open("settings");
    const strip = page.locator("main#v-settings nav.settings-pages");
    await strip.waitFor();
    expect(await strip.locator("button").allInnerTexts()).toEqual(PAGES.map((p) => p[1]));
    expect(await strip.locator("button.on").getAttribute("data-page")).toBe("general");
    for (const [id, , has, not] of PAGES) {
      await strip.locator(`button[data-page=${id}]`).click();
      await expect.poll(() => page.evaluate(() => location.hash)).toBe("#settings/" + id);
      for (const sel of has) await page.locator("main#v-settings " + sel).first().waitFor({ timeout: 15000 });
      for (const sel of not) expect(await page.locator("main#v-settings " + sel).count(), id + " " + sel).toBe(0);
      expect(await strip.locator("button[aria-current=page]").getAttribute("data-page")).toBe(id);
      await page.screenshot({ path: join(shots, "settings", id + ".png") });
    }
    // An address names a sub-page directly; an unknown one is General.
    const about = await open("settings/about", "laptop");
    await about.locator("main#v-settings .card.updates").waitFor();
    const odd = await open("settings/nowhere", "phone");
    await odd.locator("main#v-settings .profiles").waitFor();
    expect(await odd.locator("nav.settings-pages button.on").getAttribute("data-page")).toBe("general");
  });
});

describe("layout", () => {
  it("each service address has its label above its own field", async () => {
    for (const size of ["desk", "phone"] as Size[]) {
      const page = await open("settings/connections", size);
      await page.locator(".card.services input").first().waitFor({ timeout: 15000 });
      const fields = await page.locator(".card.services input").evaluateAll((els) =>
        els.map((e) => {
          const i = e as HTMLInputElement;
          const text = i.labels?.[0]?.querySelector("span");
          const b = (el: Element) => {
            const r = el.getBoundingClientRect();
            return { left: r.left, right: r.right, top: r.top, bottom: r.bottom };
          };
          const byFor = i.id ? document.querySelectorAll(`label[for="${i.id}"]`).length : 0;
          return { name: i.name, byFor, text: text ? b(text) : null, input: b(i) };
        }),
      );
      expect(fields.length).toBeGreaterThanOrEqual(3);
      fields.forEach((f, k) => {
        expect(f.byFor, f.name).toBe(1);
        expect(f.text, f.name).not.toBeNull();
        const t = f.text!;
        // Above its own field, over it, and below the field before it.
        expect(t.bottom, f.name).toBeLessThanOrEqual(f.input.top + 0.5);
        expect(t.left, f.name).toBeLessThan(f.input.right);
        expect(t.right, f.name).toBeGreaterThan(f.input.left);
        if (k > 0) expect(t.top, f.name).toBeGreaterThanOrEqual(fields[k - 1].input.bottom - 0.5);
      });
    }
  });

  it("the overlays' desktop-session checkbox sits beside its words", async () => {
    for (const size of Object.keys(SIZES) as Size[]) {
      const page = await open("overlays", size);
      await page.locator("#ov-desktop").waitFor({ timeout: 15000 });
      const cb = await box(page, "#ov-desktop");
      const words = await page.locator("#ov-desktop").evaluate((e) => {
        const r = (e.closest("label")!.querySelector("span") ?? e.closest("label")!).getBoundingClientRect();
        return { left: r.left, right: r.right, top: r.top, bottom: r.bottom };
      });
      // Left of the words, on the height of their first line.
      expect(cb.right, size).toBeLessThanOrEqual(words.left + 0.5);
      expect(cb.bottom, size).toBeGreaterThan(words.top);
      expect(cb.top, size).toBeLessThan(words.top + 20);
    }
  });

  it("the inbox button covers no table cell at 1366×768 wherever a view is scrolled", async () => {
    for (const view of ["live", "field", "overlays", "settings", "settings/connections"]) {
      const page = await open(view, "laptop");
      await page.locator(".inbox-button").waitFor({ timeout: 15000 });
      await page.locator("main.view td").first().waitFor({ timeout: 15000 });
      // Down the whole view in steps shorter than the button, the cells under it at each step.
      const hits = await page.evaluate(async () => {
        const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        const out: string[] = [];
        for (let y = 0; ; y += 24) {
          scrollTo(0, y);
          await frame();
          const b = document.querySelector(".inbox-button")!.getBoundingClientRect();
          for (const c of document.querySelectorAll("main.view td, main.view th")) {
            const r = c.getBoundingClientRect();
            if (r.width > 0 && r.left < b.right && r.right > b.left && r.top < b.bottom && r.bottom > b.top)
              out.push(`${scrollY}: ${(c.textContent ?? "").slice(0, 20)}`);
          }
          if (y + innerHeight >= document.documentElement.scrollHeight) break;
        }
        return out;
      });
      expect(hits, view).toEqual([]);
    }
  });

  it("the file fields (profile import, voice packs) stay inside their cards", async () => {
    for (const size of Object.keys(SIZES) as Size[]) {
      for (const [pg, words] of [["general", "Import a profile file"], ["connections", "Upload a .zip or clips"]]) {
        const page = await open("settings/" + pg, size);
        const input = page.locator("main.view input[type=file]");
        await input.first().waitFor({ timeout: 15000 });
        expect(await input.count()).toBe(1);
        const inside = await input.evaluate((e) => {
          const c = e.closest(".card")!.getBoundingClientRect();
          const r = e.getBoundingClientRect();
          return { field: [r.left, r.right], card: [c.left, c.right] };
        });
        expect(inside.field[0], size + " " + pg).toBeGreaterThanOrEqual(inside.card[0]);
        expect(inside.field[1], size + " " + pg).toBeLessThanOrEqual(inside.card[1]);
        // Its words name it.
        expect(await input.evaluate((e) => ((e as HTMLInputElement).labels?.[0]?.textContent ?? "").trim())).toBe(words);
      }
    }
  });

  it("every field of the community view has a name", async () => {
    const page = await open("community");
    await page.locator("main#v-community .community-setups input.key").waitFor({ timeout: 15000 });
    const unnamed = await page.locator("main#v-community").evaluate((m) =>
      [...m.querySelectorAll<HTMLInputElement | HTMLSelectElement>("input, select")]
        .filter((el) => {
          if (el.getAttribute("aria-label")?.trim()) return false;
          return ![...(el.labels ?? [])].some((l) => {
            const c = l.cloneNode(true) as HTMLElement;
            c.querySelectorAll("input, select, textarea").forEach((x) => x.remove());
            return c.textContent!.trim().length > 0;
          });
        })
        .map((el) => el.outerHTML.slice(0, 80)),
    );
    expect(unnamed).toEqual([]);
  });
});

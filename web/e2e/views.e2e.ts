// Browser tests of what the views tell a driver, in Chromium against the real program at a desktop,
// a laptop and a phone screen: the race summary that opens on any view at the flag (a two-lap demo
// race at twenty times real speed), the race report's lap chart and places, the coach's corner table
// (a second program playing the demo at four times real speed, its laps recorded by an open page),
// the ways on from views that cannot show anything yet, what the overlays view says of the program's
// answers, the phone layout of every view, the language picker, the tab bar's keys and the account
// forms' labels. Screenshots go to SHOTS (or e2e-artifacts).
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

let race: Running; // a two-lap race, fast
let laps: Running; // the demo at a pace whose laps the page records cleanly
let browser: Browser;
let raceCtx: BrowserContext;
let lapCtx: BrowserContext;
let recorder: Page; // open from the start, so that it sees whole laps
let racePage: Page; // open before the race's flag
const errors: string[] = [];
const pages: Page[] = [];

async function open(c: BrowserContext, url: string, size: Size = "desk"): Promise<Page> {
  const page = await c.newPage();
  pages.push(page);
  await page.setViewportSize(SIZES[size]);
  page.on("pageerror", (e) => errors.push(url + ": " + String(e)));
  await page.goto(url);
  return page;
}

const shot = (page: Page, name: string) => page.screenshot({ path: join(shots, name + ".png"), fullPage: false });

beforeAll(async () => {
  mkdirSync(shots, { recursive: true });
  const env = { DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/vantor-test-bus" };
  browser = await launchChromium();
  // The race's page opens on the Live view as soon as the program answers, before the flag: the
  // summary is the notice's, which only pages open at that moment receive.
  race = await startProgram(webDir, { args: ["-cloud-demo", "-demo-rate", "20", "-demo-laps", "2"], env });
  raceCtx = await asProgramPage(await browser.newContext(), race);
  racePage = await open(raceCtx, race.url + "/#live");
  laps = await startProgram(webDir, { args: ["-demo-rate", "4"], env });
  lapCtx = await asProgramPage(await browser.newContext(), laps);
  recorder = await open(lapCtx, laps.url + "/#settings");
  pages.splice(0); // both stay open through the tests
});

// Each page holds a live stream, and Chromium keeps a few connections per address: a test's pages end with it.
afterEach(async () => {
  for (const p of pages.splice(0)) await p.close().catch(() => {});
});

afterAll(async () => {
  await browser?.close().catch(() => {});
  await race?.stop();
  await laps?.stop();
});

describe("race summary", () => {
  it("opens at the flag on a view other than Races, with the places from the grid, and closes with Escape", async (t) => {
    if (race.mock) t.skip();
    const page = racePage;
    const dlg = page.locator(".racesum[role=dialog]");
    await dlg.waitFor({ timeout: 90000 });
    expect(await page.locator("main.view").getAttribute("id")).toBe("v-live");
    const text = await dlg.innerText();
    expect(text).toContain("Race summary");
    expect(text).toContain("Vantor Demo Circuit");
    const rep = (await (await raceCtx.request.get(race.url + "/api/races")).json()).races[0];
    // A race without pit stops: the places on track are the grid place against the finish.
    const m = /Places on track\s+\+(\d+) \/ −(\d+)/.exec(text);
    expect(m, text).not.toBeNull();
    expect(Number(m![1]) - Number(m![2])).toBe(rep.start - rep.finish);
    if (rep.start !== rep.finish) expect(m![1] + m![2]).not.toBe("00");
    await shot(page, "race-summary-desk");
    for (const size of ["laptop", "phone"] as Size[]) {
      await page.setViewportSize(SIZES[size]);
      const box = (await dlg.locator(".card").boundingBox())!;
      expect(box.x).toBeGreaterThanOrEqual(0);
      expect(box.x + box.width).toBeLessThanOrEqual(SIZES[size].width);
      await shot(page, "race-summary-" + size);
    }
    // Focus stays in the dialog; Escape closes it.
    for (let k = 0; k < 4; k++) await page.keyboard.press("Tab");
    expect(await page.evaluate(() => !!document.activeElement?.closest(".racesum"))).toBe(true);
    await page.keyboard.press("Escape");
    await dlg.waitFor({ state: "detached" });
  });

  it("the report's lap chart has a time axis and the best lap a bar of its own", async (t) => {
    if (race.mock) t.skip();
    const page = await open(raceCtx, race.url + "/#races");
    const r = page.locator(".race").first();
    await r.waitFor({ timeout: 90000 });
    await r.locator(".race-open").click();
    const chart = r.locator(".lapchart");
    await chart.waitFor({ timeout: 15000 });
    const ticks = await chart.locator(".lapaxis span").allInnerTexts();
    expect(ticks.length).toBeGreaterThanOrEqual(2);
    for (const x of ticks) expect(x).toMatch(/^\d+:\d\d\.\d{3}$|^\d+\.\d{3}$/);
    const plot = (await chart.locator("svg.lapbars").boundingBox())!;
    const bar = (await chart.locator("svg.lapbars rect").first().boundingBox())!;
    expect(bar.height / plot.height).toBeGreaterThan(0.25);
    await chart.scrollIntoViewIfNeeded();
    await shot(page, "race-chart-desk");
    for (const size of ["laptop", "phone"] as Size[]) {
      await page.setViewportSize(SIZES[size]);
      await chart.scrollIntoViewIfNeeded();
      await shot(page, "race-chart-" + size);
    }
  });
});

describe("coach", () => {
  it("names the corner table's differences, stands each header over its numbers and shows the lap's own minimum speed", async (t) => {
    if (laps.mock) t.skip();
    // Two whole laps recorded by the page that was open from the start.
    await expect.poll(() => recorder.evaluate(() => (globalThis as any).__vtCoach?.().laps.length ?? 0), { timeout: 240000, interval: 1000 }).toBeGreaterThanOrEqual(2);
    await recorder.evaluate(() => (location.hash = "coach"));
    const table = recorder.locator("table.cornertable");
    await table.waitFor({ timeout: 30000 });
    await expect.poll(() => table.locator("tbody tr").count(), { timeout: 30000 }).toBeGreaterThan(0);
    const heads = await table.locator("thead th").allInnerTexts();
    expect(heads.slice(0, 5)).toEqual(["#", "Δ time", "Δ braking point", "Min speed", "Δ min speed"]);
    const row = await table.locator("tbody tr").first().locator("td").allInnerTexts();
    expect(row[1]).toMatch(/^([+−]|±)\d+\.\d\d s$/);
    expect(row[2]).toMatch(/^(([+−]|±)\d+ m|—)$/);
    expect(row[3]).toMatch(/^(\d+ km\/h|—)$/);
    expect(row[4]).toMatch(/^(([+−]|±)\d+ km\/h|—)$/);
    // Every numeric header's right edge is its column's.
    const edges = await table.evaluate((tb: HTMLTableElement) => {
      const out: number[] = [];
      const th = tb.tHead!.rows[0].cells;
      const td = tb.tBodies[0].rows[0].cells;
      for (let k = 0; k < 5; k++) {
        const a = th[k].getBoundingClientRect();
        const b = td[k].getBoundingClientRect();
        const ra = document.createRange();
        ra.selectNodeContents(th[k]);
        const rb = document.createRange();
        rb.selectNodeContents(td[k]);
        out.push(Math.abs(ra.getBoundingClientRect().right - rb.getBoundingClientRect().right) + Math.abs(a.right - b.right));
      }
      return out;
    });
    for (const e of edges) expect(e).toBeLessThan(2);
    for (const size of ["desk", "laptop", "phone"] as Size[]) {
      await recorder.setViewportSize(SIZES[size]);
      await table.scrollIntoViewIfNeeded();
      await shot(recorder, "coach-corners-" + size);
    }
    await recorder.setViewportSize(SIZES.desk);
  });
});

describe("ways on", () => {
  it("goals, not offered in this build, falls back to the season calendar", async () => {
    const page = await open(lapCtx, laps.url + "/#goals");
    await page.locator("main#v-calendar").waitFor();
    expect(await page.locator("nav.subtabs button.on").innerText()).toBe("Calendar");
  });

  it.each(["calendar", "series"])("%s without an iRacing sign-in says why and leads to the sign-in", async (view, t) => {
    if (laps.mock) t.skip();
    const page = await open(lapCtx, laps.url + "/#" + view);
    const card = page.locator(".season-problem");
    await card.waitFor();
    expect(await card.innerText()).toContain("you are not signed in");
    await card.locator("a.signin-link").click();
    await page.locator("main#v-account .card.signin").waitFor();
  });

  it("the Me view without a server leads to where its address is entered", async (t) => {
    if (laps.mock) t.skip();
    const page = await open(lapCtx, laps.url + "/#me");
    await page.locator("a.server-link").click();
    await page.locator("main#v-community .community-settings input.url").waitFor();
  });
});

describe("overlays view", () => {
  const row = (page: Page, w: string) => page.locator(`#overlay-windows tr[data-w='${w}']`);

  it("offers Open only where the program may open a window, and shows the program's refusal in the row", async (t) => {
    if (laps.mock) t.skip();
    const page = await open(lapCtx, laps.url + "/#overlays");
    // Without an administrator account (and here without a screen) Open is not offered, and says why.
    const btn = row(page, "relative").locator(".ov-open");
    await btn.waitFor();
    expect(await btn.isDisabled()).toBe(true);
    expect(await btn.getAttribute("title")).toContain("administrator account");
    await page.close();

    // A page that still believes it may (an account flag and a screen from before): the program's own
    // answer is told beside the row that asked.
    const stale = await lapCtx.newPage();
    pages.push(stale);
    await stale.route("**/api/sync", (r) => r.fulfill({ json: { admin: true } }));
    await stale.route("**/api/overlay/list", (r) => r.fulfill({ json: { open: [], rects: {}, supported: true } }));
    await stale.goto(laps.url + "/#overlays");
    const open2 = row(stale, "relative").locator(".ov-open");
    await expect.poll(() => open2.isEnabled()).toBe(true);
    await open2.click();
    const said = row(stale, "relative").locator(".ov-said");
    await said.waitFor();
    expect(await said.innerText()).toBe("The program refused: overlays are in development");
  });

  it("does not call a window open that has no screen to show on", async (t) => {
    if (laps.mock) t.skip();
    const page = await lapCtx.newPage();
    pages.push(page);
    await page.route("**/api/overlay/list", (r) => r.fulfill({ json: { open: ["fuel"], rects: {}, supported: false } }));
    await page.goto(laps.url + "/#overlays");
    await page.locator("#overlay-windows .notice", { hasText: "No screen for overlay windows" }).waitFor();
    expect(await row(page, "fuel").locator(".ov-state").innerText()).toBe("");
    expect(await row(page, "fuel").locator(".ov-close").count()).toBe(0);
  });

  it("transparent overlays outline their text so that it reads over a bright game", async () => {
    const page = await open(lapCtx, laps.url + "/?overlay=fuel&bg=transparent#live");
    await page.setViewportSize({ width: 360, height: 240 });
    const text = page.locator(".widget").first();
    await text.waitFor();
    await expect.poll(() => text.evaluate((el) => (el.textContent ?? "").trim().length)).toBeGreaterThan(0);
    const shadow = await text.evaluate((el) => {
      // The text-bearing elements of the overlay, each with its own computed outline.
      const all = [el, ...el.querySelectorAll("*")].filter((x) => [...x.childNodes].some((n) => n.nodeType === 3 && n.textContent!.trim()));
      return all.map((x) => getComputedStyle(x).textShadow);
    });
    expect(shadow.length).toBeGreaterThan(0);
    for (const s of shadow) expect(s).not.toBe("none");
    await page.locator("html").evaluate((h) => (h.style.background = "#fff"));
    await shot(page, "overlay-fuel-over-white");
  });
});

describe("phone", () => {
  /** What a phone shows of the view on screen: sideways scroll, controls cut off at an edge, where the content starts. */
  const measure = (page: Page) =>
    page.evaluate(async () => {
      // What the last change set off (a measured width, a re-render) is on screen two frames later.
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const W = document.documentElement.clientWidth;
      // A control in a strip that scrolls sideways (the sub-view strip, a wide table's box) is reached by
      // scrolling that strip, as long as the strip itself is on screen.
      const inStrip = (e: Element) => {
        for (let p = e.parentElement; p; p = p.parentElement) {
          const o = getComputedStyle(p).overflowX;
          if (o === "auto" || o === "scroll") {
            const r = p.getBoundingClientRect();
            return r.left >= -0.5 && r.right <= W + 0.5;
          }
        }
        return false;
      };
      const cut = [...document.querySelectorAll<HTMLElement>("button, input, select, textarea, a[href]")]
        .filter((e) => e.offsetParent !== null && !inStrip(e))
        .map((e) => ({ e, r: e.getBoundingClientRect() }))
        .filter(({ r }) => r.width > 0 && (r.right > W + 0.5 || r.left < -0.5))
        .map(({ e, r }) => `${e.tagName.toLowerCase()}.${e.className} ${Math.round(r.left)}…${Math.round(r.right)}`);
      const main = document.querySelector("main.view")!;
      const first = main.firstElementChild ?? main;
      return { scrollWidth: document.documentElement.scrollWidth, cut, top: Math.round(first.getBoundingClientRect().top + scrollY) };
    });

  it("every view at 390 px: no sideways scroll, no control past the edge, content within 160 px of the top", async (t) => {
    if (laps.mock) t.skip();
    const page = await open(lapCtx, laps.url + "/#home", "phone");
    await page.locator("main#v-home").waitFor();
    // One row of tabs, with community and account under "More".
    const tabs = page.locator("nav.tabs [role=tab]");
    const rows = await tabs.evaluateAll((b) => new Set(b.map((x) => Math.round(x.getBoundingClientRect().top))).size);
    expect(rows).toBe(1);
    const groups: string[] = await tabs.evaluateAll((b) => b.map((x) => (x as HTMLElement).dataset.tab!));
    expect(groups).toContain("more");
    await page.click("nav.tabs [data-tab=more]");
    const inMore: string[] = await page.locator(".moremenu [role=menuitem]").evaluateAll((b) => b.map((x) => (x as HTMLElement).dataset.tab!));
    expect(inMore).toEqual(["community", "account"]);
    await page.keyboard.press("Escape");
    await page.locator(".moremenu").waitFor({ state: "detached" });
    // Every view the phone reaches: each group's sub-views.
    const views: string[] = ["home"];
    let shown = "v-home";
    for (const g of [...groups.filter((g) => g !== "more" && g !== "home"), ...inMore]) {
      if (inMore.includes(g)) {
        await page.click("nav.tabs [data-tab=more]");
        await page.click(`.moremenu [data-tab=${g}]`);
      } else await page.click(`nav.tabs [data-tab=${g}]`);
      await expect.poll(() => page.locator("main.view").getAttribute("id")).not.toBe(shown);
      shown = (await page.locator("main.view").getAttribute("id"))!;
      const subs = await page.locator("nav.subtabs [data-view]").evaluateAll((b) => b.map((x) => (x as HTMLElement).dataset.view!));
      views.push(...(subs.length ? subs : [(await page.locator("main.view").getAttribute("id"))!.slice(2)]));
    }
    expect(views).toEqual(expect.arrayContaining(["live", "overlays", "laps", "calendar", "community", "me", "settings"]));
    expect(views).not.toContain("cars"); // the car profiles' wide table needs a desktop
    mkdirSync(join(shots, "phone"), { recursive: true });
    const problems: string[] = [];
    for (const v of views) {
      await page.evaluate((v) => (location.hash = v), v);
      await page.locator("main#v-" + v).waitFor();
      // The view has loaded what it shows first.
      await expect.poll(() => page.locator("main.view").innerText(), { timeout: 15000 }).not.toMatch(/^(Loading…|…)?$/);
      const m = await measure(page);
      await page.screenshot({ path: join(shots, "phone", v + ".png") });
      if (m.scrollWidth > 390) problems.push(`${v}: the page is ${m.scrollWidth} px wide`);
      for (const c of m.cut) problems.push(`${v}: ${c}`);
      if (m.top > 160) problems.push(`${v}: content starts at ${m.top} px`);
    }
    expect(problems).toEqual([]);
    // A request for the car profiles on a phone opens the settings.
    await page.evaluate(() => (location.hash = "cars"));
    await page.locator("main#v-settings").waitFor();
  });

  it("the tab bar moves with the arrow keys, Home and End", async () => {
    const page = await open(lapCtx, laps.url + "/#home");
    await page.locator("main#v-home").waitFor();
    await page.focus("nav.tabs [data-tab=home]");
    await page.keyboard.press("ArrowRight");
    await page.locator("main#v-live").waitFor();
    expect(await page.evaluate(() => (document.activeElement as HTMLElement).dataset.tab)).toBe("race");
    await page.keyboard.press("End");
    await page.locator("main#v-settings").waitFor();
    await page.keyboard.press("ArrowRight");
    await page.locator("main#v-home").waitFor();
    await page.keyboard.press("ArrowLeft");
    await page.locator("main#v-settings").waitFor();
    // One tab stop for the bar: the chosen tab.
    expect(await page.locator("nav.tabs [role=tab][tabindex='0']").count()).toBe(1);
  });
});

describe("languages and access", () => {
  it("the first-run language picker keeps focus, closes with Escape and tells the program the language", async (t) => {
    if (laps.mock) t.skip();
    // A browser that never chose a language.
    const ctx = await asProgramPage(await browser.newContext(), laps, false);
    try {
      const posted: string[] = [];
      ctx.on("response", (r) => {
        if (r.url().includes("/api/lang?") && r.request().method() === "POST") posted.push(new URL(r.url()).searchParams.get("l") + " " + r.status());
      });
      const page = await ctx.newPage();
      await page.goto(laps.url + "/#home");
      const dlg = page.locator("[role=dialog][aria-modal=true]");
      await dlg.waitFor();
      for (let k = 0; k < 7; k++) await page.keyboard.press("Tab");
      expect(await page.evaluate(() => !!document.activeElement?.closest("[role=dialog]"))).toBe(true);
      for (let k = 0; k < 3; k++) await page.keyboard.press("Shift+Tab");
      expect(await page.evaluate(() => !!document.activeElement?.closest("[role=dialog]"))).toBe(true);
      await page.keyboard.press("Escape");
      await dlg.waitFor({ state: "detached" });

      // Choosing German tells the program at once (its tray menu and notices follow).
      const fresh = await ctx.newPage();
      await fresh.goto(laps.url + "/#home");
      await fresh.evaluate(() => localStorage.removeItem("gn.lang"));
      await fresh.reload();
      await fresh.locator("[role=dialog] button", { hasText: "Deutsch" }).click();
      await expect.poll(() => posted.includes("de 204")).toBe(true);
      expect(await fresh.locator("nav.tabs [data-tab=settings]").innerText()).toBe("Einstellungen");
    } finally {
      await ctx.close();
    }
  });

  it("licence badges reach 4.5:1 contrast", async () => {
    const page = await open(lapCtx, laps.url + "/#home");
    await page.locator("main#v-home").waitFor();
    const ratios = await page.evaluate(() => {
      const lum = (c: string) => {
        const [r, g, b] = c.match(/\d+(\.\d+)?/g)!.slice(0, 3).map((x) => {
          const v = Number(x) / 255;
          return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
        });
        return 0.2126 * r + 0.7152 * g + 0.0722 * b;
      };
      const out: Record<string, number> = {};
      for (const c of "RDCBAP") {
        const el = document.createElement("span");
        el.className = "lic lic-" + c;
        el.textContent = c + " 2.50";
        document.body.append(el);
        const cs = getComputedStyle(el);
        const [a, b] = [lum(cs.color), lum(cs.backgroundColor)].sort((x, y) => y - x);
        out[c] = Math.round(((a + 0.05) / (b + 0.05)) * 100) / 100;
        el.remove();
      }
      return out;
    });
    for (const [c, r] of Object.entries(ratios)) expect(r, c).toBeGreaterThanOrEqual(4.5);
  });

  it("the account forms label every field and ask for e-mail addresses as such", async (t) => {
    if (laps.mock) t.skip();
    const page = await lapCtx.newPage();
    pages.push(page);
    // A server is set up and no one is signed in: the sign-in and register forms.
    await page.route("**/api/sync", async (r) => {
      if (r.request().method() !== "GET") return r.continue();
      const j = await (await r.fetch()).json();
      await r.fulfill({ json: { ...j, ready: true, signedIn: false, error: "" } });
    });
    await page.goto(laps.url + "/#me");
    await page.locator("main#v-me input[name=password]").first().waitFor();
    const unnamed = await page.locator("main#v-me").evaluate((m) =>
      [...m.querySelectorAll<HTMLInputElement | HTMLSelectElement>("input, select")]
        .filter((el) => {
          if (el.getAttribute("aria-label")?.trim()) return false;
          // A label's own words, without the words of the controls inside it.
          return ![...(el.labels ?? [])].some((l) => {
            const c = l.cloneNode(true) as HTMLElement;
            c.querySelectorAll("input, select, textarea").forEach((x) => x.remove());
            return c.textContent!.trim().length > 0;
          });
        })
        .map((el) => el.outerHTML.slice(0, 80)),
    );
    expect(unnamed).toEqual([]);
    const mails = await page.locator("main#v-me input[name=email]").evaluateAll((els) => els.map((e) => (e as HTMLInputElement).type));
    expect(mails.length).toBeGreaterThanOrEqual(2);
    expect(new Set(mails)).toEqual(new Set(["email"]));
  });
});

afterAll(() => {
  expect(errors).toEqual([]);
});

// Browser tests of the driver's library against the real program: profiles, companion apps and radio in
// Settings, and the setups view, in Debian's Chromium.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { type BrowserContext, type Page } from "playwright-core";
import { mkdirSync, writeFileSync, chmodSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { persistentChromium, type PersistentChromium } from "./browser";
import { startProgram, type Running } from "./server";

const webDir = resolve(fileURLToPath(new URL(".", import.meta.url)), "..");

let prog: Running;
let ctx: BrowserContext;
let chrome: PersistentChromium;

function put(path: string, text: string): void {
  mkdirSync(resolve(path, ".."), { recursive: true });
  writeFileSync(path, text);
}

async function open(path: string): Promise<Page> {
  const page = await ctx.newPage();
  await page.setViewportSize({ width: 1400, height: 1200 });
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  (page as any).__errors = errors;
  await page.goto(prog.url + path);
  return page;
}

/** The units the program holds for the active profile (its copy of the page's profile-bound keys). */
async function heldUnits(page: Page): Promise<unknown> {
  return page.evaluate(async () => (await (await fetch("/api/profile/local", { cache: "no-store" })).json()).local["gn.units"]);
}

/** Clicks a profile's Switch button and waits until the page shows that profile. */
async function switchTo(page: Page, id: string): Promise<void> {
  await Promise.all([page.waitForEvent("load"), page.click(`.profiles tr[data-profile='${id}'] button:has-text('Switch')`)]);
  await page.waitForSelector(`.profiles tr.me[data-profile='${id}']`);
}

beforeAll(async () => {
  prog = await startProgram(webDir, {
    prepare(home) {
      const setups = join(home, "Documents", "iRacing", "setups", "MX5 MX52016");
      put(join(setups, "baseline.sto"), "setup");
      put(join(setups, "race", "dry.sto"), "setup");
      put(join(home, "companion.sh"), "#!/bin/sh\nexec sleep 600\n");
      chmodSync(join(home, "companion.sh"), 0o755);
      put(
        join(home, ".local", "share", "applications", "pit.desktop"),
        `[Desktop Entry]\nType=Application\nName=Pit Companion\nExec=${join(home, "companion.sh")}\n`,
      );
    },
    env: {
      XDG_DATA_HOME: "",
      XDG_DATA_DIRS: "/nonexistent",
    },
  });
  chrome = await persistentChromium(prog);
  ctx = chrome.ctx;
});

afterAll(async () => {
  await chrome?.close();
  await prog?.stop();
});

describe("the driver's library", () => {
  it("creates a profile, switches to it and back, and the page follows with each profile's settings", async () => {
    if (prog.mock) return;
    const page = await open("/#settings");
    await page.waitForSelector(".profiles [data-profile='p1']");
    // Profile 1 drives in imperial units (kept with the profile on the server).
    await page.selectOption("select[aria-label='Units']", "imperial");
    await expect.poll(() => heldUnits(page), { timeout: 10000 }).toBe("imperial");
    await page.fill(".profiles input[aria-label=\"New profile's name\"]", "Ben");
    await page.click(".profiles button:has-text('Create')");
    const row = page.locator(".profiles tr", { hasText: "Ben" });
    await row.waitFor();
    const ben = await row.getAttribute("data-profile");
    await Promise.all([page.waitForEvent("load"), row.locator("button:has-text('Switch')").click()]);
    await page.waitForSelector(".top .profile");
    expect(await page.textContent(".top .profile")).toBe("Ben");
    await page.waitForSelector(`.profiles tr.me[data-profile='${ben}']`);
    expect(await page.inputValue("select[aria-label='Units']")).toBe("metric");
    // Renamed in place; the header hears of it after the next start.
    await page.click(`.profiles tr[data-profile='${ben}'] button:has-text('Rename')`);
    await page.fill(`.profiles tr[data-profile='${ben}'] input`, "Ben Racing");
    await page.click(`.profiles tr[data-profile='${ben}'] button:has-text('Save')`);
    await page.waitForSelector(".profiles tr:has-text('Ben Racing')");
    // The export is a download of the profile file.
    const exported = await page.evaluate(async (id) => (await fetch("/api/profile/export?id=" + id)).json(), ben);
    expect(exported.kind).toBe("gantry-profile");
    expect(exported.name).toBe("Ben Racing");
    // Back to Profile 1: its units come back with it.
    await Promise.all([page.waitForEvent("load"), page.click(".profiles tr[data-profile='p1'] button:has-text('Switch')")]);
    await page.waitForSelector(".profiles tr.me[data-profile='p1']");
    expect(await page.textContent(".top .profile")).toBe("Profile 1");
    const units = await page.inputValue("select[aria-label='Units']");
    // On a failure, what the program holds for the profile tells a page-side loss from a stored one.
    const held = units === "imperial" ? "" : JSON.stringify(await page.evaluate(async () => (await fetch("/api/profile/local")).json()));
    expect(units, held).toBe("imperial");
    expect((page as any).__errors).toEqual([]);
  });

  it("keeps a setting changed just before a profile switch, a reload or closing the page", async () => {
    if (prog.mock) return;
    const units = "select[aria-label='Units']";
    let page = await open("/#settings");
    await page.waitForSelector(".profiles tr.me");
    const first = (await page.getAttribute(".profiles tr.me", "data-profile"))!;
    await page.fill(".profiles input[aria-label=\"New profile's name\"]", "Dana");
    await page.click(".profiles button:has-text('Create')");
    const dana = (await page.locator(".profiles tr", { hasText: "Dana" }).getAttribute("data-profile"))!;
    const other = (v: string) => (v === "imperial" ? "metric" : "imperial");

    // Changed, and at once another profile: the change stays with the profile it was made in.
    const beforeSwitch = other(await page.inputValue(units));
    await page.selectOption(units, beforeSwitch);
    await switchTo(page, dana);
    await switchTo(page, first);
    expect(await page.inputValue(units)).toBe(beforeSwitch);
    expect(await heldUnits(page)).toBe(beforeSwitch);

    // Changed, and at once reloaded: the program has it.
    const beforeReload = other(beforeSwitch);
    await page.selectOption(units, beforeReload);
    await page.reload();
    await expect.poll(() => heldUnits(page), { timeout: 10000 }).toBe(beforeReload);

    // Changed, and at once the window closed: the program has it.
    await page.waitForSelector(units);
    const beforeClose = other(beforeReload);
    await page.selectOption(units, beforeClose);
    const errors = (page as any).__errors;
    await page.close({ runBeforeUnload: true });
    page = await open("/api/info");
    await expect.poll(() => heldUnits(page), { timeout: 10000 }).toBe(beforeClose);
    expect(errors).toEqual([]);
    await page.close();
  });

  it("lists the setups by car and keeps notes and tags", async () => {
    if (prog.mock) return;
    const page = await open("/#setups");
    await page.waitForSelector("[data-car='MX5 MX52016']");
    const text = await page.textContent("[data-car='MX5 MX52016']");
    expect(text).toContain("baseline");
    expect(text).toContain("dry");
    const row = page.locator("[data-setup='MX5 MX52016/race/dry.sto']");
    await row.locator("button:has-text('Notes')").click();
    await page.fill("textarea[aria-label='Notes']", "Dry race setup, stiff rear");
    await page.fill("input[aria-label='Tags (comma separated)']", "race, dry");
    await page.click(".setupedit button:has-text('Save')");
    await page.waitForSelector("[data-setup='MX5 MX52016/race/dry.sto'] .notes");
    expect(await row.textContent()).toContain("Dry race setup, stiff rear");
    expect(await row.locator(".tag").allTextContents()).toEqual(["race", "dry"]);
    expect(await page.textContent(".setuproot")).toContain("Documents/iRacing/setups");
    expect((page as any).__errors).toEqual([]);
  });

  it("adds a program from the desktop menu and asks the engineer over the radio", async () => {
    if (prog.mock) return;
    const page = await open("/#settings");
    await page.waitForSelector(".apps");
    await page.click(".apps button:has-text('From the menu')");
    await page.click(".apps li:has-text('Pit Companion') button:has-text('Add')");
    await page.waitForSelector(".apps tr:has-text('Pit Companion')");
    await page.selectOption(".apps tr:has-text('Pit Companion') select[aria-label='When']", "sim");
    await expect
      .poll(() => page.evaluate(async () => (await (await fetch("/api/apps")).json()).apps.map((a: any) => a.when)))
      .toEqual(["sim"]);

    // The radio and the wheel buttons are on the Connections page of the settings.
    await page.click("nav.settings-pages button[data-page=connections]");
    await page.waitForSelector(".radio button[data-ask='fuel']");

    // A question asked from the page reaches the live stream as a radio event.
    const asked = page.evaluate(
      () =>
        new Promise<string>((ok, fail) => {
          const es = new EventSource("/api/stream?hz=2&vars=Speed");
          const t = setTimeout(() => fail(new Error("no radio event")), 10000);
          es.addEventListener("radio", (e) => {
            clearTimeout(t);
            es.close();
            ok(JSON.parse((e as MessageEvent).data).ask);
          });
          es.addEventListener("config", () => (window as any).__streamOpen = true);
        }),
    );
    await page.waitForFunction(() => (window as any).__streamOpen === true);
    await page.click(".radio button[data-ask='fuel']");
    expect(await asked).toBe("fuel");

    // Learning shows until cancelled.
    await page.click(".wheelbuttons tr[data-binding='gaps'] button:has-text('Learn')");
    await page.waitForSelector(".wheelbuttons tr[data-binding='gaps'] .warn");
    await page.click(".wheelbuttons tr[data-binding='gaps'] button:has-text('Cancel')");
    await page.waitForSelector(".wheelbuttons tr[data-binding='gaps'] .warn", { state: "detached" });

    // Voice clips uploaded as loose files become a pack.
    await page.fill(".radio input[aria-label='Pack name']", "Team");
    await page.setInputFiles(".radio input[type=file]", [
      { name: "Fuel-Low.mp3", mimeType: "audio/mpeg", buffer: Buffer.from("ID3 one") },
      { name: "gaps.wav", mimeType: "audio/wav", buffer: Buffer.from("RIFF two") },
    ]);
    await page.waitForSelector(".radio [data-pack='Team']");
    expect(await page.textContent(".radio [data-pack='Team']")).toContain("2 phrases");
    await page.click(".radio [data-pack='Team'] button:has-text('Delete')");
    await page.waitForSelector(".radio [data-pack='Team']", { state: "detached" });
    expect((page as any).__errors).toEqual([]);
  });
});

// Browser test of a first run without a simulation, in Chromium against the real program started without
// the demo: the widgets say they have no data, the "Waiting for the sim" button opens "Connect your sim"
// with the games and what the program sees of each, the Steam launch option for each supported game of
// the Steam libraries laid out in the test home, the plain-Wine command, and the demo race one click away.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { type Browser, type BrowserContext, type Page } from "playwright-core";
import { mkdirSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { asProgramPage, launchChromium } from "./browser";
import { startProgram, type Running } from "./server";

const webDir = resolve(fileURLToPath(new URL(".", import.meta.url)), "..");
// Shared-memory names of this test alone; an iRacing memory is published under them (all zeros: the game
// is there, nobody in the car).
const shmPrefix = `vantor-connect-${process.pid}-`;
const irMemory = `/dev/shm/${shmPrefix}IRSDKMemMapFileName`;

let prog: Running;
let browser: Browser;
let ctx: BrowserContext;
let page: Page;
let home: string;

function put(path: string, text: string): void {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, text);
}

function manifest(id: string, name: string, dir: string): string {
  return `"AppState"\n{\n\t"appid"\t\t"${id}"\n\t"name"\t\t"${name}"\n\t"installdir"\t\t"${dir}"\n}\n`;
}

beforeAll(async () => {
  writeFileSync(irMemory, Buffer.alloc(64 * 1024));
  prog = await startProgram(webDir, {
    noDemo: true,
    prepare(h) {
      // Steam's own folder with iRacing, a second library with ACC and a game that is none of ours.
      const steam = join(h, ".steam", "steam");
      const second = join(h, "Games", "SteamLibrary");
      put(
        join(steam, "steamapps", "libraryfolders.vdf"),
        `"libraryfolders"\n{\n\t"0"\n\t{\n\t\t"path"\t\t"${steam}"\n\t}\n\t"1"\n\t{\n\t\t"path"\t\t"${second}"\n\t}\n}\n`,
      );
      put(join(steam, "steamapps", "appmanifest_266410.acf"), manifest("266410", "iRacing", "iRacing"));
      put(join(second, "steamapps", "appmanifest_805550.acf"), manifest("805550", "Assetto Corsa Competizione", "Assetto Corsa Competizione"));
      put(join(second, "steamapps", "appmanifest_570.acf"), manifest("570", "Dota 2", "dota 2 beta"));
      // A plain Wine prefix.
      mkdirSync(join(h, ".wine", "drive_c", "users", "me"), { recursive: true });
    },
    env: { VANTOR_SHM_PREFIX: shmPrefix, WINEPREFIX: "" },
  });
  home = realpathSync(prog.home);
  browser = await launchChromium();
  ctx = await asProgramPage(await browser.newContext({ viewport: { width: 1366, height: 768 } }), prog);
  page = await ctx.newPage();
  await page.goto(prog.url + "/#home");
});

afterAll(async () => {
  await browser?.close();
  await prog?.stop();
  rmSync(irMemory, { force: true });
});

const exeDir = dirname(resolve(webDir, process.env.VANTOR_EXE ?? "../build/vantor"));

describe.skipIf(!!process.env.VANTOR_MOCK)("connecting a sim on a first run", () => {
  it("shows plain no-data widgets while no sim is connected", async () => {
    await expect.poll(() => page.textContent("#conn")).toContain("Waiting for the sim");
    const fuel = page.locator(".widget[data-w=fuel]");
    const coach = page.locator(".widget[data-w=coach]");
    await expect.poll(() => fuel.textContent()).toContain("No data: no sim connected");
    await expect.poll(() => coach.textContent()).toContain("No data: no sim connected");
    await expect.poll(() => page.locator(".widget[data-w=map]").textContent()).toContain("No data: no sim connected");
    const board = (await page.textContent("main")) ?? "";
    for (const untrue of ["Recording a reference lap", "Per lap: measuring", "Tank", "The track is drawn from your first clean lap"]) expect(board).not.toContain(untrue);
  });

  it("opens Connect your sim from the waiting button, with what the program sees and how to start the bridge", async () => {
    await page.click("#conn");
    const panel = page.locator("#connect");
    await expect.poll(() => panel.locator("h3").textContent()).toBe("Connect your sim");
    await expect.poll(() => panel.locator(".cgame").count()).toBe(4);
    const cell = (game: string, col: string) => panel.locator(`.cgame[data-game=${game}] .c-${col}`).textContent();
    // The iRacing memory of this test is there; nothing else is, and no bridge runs.
    await expect.poll(() => cell("iracing", "memory")).toBe("found");
    expect(await cell("iracing", "looked")).toBe("yes");
    expect(await cell("iracing", "bridge")).toBe("not seen");
    expect(await cell("lmu", "memory")).toBe("not found");
    expect(await cell("lmu", "looked")).toContain("administrator");
    expect(await panel.textContent()).toContain("The bridge is not running.");

    // One launch option per supported Steam game, ready to copy; the other Steam game is not offered.
    const option = `${exeDir}/vantor-bridge-launch.sh %command%`;
    const steam = panel.locator(".steamopt");
    await expect.poll(() => steam.count()).toBe(2);
    expect(await panel.locator(".steamopt[data-app='266410'] input").inputValue()).toBe(option);
    expect(await panel.locator(".steamopt[data-app='805550'] input").inputValue()).toBe(option);
    expect(await panel.locator(".steamopt[data-app='805550']").textContent()).toContain(join(home, "Games", "SteamLibrary"));
    expect(await panel.textContent()).not.toContain("Dota");
    expect(await panel.locator(".wineopt input").inputValue()).toBe(`WINEPREFIX=${join(home, ".wine")} wine ${exeDir}/vantor-bridge.exe`);
  });

  it("starts the demo race from the panel, and the views of recorded laps say the demo's laps are not kept", async () => {
    await page.click("#trydemo");
    await expect.poll(() => page.textContent("#conn")).toContain("Demo race");
    const panel = page.locator("#connect");
    await expect.poll(() => panel.locator("#stopdemo").count()).toBe(1);
    expect(await panel.locator(".demonote").textContent()).toContain("vantor -demo -cloud-demo");
    await page.keyboard.press("Escape");
    await expect.poll(() => page.locator("#connect").count()).toBe(0);
    // The widgets have data now.
    await expect.poll(() => page.locator(".widget[data-w=fuel]").textContent()).not.toContain("No data");
    for (const view of ["laps", "races", "tracks"]) {
      await page.goto(prog.url + "/#" + view);
      await expect.poll(() => page.locator(`#v-${view} .demonote`).count()).toBe(1);
    }
  });
});

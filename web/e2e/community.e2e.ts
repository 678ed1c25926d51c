// Browser test of the community view: the real page in Chromium, the real program and a real
// vantor-server on loopback. The public name is saved and checked, the best laps of another driver show
// per car and track, and a community setup is installed into the setups folder with its checksum checked.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { type BrowserContext, type Page } from "playwright-core";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { persistentChromium, type PersistentChromium } from "./browser";
import { startProgram, type Running, productServerExe, startProductServer, type ProductServer } from "./server";

const webDir = resolve(fileURLToPath(new URL(".", import.meta.url)), "..");
const programExe = resolve(webDir, process.env.VANTOR_EXE ?? "../build/vantor");
const runnable = existsSync(productServerExe) && existsSync(programExe);

let srv: ProductServer | null = null;
let serverURL = "";
let prog: Running;
let ctx: BrowserContext;
let chrome: PersistentChromium;
let home = "";

async function serverCall(method: string, path: string, token: string, body?: unknown): Promise<any> {
  const r = await fetch(serverURL + path, {
    method,
    headers: { Authorization: "Bearer " + token, "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return r.json();
}

const setupBytes = Buffer.from("CarSetup binary \u0001\u0002 " + "x".repeat(3000));

describe.skipIf(!runnable)("community view", () => {
  beforeAll(async () => {
    srv = await startProductServer();
    serverURL = srv.url;
    // Another driver has shared a lap and a setup.
    const other = await serverCall("POST", "/community/register", "", { alias: "Fast Friend" });
    await serverCall("POST", "/community/laps", other.token, {
      carId: 67, car: "Global Mazda MX-5 Cup", trackId: 163, track: "Spa", time: 139.25, game: "iracing",
    });
    await serverCall("POST", "/community/setups", other.token, {
      carPath: "mx5 mx52016", car: "MX-5", track: "Spa", name: "Race Spa", notes: "",
      data: setupBytes.toString("base64"), sha: createHash("sha256").update(setupBytes).digest("hex"),
    });
    prog = await startProgram(webDir, {
      prepare: (h) => {
        home = h;
        const profile = join(h, "config", "Vantor", "profiles", "p1");
        mkdirSync(profile, { recursive: true });
        // The settings accept plain http only for localhost.
        writeFileSync(join(profile, "community.json"), JSON.stringify({ url: serverURL.replace("127.0.0.1", "localhost") }));
        mkdirSync(join(h, "Documents", "iRacing", "setups", "mx5 mx52016"), { recursive: true });
      },
    });
    chrome = await persistentChromium(prog);
    ctx = chrome.ctx;
  });

  afterAll(async () => {
    await chrome?.close();
    await prog?.stop();
    srv?.stop();
  });

  it("saves the public name, shows the best laps and installs a setup", async () => {
    const page: Page = await ctx.newPage();
    await page.setViewportSize({ width: 1400, height: 1200 });
    const errors: string[] = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    await page.goto(prog.url + "/#community");
    await page.waitForSelector("#v-community .community-settings input.alias");

    // The name of the other driver is taken; a new one is free and saved.
    await page.fill("#v-community input.alias", "fast friend");
    await page.click("#v-community button.namecheck");
    await page.waitForSelector("#v-community .checked");
    expect(await page.textContent("#v-community .checked")).toBe("This name is taken");
    await page.fill("#v-community input.alias", "Browser Racer");
    await page.click("#v-community .community-settings .times input");
    await page.click("#v-community button.save");
    await page.waitForFunction(() => document.querySelector("#v-community .community-settings .msg")?.textContent === "Saved");
    const st = await (await page.request.get(prog.url + "/api/community")).json();
    expect(st.alias).toBe("Browser Racer");
    expect(st.shareTimes).toBe(true);

    // The other driver's lap, per car and track.
    await page.click("#v-community tr.combo");
    await page.waitForSelector("#v-community table.board tr.lap");
    expect(await page.textContent("#v-community table.board .driver")).toBe("Fast Friend");
    expect(await page.textContent("#v-community table.board .time")).toContain("2:19.25");

    // The setup is installed into "Vantor Community" with its bytes intact.
    await page.waitForSelector("#v-community tr.setup button.install");
    await page.click("#v-community tr.setup button.install");
    await page.waitForFunction(() => document.querySelector("#v-community .community-setups .msg")?.textContent?.startsWith("Installed"));
    const rel = "mx5 mx52016/Vantor Community/Race Spa (Fast Friend).sto";
    expect(await page.textContent("#v-community .community-setups .msg")).toBe("Installed: " + rel);
    expect(readFileSync(join(home, "Documents", "iRacing", "setups", rel)).equals(setupBytes)).toBe(true);
    expect(errors).toEqual([]);
  });
});

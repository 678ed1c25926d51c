// Browser tests of the account views: the real page in Chromium, the real program, and a real
// vantor-server on loopback. Registration, the account's cards, the own lap store under Settings, the
// sessions of "My races" and signing out and in again, as a user does them.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { type BrowserContext, type Page } from "playwright-core";
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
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

async function open(path: string): Promise<Page> {
  const page = await ctx.newPage();
  await page.setViewportSize({ width: 1400, height: 1200 });
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  (page as any).__errors = errors;
  await page.goto(prog.url + path);
  return page;
}

async function serverCall(method: string, path: string, token: string, body?: unknown): Promise<any> {
  const r = await fetch(serverURL + path, {
    method,
    headers: { Authorization: "Bearer " + token, "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return r.json();
}

describe.skipIf(!runnable)("account views", () => {
  beforeAll(async () => {
    srv = await startProductServer();
    serverURL = srv.url;
    prog = await startProgram(webDir, {
      prepare: (home) => {
        const profile = join(home, "config", "Vantor", "profiles", "p1");
        mkdirSync(profile, { recursive: true });
        writeFileSync(join(profile, "community.json"), JSON.stringify({ url: serverURL }));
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

  it("registers, shows the account and signs out and in again", async () => {
    const page = await open("/#me");
    await page.waitForSelector("#v-me form.register");
    // The password rule shows while typing.
    await page.fill("form.register input[name=password]", "short");
    expect(await page.textContent("form.register")).toContain("at least 10 characters");

    await page.fill("form.register input[name=email]", "browser@example.com");
    await page.fill("form.register input[name=password]", "a long enough password");
    await page.fill("form.register input[name=nick]", "Browser Driver");
    await page.click("form.register button[type=submit]");
    await page.waitForSelector("#v-me .who .email");
    expect(await page.textContent("#v-me .who .email")).toBe("browser@example.com");
    expect(await page.textContent("#v-me .who")).toContain("administrator");
    expect(await page.textContent("#v-me .display")).toBe("Browser Driver");

    // Sync now: the first push already happened, so this only records the time.
    await page.click("#v-me button[data-act=sync]");
    await page.waitForFunction(() => document.querySelector("#v-me .synced")?.textContent?.includes("Last sync"));
    expect(await page.$("#v-me .syncerr")).toBeNull();

    // The public name.
    await page.fill("#v-me input[name=nick] >> nth=0", "Renamed Driver");
    await page.click("#v-me .card:has(.display) button[type=submit]");
    await page.waitForFunction(() => document.querySelector("#v-me .display")?.textContent === "Renamed Driver");

    // Two-step sign-in: the QR code to scan appears after the password.
    await page.fill("#v-me .twofa input[name=password]", "a long enough password");
    await page.click("#v-me .twofa button[type=submit]");
    await page.waitForSelector("#v-me .twofa img.qr");
    expect(await page.getAttribute("#v-me .twofa img.qr", "src")).toMatch(/^data:image\/png;base64,/);
    expect((await page.textContent("#v-me .twofa .secret"))?.length).toBeGreaterThan(10);

    // Sign out, then a wrong password shows the server's words, and the right one signs in.
    await page.click("#v-me button[data-act=logout]");
    await page.waitForSelector("#v-me form.signin");
    await page.fill("form.signin input[name=email]", "browser@example.com");
    await page.fill("form.signin input[name=password]", "not the password");
    await page.click("form.signin button[type=submit]");
    await page.waitForSelector("#v-me [role=alert]");
    expect(await page.textContent("#v-me [role=alert]")).toBe("wrong email or password");
    await page.fill("form.signin input[name=password]", "a long enough password");
    await page.click("form.signin button[type=submit]");
    await page.waitForSelector("#v-me .who .email");
    // The account already holds this PC's data: the choice is offered.
    expect(await page.$("#v-me .conflict")).not.toBeNull();
    await page.click("#v-me .conflict button[data-act=pull]");
    await page.waitForFunction(() => !document.querySelector("#v-me .conflict"));
    expect((page as any).__errors).toEqual([]);
    await page.close();
  });

  it("lists the account's sessions in My races and marks a lap", async () => {
    const embed = await (await fetch(prog.url + "/api/sync?embed=1", { headers: { Cookie: "gn_lt=" + prog.token } })).json();
    expect(embed.token).toBeTruthy();
    const session = { id: "ir-555-0", started: Date.UTC(2024, 4, 1, 18, 30), track: "Okayama", trackConfig: "Full", car: "MX-5" };
    const laps = [1, 2, 3].map((n) => ({ id: "ir-555-0-" + n, n, time: 90 + n / 10, valid: true }));
    const up = await serverCall("POST", "/api/upload", embed.token, { session, laps });
    expect(up.ok).toBe(true);

    const page = await open("/#cloudlaps");
    await page.waitForSelector("#v-cloudlaps tr.session");
    const row = await page.textContent("#v-cloudlaps tr.session");
    expect(row).toContain("Okayama · Full");
    expect(row).toContain("MX-5");
    expect(await page.textContent("#v-cloudlaps tr.session .best")).toBe("1:30.100");
    expect(await page.textContent("#v-cloudlaps .outbox .waiting")).toBe("0");

    await page.click("#v-cloudlaps tr.session");
    await page.waitForSelector("#v-cloudlaps tr.lap");
    await page.locator("#v-cloudlaps tr.lap input[type=checkbox]").first().uncheck();
    await expect
      .poll(async () => (await serverCall("GET", "/api/laps/ir-555-0-1", embed.token)).lap?.valid, { timeout: 5000 })
      .toBe(false);
    await page.click("#v-cloudlaps .toolbar button");
    await page.waitForFunction(() => document.querySelector("#v-cloudlaps tr.session .best")?.textContent === "1:30.200");
    expect((page as any).__errors).toEqual([]);
    await page.close();
  });

  it("sets up the own lap store under Settings", async () => {
    const page = await open("/#settings/connections");
    await page.waitForSelector("#v-settings .lapstore");
    await page.fill(".lapstore input[name=url]", "http://laps.example.com");
    await page.click(".lapstore button[data-act=save]");
    await page.waitForSelector(".lapstore [role=alert]");
    expect(await page.textContent(".lapstore [role=alert]")).toBe("the address must start with https://");

    await page.fill(".lapstore input[name=url]", "laps.example.com/team/");
    await page.fill(".lapstore input[name=key]", "my-write-key");
    await page.check(".lapstore input[name=enabled]");
    await page.click(".lapstore button[data-act=save]");
    await page.waitForFunction(() => (document.querySelector(".lapstore input[name=url]") as HTMLInputElement)?.value === "https://laps.example.com/team");
    expect(await page.getAttribute(".lapstore input[name=key]", "placeholder")).toBe("(kept)");
    const status = await (await fetch(prog.url + "/api/cloud", { headers: { Cookie: "gn_lt=" + prog.token } })).json();
    expect(status).toMatchObject({ url: "https://laps.example.com/team", hasKey: true, enabled: true });

    page.on("dialog", (d) => d.accept());
    await page.click(".lapstore button[data-act=forget]");
    await page.waitForFunction(() => (document.querySelector(".lapstore input[name=url]") as HTMLInputElement)?.value === "");
    await page.close();
  });
});

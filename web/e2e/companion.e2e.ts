// Companion mode in Chromium: the page opened from a real vantor-server under /app/, without a PC behind
// it, signed in to the same account as the real program on the demo race (both on loopback). At phone
// size it signs in, shows the races of the account's bundle, changes a track note that the PC finds after
// its next sync, and shows the PC's live data through the relay; its want message changes what the PC
// sends, and a page signed in to another account receives nothing of it.
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { type BrowserContext, type Page } from "playwright-core";
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { persistentChromium, type PersistentChromium } from "./browser";
import { productServerExe, startProductServer, startProgram, type ProductServer, type Running } from "./server";

const webDir = resolve(fileURLToPath(new URL(".", import.meta.url)), "..");
const programExe = resolve(webDir, process.env.VANTOR_EXE ?? "../build/vantor");
const runnable = existsSync(productServerExe) && existsSync(programExe);

const EMAIL = "companion.driver@example.com";
const PASSWORD = "phone and pc 2026";

let srv: ProductServer | null = null;
let serverURL = "";
let prog: Running;
const contexts: PersistentChromium[] = [];
// Pages of the current test; each holds a relay connection, so they are closed after every test.
const pages: Page[] = [];

/** A call to the program's own routes, as its window makes them. */
async function pcAPI(path: string, body?: unknown): Promise<any> {
  const headers: Record<string, string> = { "Content-Type": "application/json" };
  if (prog.token) headers.Cookie = "gn_lt=" + prog.token;
  const r = await fetch(prog.url + path, { method: body === undefined ? "GET" : "POST", headers, body: body === undefined ? undefined : JSON.stringify(body) });
  return r.json();
}

async function until<T>(what: string, fn: () => Promise<T | null | undefined | false>, ms = 30000): Promise<T> {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 200));
  }
}

/** A phone's browser: its own storage, the server's address given as the phone apps give it. */
async function phone(): Promise<BrowserContext> {
  const phone = await persistentChromium({}, true, { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
  contexts.push(phone);
  const ctx = phone.ctx;
  await ctx.addInitScript((url) => {
    localStorage.setItem("gn.server", JSON.stringify(url));
  }, serverURL);
  return ctx;
}

async function openApp(ctx: BrowserContext, hash = ""): Promise<Page> {
  const page = await ctx.newPage();
  pages.push(page);
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  (page as any).__errors = errors;
  await page.goto(serverURL + "/app/?companion=1" + hash);
  return page;
}

async function go(page: Page, view: string): Promise<void> {
  await page.evaluate((v) => (location.hash = v), view);
  await page.waitForSelector("#v-" + view);
}

const relay = (page: Page) =>
  page.evaluate(() => {
    const r = (window as any).__vtCompanion.relay;
    return { connected: r.connected as boolean, sealed: r.sealed as number, fields: r.fields as string[], error: r.error as string };
  });

const RACES = [
  {
    id: "race-old", when: 1767000000000, track: "Circuit de Spa-Francorchamps", trackId: 163, car: "Global Mazda MX-5 Cup", carId: 67,
    start: 7, finish: 3, field: 18, inc: 2, pits: 1, irChange: 31, best: 139.9, laps: [{ n: 1, t: 141.2, p: 5 }, { n: 2, t: 139.9, p: 3 }],
  },
  {
    id: "race-new", when: 1767100000000, track: "Okayama International Circuit", trackId: 166, car: "Global Mazda MX-5 Cup", carId: 67,
    start: 2, finish: 1, field: 16, inc: 0, pits: 0, irChange: 45, best: 92.1, laps: [{ n: 1, t: 92.1, p: 1 }],
  },
];

describe.skipIf(!runnable)("companion mode", () => {
  beforeAll(async () => {
    srv = await startProductServer();
    serverURL = srv.url;
    prog = await startProgram(webDir, {
      env: { DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/vantor-test-bus" },
      prepare: (home) => {
        const profile = join(home, "config", "Vantor", "profiles", "p1");
        mkdirSync(profile, { recursive: true });
        writeFileSync(join(profile, "community.json"), JSON.stringify({ url: serverURL }));
        writeFileSync(join(profile, "races.json"), JSON.stringify(RACES, null, 2));
        writeFileSync(
          join(profile, "trackbook.json"),
          JSON.stringify({ "67:163": { car: "Global Mazda MX-5 Cup", carId: 67, track: "Circuit de Spa-Francorchamps", trackId: 163, laps: 12, best: 139.9, updated: "2026-01-02T10:00:00Z" } }),
        );
      },
    });
    // The demo car gets its car profile on the PC first, so that the PC's files are settled when it
    // pushes them; then the PC creates the account (the first of this server, so its administrator).
    await until("the demo car's profile", async () => existsSync(join(prog.home, "config", "Vantor", "profiles", "p1", "carprofiles.json")));
    const reg = await pcAPI("/api/sync", { action: "register", email: EMAIL, password: PASSWORD, nick: "PC Driver", lang: "en" });
    expect(reg.signedIn, JSON.stringify(reg)).toBe(true);
    await until("the PC's first push", async () => (await pcAPI("/api/sync")).version >= 1);
  });

  afterEach(async () => {
    for (const p of pages.splice(0)) await p.close().catch(() => {});
  });

  afterAll(async () => {
    for (const c of contexts) await c.close();
    await prog?.stop();
    srv?.stop();
  });

  it("serves the page under /app/ and sends /app to it", async () => {
    const r = await fetch(serverURL + "/app", { redirect: "manual" });
    expect(r.status).toBe(301);
    expect(r.headers.get("location")).toBe("/app/");
    const index = await fetch(serverURL + "/app/");
    expect(index.headers.get("content-type")).toContain("text/html");
    expect(await index.text()).toContain('src="./assets/');
    expect((await fetch(serverURL + "/app/nothing.js")).status).toBe(404);
  });

  let phoneCtx: BrowserContext;

  it("signs in at phone size, shows the bundle's races and brings a changed note to the PC", async () => {
    phoneCtx = await phone();
    const page = await openApp(phoneCtx);
    // Signed out, the page starts on the sign-in screen; a wrong password is refused by the server.
    await page.waitForSelector("#v-me form.signin");
    expect(await page.evaluate(() => (window as any).__vtMode)).toBe("bridge");
    await page.fill("form.signin input[name=email]", " Companion.Driver@Example.com");
    await page.fill("form.signin input[name=password]", PASSWORD + "x");
    await page.click("form.signin button[type=submit]");
    await page.waitForSelector("#v-me .notice.bad", { timeout: 20000 });
    expect(await page.textContent("#v-me .notice.bad")).toBe("wrong email or password");

    await page.fill("form.signin input[name=email]", " Companion.Driver@Example.com");
    await page.fill("form.signin input[name=password]", PASSWORD);
    await page.click("form.signin button[type=submit]");
    await page.waitForSelector("#v-me .email", { timeout: 20000 });
    expect(await page.textContent("#v-me .email")).toBe(EMAIL);
    // The device keeps the data key as a key object it cannot read out, and the sealed bundle.
    const stored = await page.evaluate(async () => {
      const db: IDBDatabase = await new Promise((ok) => {
        const r = indexedDB.open("vantor-companion");
        r.onsuccess = () => ok(r.result);
      });
      const get = (k: string) => new Promise<any>((ok) => {
        const q = db.transaction("kv").objectStore("kv").get(k);
        q.onsuccess = () => ok(q.result);
      });
      const a = await get("account");
      const b = await get("bundle");
      return { extractable: (a.key as CryptoKey).extractable, v: b.v, sealed: typeof b.blob === "string" && !b.blob.includes("races") };
    });
    expect(stored).toEqual({ extractable: false, v: 1, sealed: true });

    // The races of the bundle, newest first.
    await go(page, "races");
    await page.waitForSelector("#v-races .race");
    const heads = await page.locator("#v-races .race .race-where b").allTextContents();
    expect(heads).toEqual(["Okayama International Circuit", "Circuit de Spa-Francorchamps"]);
    expect(await page.locator("#v-races .race").first().locator(".race-head").innerText()).toMatch(/^P1/);

    // A note on the track of the book; the page saves it at once and pushes it to the account.
    await go(page, "tracks");
    await page.waitForSelector("#v-tracks .notes-editor[data-track='163']");
    await page.fill("#v-tracks .notes-general", "Brake at the 100 board into La Source");
    await page.click("#v-tracks .notes-save");
    await page.waitForFunction(() => document.querySelector("#v-tracks .notes-msg")?.textContent === "Saved");
    const cp = await until("the page's push", () => page.evaluate(() => {
      const d = (window as any).__vtCompanion.data;
      return d.pending.length === 0 && d.version >= 2 ? { version: d.version as number, error: d.error as string } : null;
    }));
    expect(cp.error).toBe("");

    // The PC's next sync pulls it into its journal.
    const notes = await until("the note on the PC", async () => {
      const sy = await pcAPI("/api/sync", { action: "sync" });
      expect(sy.error ?? "").not.toMatch(/conflict/);
      const n = (await pcAPI("/api/notes")).notes?.["163"];
      return n?.general ? n : null;
    });
    expect(notes.general).toBe("Brake at the 100 board into La Source");
    expect(notes.track).toBe("Circuit de Spa-Francorchamps");
    const st = await pcAPI("/api/sync");
    expect(st.conflict).toBe(false);
    expect(st.version).toBe(cp.version);
    expect((await pcAPI("/api/races")).races.map((r: any) => r.id)).toEqual(["race-new", "race-old"]);

    // Routes that need the PC say so.
    const needsPC = await page.evaluate(async () => {
      const r = await fetch("/api/overlays");
      return { status: r.status, body: await r.json() };
    });
    expect(needsPC).toEqual({ status: 409, body: { error: "this needs Vantor running on your PC" } });
    expect((page as any).__errors).toEqual([]);
  }, 90000);

  it("shows the PC's live data through the relay, asks for what it shows, and another account gets nothing", async () => {
    // The same phone, already signed in, on the live widgets.
    const page = await openApp(phoneCtx, "#live");
    await page.waitForSelector("#conn.on", { timeout: 20000 });
    await page.waitForSelector('[data-w="dash"] .wb');
    const speed = async () => page.textContent('[data-w="dash"] .wb');
    const first = await speed();
    await until("moving values", async () => (await speed()) !== first, 15000);
    await until("a moving relative", async () => (await page.locator('[data-w="relative"] tr').count()) >= 3, 15000);

    // The live view wants the variables of its widgets only.
    const live = await until("fields", async () => {
      const r = await relay(page);
      return r.fields.length ? r : null;
    });
    expect(live.fields).toContain("Speed");
    expect(live.fields).not.toContain("WeatherDeclaredWet");
    // The engineer view wants other ones: the PC sends a new field list.
    await go(page, "engineer");
    const eng = await until("the engineer's fields", async () => {
      const r = await relay(page);
      return r.fields.includes("WeatherDeclaredWet") ? r : null;
    });
    expect(eng.fields).not.toEqual(live.fields);
    expect(eng.fields).toContain("CarIdxLapDistPct");

    // The phone's home: where the PC's driver is, from the session text that came through the relay.
    await go(page, "home");
    await page.waitForFunction(() => /Vantor Demo Circuit/.test(document.querySelector("#v-home .home .card h3")?.textContent ?? ""));

    // A driver of another account, registered from the page itself, sees nothing of this PC.
    const other = await phone();
    const stranger = await openApp(other);
    await stranger.waitForSelector("#v-me form.register");
    await stranger.fill("form.register input[name=email]", "someone.else@example.com");
    await stranger.fill("form.register input[name=password]", "another password 1");
    await stranger.fill("form.register input[name=nick]", "Someone Else");
    await stranger.click("form.register button[type=submit]");
    await stranger.waitForSelector("#v-me .email", { timeout: 20000 });
    await go(stranger, "live");
    await until("the stranger's relay", async () => (await relay(stranger)).connected);
    const before = (await relay(page)).sealed;
    await until("more frames for the owner", async () => (await relay(page)).sealed > before + 20, 15000);
    expect((await relay(stranger)).sealed).toBe(0);
    expect(await stranger.locator("#conn.on").count()).toBe(0);

    // A hidden page closes its connection, so the PC stops sending.
    await page.evaluate(() => {
      Object.defineProperty(document, "visibilityState", { value: "hidden", configurable: true });
      document.dispatchEvent(new Event("visibilitychange"));
    });
    expect((await relay(page)).connected).toBe(false);
    await until("the PC told of no viewers", async () => (await pcAPI("/api/community")).live?.viewers === 0, 15000);
    expect((page as any).__errors).toEqual([]);
    expect((stranger as any).__errors).toEqual([]);
  }, 90000);
});

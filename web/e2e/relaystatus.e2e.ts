// Browser test of the live relay's line in the community settings: the real page in Chromium, two copies
// of the real program signed in to one account, and a real vantor-server on loopback. The PC that the
// other one replaced says why, and sends again when asked from its page.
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
let a: Running;
let b: Running;
let ctx: BrowserContext;
let chrome: PersistentChromium;

function withServer(url: string) {
  return (home: string) => {
    const profile = join(home, "config", "Vantor", "profiles", "p1");
    mkdirSync(profile, { recursive: true });
    // The settings accept plain http only for localhost.
    writeFileSync(join(profile, "community.json"), JSON.stringify({ url: url.replace("127.0.0.1", "localhost") }));
  };
}

async function api(prog: Running, path: string, body?: unknown): Promise<any> {
  const headers: Record<string, string> = { "Content-Type": "application/json" };
  if (prog.token) headers.Cookie = "gn_lt=" + prog.token;
  const r = await fetch(prog.url + path, body === undefined ? { headers } : { method: "POST", headers, body: JSON.stringify(body) });
  return r.json();
}

const email = "two.pcs@example.com";
const password = "a long enough password";

describe.skipIf(!runnable)("live relay status", () => {
  beforeAll(async () => {
    srv = await startProductServer();
    a = await startProgram(webDir, { prepare: withServer(srv.url) });
    b = await startProgram(webDir, { prepare: withServer(srv.url) });
    chrome = await persistentChromium(a);
    ctx = chrome.ctx;
  });

  afterAll(async () => {
    await chrome?.close();
    await a?.stop();
    await b?.stop();
    srv?.stop();
  });

  it("shows that another PC sends, and takes the relay back when asked", async () => {
    expect((await api(a, "/api/sync", { action: "register", email, password, nick: "Two", lang: "en" })).signedIn).toBe(true);
    await expect.poll(async () => (await api(a, "/api/community")).live?.connected, { timeout: 20000 }).toBe(true);

    const page: Page = await ctx.newPage();
    const errors: string[] = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    await page.goto(a.url + "/#community");
    await page.waitForSelector("#v-community .live-status .live-on");

    // The other PC signs in to the same account: this one stops and says why.
    expect((await api(b, "/api/sync", { action: "login", email, password })).signedIn).toBe(true);
    await expect
      .poll(() => page.evaluate(() => document.querySelector("#v-community .live-status .live-error")?.textContent ?? ""), { timeout: 20000 })
      .toBe("live data is being sent by another PC of this account");
    expect(await page.$("#v-community .live-status .live-on")).toBeNull();

    // Asked from its page, it sends again, and the other PC is the one that waits.
    await page.click("#v-community .live-status button.take-over");
    await expect.poll(() => page.evaluate(() => !!document.querySelector("#v-community .live-status .live-on")), { timeout: 20000 }).toBe(true);
    await expect.poll(async () => (await api(b, "/api/community")).live?.otherPC, { timeout: 20000 }).toBe(true);
    expect(await page.$("#v-community .live-status button.take-over")).toBeNull();
    expect(errors).toEqual([]);
    await page.close();
  });
});

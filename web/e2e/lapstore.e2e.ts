// Browser test of forgetting the own lap store while laps wait: the real page in Chromium, the real
// program with laps in its outbox, and a stand-in at the store's address that answers "not found" (a
// wrong address). The laps stay through the refusals, and "Forget" throws them away only after the
// user has said twice that it may.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { type BrowserContext, type Page } from "playwright-core";
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { type AddressInfo } from "node:net";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { persistentChromium, type PersistentChromium } from "./browser";
import { startProgram, type Running } from "./server";

const webDir = resolve(fileURLToPath(new URL(".", import.meta.url)), "..");
const programExe = resolve(webDir, process.env.VANTOR_EXE ?? "../build/vantor");

let store: Server;
let storeURL = "";
let uploads = 0;
let prog: Running;
let ctx: BrowserContext;
let chrome: PersistentChromium;

const outboxFile = () => join(prog.home, "config", "Vantor", "profiles", "p1", "cloud-outbox.json");

async function cloud(body?: unknown): Promise<any> {
  const headers: Record<string, string> = { "Content-Type": "application/json", Cookie: "gn_lt=" + prog.token };
  const r = await fetch(prog.url + "/api/cloud", body === undefined ? { headers } : { method: "POST", headers, body: JSON.stringify(body) });
  return r.json();
}

describe.skipIf(!existsSync(programExe))("own lap store: forgetting unsent laps", () => {
  beforeAll(async () => {
    // What answers at the store's address: a service without a lap store.
    store = createServer((req, res) => {
      if (req.url === "/api/upload") uploads++;
      req.resume();
      res.writeHead(404, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ error: "not found" }));
    });
    await new Promise<void>((ok) => store.listen(0, "127.0.0.1", ok));
    storeURL = "http://localhost:" + (store.address() as AddressInfo).port;
    prog = await startProgram(webDir, {
      prepare: (home) => {
        const profile = join(home, "config", "Vantor", "profiles", "p1");
        mkdirSync(profile, { recursive: true });
        const session = { id: "waiting-session", started: 1700000000000, track: "Test Ring" };
        const laps = [1, 2].map((n) => ({ id: "waiting-session-" + n, n, time: 90 + n, valid: true }));
        writeFileSync(join(profile, "cloud-outbox.json"), JSON.stringify([{ session, laps }]));
      },
    });
    chrome = await persistentChromium(prog);
    ctx = chrome.ctx;
  });

  afterAll(async () => {
    await chrome?.close();
    await prog?.stop();
    store?.close();
  });

  it("keeps the laps through a wrong address and asks before throwing them away", async () => {
    expect(await cloud({ action: "save", url: storeURL, key: "team-key", enabled: true })).toMatchObject({ url: storeURL });
    await expect.poll(async () => (await cloud()).error, { timeout: 20000 }).toBe("not found");
    expect(uploads).toBeGreaterThanOrEqual(1);
    expect((await cloud()).waiting).toBe(2);

    const page: Page = await ctx.newPage();
    const errors: string[] = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    // The answers the user gives to the page's questions, in order; every question is recorded.
    const asked: string[] = [];
    const answers: boolean[] = [];
    page.on("dialog", (d) => {
      asked.push(d.message());
      void (answers.shift() ? d.accept() : d.dismiss());
    });
    await page.goto(prog.url + "/#settings/connections");
    await page.waitForSelector("#v-settings .lapstore");
    await expect.poll(() => page.textContent(".lapstore"), { timeout: 10000 }).toContain("not found");
    expect(await page.textContent(".lapstore")).toContain("Waiting: 2");

    // Yes to forgetting the store, no to losing the laps: nothing changes.
    answers.push(true, false);
    await page.click(".lapstore button[data-act=forget]");
    await expect.poll(() => asked.length, { timeout: 10000 }).toBe(2);
    expect(asked[1]).toContain("2 laps have not been sent yet and would be lost");
    const kept = await cloud();
    expect(kept).toMatchObject({ url: storeURL, waiting: 2 });
    expect(existsSync(outboxFile())).toBe(true);

    // Yes to both: the store and its laps are forgotten.
    answers.push(true, true);
    await page.click(".lapstore button[data-act=forget]");
    await expect.poll(async () => (await cloud()).waiting, { timeout: 10000 }).toBe(0);
    expect(asked.length).toBe(4);
    expect((await cloud()).url).toBe("");
    await expect
      .poll(() => page.evaluate(() => (document.querySelector(".lapstore input[name=url]") as HTMLInputElement)?.value), { timeout: 10000 })
      .toBe("");
    expect(existsSync(outboxFile())).toBe(false);
    expect(errors).toEqual([]);
    await page.close();
  });
});

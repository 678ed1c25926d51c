// Browser tests of the journal views against the real program: a short demo race ends as a report in
// the races view (announced live), its details, posting it to a Discord webhook played on loopback,
// deleting it; the track book and notes; and the Discord setting.
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { type BrowserContext, type Page } from "playwright-core";
import { createServer, type Server } from "node:http";
import { mkdirSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { persistentChromium, type PersistentChromium } from "./browser";
import { startProgram, type Running } from "./server";

const webDir = resolve(fileURLToPath(new URL(".", import.meta.url)), "..");

let prog: Running;
let ctx: BrowserContext;
let chrome: PersistentChromium;
let hook: Server;
let hookURL = "";
const posts: { content: string; username: string }[] = [];

// Pages of the current test; each holds a live stream, and the browser allows only a few connections
// per server, so they are closed after every test.
const pages: Page[] = [];

async function open(path: string): Promise<Page> {
  const page = await ctx.newPage();
  pages.push(page);
  await page.setViewportSize({ width: 1400, height: 1200 });
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  (page as any).__errors = errors;
  await page.goto(prog.url + path);
  return page;
}

async function api(path: string): Promise<any> {
  const r = await ctx.request.get(prog.url + path);
  return r.json();
}

beforeAll(async () => {
  // Discord's webhook service on loopback: 204 for every post, which it keeps.
  hook = createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      if (req.method === "POST" && req.url === "/api/webhooks/1/tok") posts.push(JSON.parse(body));
      res.statusCode = 204;
      res.end();
    });
  });
  await new Promise<void>((ok) => hook.listen(0, "127.0.0.1", () => ok()));
  hookURL = `http://127.0.0.1:${(hook.address() as { port: number }).port}/api/webhooks/1/tok`;

  prog = await startProgram(webDir, {
    // A race that ends two laps after the start, at twenty times real speed; laps and races recorded.
    args: ["-cloud-demo", "-demo-rate", "20", "-demo-laps", "2"],
    // No desktop notifications from the tests.
    env: { DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/vantor-test-bus" },
    // A connected channel, without automatic posts (the test posts by hand).
    prepare: (home) => {
      const dir = join(home, "config", "Vantor", "profiles", "p1");
      mkdirSync(dir, { recursive: true });
      writeFileSync(join(dir, "discord.json"), JSON.stringify({ webhook: hookURL, results: false, irating: true }));
    },
  });
  chrome = await persistentChromium(prog);
  ctx = chrome.ctx;
});

afterEach(async () => {
  for (const p of pages.splice(0)) await p.close().catch(() => {});
});

afterAll(async () => {
  await chrome?.close();
  await prog?.stop();
  await new Promise<void>((ok) => (hook ? hook.close(() => ok()) : ok()));
});

describe("journal views", () => {
  it("shows the finished demo race as soon as it is announced, with its details", async (t) => {
    if (prog.mock) t.skip();
    // Opened before the race ends: the report appears through the live stream's notice.
    const page = await open("/#races");
    await page.waitForSelector(".races", { timeout: 15000 });
    const race = page.locator(".race").first();
    await race.waitFor({ timeout: 60000 });
    const head = await race.locator(".race-head").innerText();
    expect(head).toMatch(/^P\d+/);
    expect(head).toContain("Vantor Demo Circuit · Full Course");
    expect(head).toContain("Global Mazda MX-5 Cup");
    expect(await race.locator(".items").innerText()).toContain("SOF");
    await race.locator(".race-open").click();
    await race.locator(".race-detail").waitFor();
    expect(await race.locator(".race-laps tbody tr").count()).toBeGreaterThanOrEqual(1);
    expect(await race.locator(".race-results tbody tr").count()).toBe(20);
    expect(await race.locator(".race-results tr.me").count()).toBe(1);
    // The detail area that further panels about the race go into.
    expect(await race.locator(".race-panels").count()).toBe(1);
    // Un-cutting is for administrators only.
    expect(await race.locator(".race-uncut").count()).toBe(0);
    expect((page as any).__errors).toEqual([]);
  });

  it("posts a race to Discord and marks it posted", async (t) => {
    if (prog.mock) t.skip();
    const page = await open("/#races");
    const race = page.locator(".race").first();
    await race.waitFor({ timeout: 15000 });
    await race.locator(".race-discord").click();
    await race.locator(".race-msg").waitFor();
    expect(await race.locator(".race-msg").innerText()).toBe("Posted to Discord");
    await race.locator(".badge.posted").waitFor();
    expect(posts.length).toBe(1);
    expect(posts[0].username).toBe("Vantor");
    expect(posts[0].content).toMatch(/^🏁 \*\*P\d+\*\* of 20 \(started P8/);
    expect(posts[0].content).toContain("📍 Vantor Demo Circuit · Full Course");
    const list = await api("/api/races");
    expect(list.races[0].posted).toBe(true);
  });

  it("keeps track notes with their text as typed", async (t) => {
    if (prog.mock) t.skip();
    const page = await open("/#tracks");
    await page.locator(".trackbook tbody tr").first().waitFor({ timeout: 15000 });
    expect(await page.locator(".trackbook").innerText()).toContain("Vantor Demo Circuit");
    const editor = page.locator(".notes-editor");
    await editor.waitFor();
    expect(await editor.getAttribute("data-track")).toBe("9001");
    const text = 'Brake <late> & "commit" – T4 ‘apex’';
    await editor.locator(".notes-general").fill(text);
    await editor.locator(".c-add").click();
    const row = editor.locator("tr.corner").first();
    await row.locator(".c-n").fill("4");
    await row.locator(".c-dist").fill("1234");
    await row.locator(".c-name").fill("Hairpin");
    await row.locator(".c-note").fill("2nd gear, wait for the kerb");
    await editor.locator(".notes-save").click();
    await editor.locator(".notes-msg.good").waitFor();

    const notes = (await api("/api/notes")).notes["9001"];
    expect(notes.general).toBe(text);
    expect(notes.corners).toEqual([{ n: 4, dist: 1234, name: "Hairpin", note: "2nd gear, wait for the kerb" }]);

    // What was saved comes back after a reload.
    await page.close();
    const again = await open("/#tracks");
    const ed = again.locator(".notes-editor");
    await ed.waitFor();
    await again.waitForFunction(() => (document.querySelector(".notes-general") as HTMLTextAreaElement | null)?.value !== "");
    expect(await ed.locator(".notes-general").inputValue()).toBe(text);
    expect(await ed.locator("tr.corner .c-name").inputValue()).toBe("Hairpin");
  });

  it("deletes a race", async (t) => {
    if (prog.mock) t.skip();
    const page = await open("/#races");
    await page.locator(".race").first().waitFor({ timeout: 15000 });
    page.once("dialog", (d) => d.accept());
    await page.locator(".race .race-delete").first().click();
    await page.waitForFunction(() => document.querySelectorAll(".race").length === 0);
    expect((await api("/api/races")).races).toEqual([]);
  });

  it("connects and disconnects Discord under Settings", async (t) => {
    if (prog.mock) t.skip();
    const page = await open("/#settings/connections");
    const card = page.locator(".card.discord");
    await card.waitFor({ timeout: 15000 });
    await page.waitForFunction(() => document.querySelector(".discord-status")?.textContent === "Connected");
    // A link that is no Discord webhook is refused with the program's message.
    await card.locator(".discord-webhook").fill("https://example.com/api/webhooks/1/abc");
    await card.locator(".discord-save").click();
    await card.locator(".discord-msg.bad").waitFor();
    expect(await card.locator(".discord-msg").innerText()).toContain("this is not a Discord webhook link");
    await card.locator(".discord-disconnect").click();
    await page.waitForFunction(() => document.querySelector(".discord-status")?.textContent === "Not connected");
    await card.locator(".discord-webhook").fill("https://discord.com/api/webhooks/123/abcDEF_-9");
    await card.locator(".discord-name").fill("Pit Wall");
    await card.locator(".discord-save").click();
    await page.waitForFunction(() => document.querySelector(".discord-status")?.textContent === "Connected");
    const st = await api("/api/discord");
    expect(st.connected).toBe(true);
    expect(st.name).toBe("Pit Wall");
    expect(JSON.stringify(st)).not.toContain("abcDEF");
  });
});

// Browser tests of the outside services: the program (a release-style test build, so that it looks for
// updates) with its services played by loopback servers, and the share tunnel played by a stand-in
// tunnel program that the browser reaches over HTTPS.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { type Browser, type BrowserContext, type Page } from "playwright-core";
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { networkInterfaces, tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { asProgramPage, launchChromium } from "./browser";
import { freePort, startProgram, type Running } from "./server";
import { startServices, type Services } from "./services";

const webDir = resolve(fileURLToPath(new URL(".", import.meta.url)), "..");
const artifacts = join(webDir, "e2e-artifacts");
const builtDir = dirname(resolve(webDir, process.env.VANTOR_EXE ?? "../build/vantor"));
const releaseBuild = join(builtDir, "update-test", "vantor-update-old");
const NEW_BUILD = "2222222222222222222222222222222222222222";
const TUNNEL_DOMAIN = "tunnel.test";

let prog: Running;
let svc: Services;
let browser: Browser;
let ctx: BrowserContext;
let tunnelPort = 0;
// What the stand-in tunnel program does at its next start ("failed": no quick tunnel).
const tunnelMode = join(artifacts, "tunnel-mode.txt");
const haveProgram = existsSync(releaseBuild);

async function open(path: string): Promise<Page> {
  const page = await ctx.newPage();
  await page.setViewportSize({ width: 1400, height: 1000 });
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  (page as any).__errors = errors;
  await page.goto(prog.url + path);
  return page;
}

beforeAll(async () => {
  if (!haveProgram) {
    console.log(`[e2e] ${releaseBuild} does not exist: the outside-service tests are skipped`);
    return;
  }
  mkdirSync(artifacts, { recursive: true });
  writeFileSync(tunnelMode, "normal");
  svc = await startServices(join(webDir, "..", "tests", "data", "news_feed.xml"), NEW_BUILD);
  tunnelPort = await freePort();
  prog = await startProgram(webDir, {
    exe: releaseBuild,
    env: {
      PATH: join(webDir, "e2e", "tunnel") + ":" + (process.env.PATH ?? "/usr/bin:/bin"),
      FAKE_TUNNEL_DOMAIN: TUNNEL_DOMAIN,
      FAKE_TUNNEL_PORT: String(tunnelPort),
      FAKE_TUNNEL_MODE_FILE: tunnelMode,
    },
    prepare: (home) => {
      mkdirSync(join(home, "config", "Vantor"), { recursive: true });
      writeFileSync(join(home, "config", "Vantor", "services.json"), JSON.stringify({ ...svc.addresses, tunnelDomain: TUNNEL_DOMAIN }));
    },
  });
  browser = await launchChromium([
    // The tunnel's public names lead to the stand-in tunnel program.
    `--host-resolver-rules=MAP *.${TUNNEL_DOMAIN} 127.0.0.1:${tunnelPort}`,
  ]);
  ctx = await asProgramPage(await browser.newContext({ ignoreHTTPSErrors: true }), prog);
});

afterAll(async () => {
  await ctx?.close().catch(() => {});
  await browser?.close().catch(() => {});
  await prog?.stop();
  await svc?.close();
});

describe.skipIf(!haveProgram)("iRacing account", () => {
  it("signs in through the form and shows licences, ratings and recent races", async () => {
    const page = await open("/#account");
    await page.waitForSelector("form.signin", { timeout: 15000 });
    await page.fill('input[name="clientId"]', svc.creds.clientId);
    await page.fill('input[name="clientSecret"]', svc.creds.clientSecret);
    await page.fill('input[name="username"]', svc.creds.username);
    await page.fill('input[name="password"]', "wrong password");
    await page.click('form.signin button[type="submit"]');
    await page.waitForSelector("form.signin .error");
    expect(await page.textContent("form.signin .error")).toBe("iRacing rejected the login (400): invalid username or password");

    await page.fill('input[name="password"]', svc.creds.password);
    await page.click('form.signin button[type="submit"]');
    await page.waitForSelector("table.licences tbody tr", { timeout: 15000 });
    const lic = await page.textContent("table.licences");
    expect(lic).toContain("Sports Car");
    expect(lic).toContain("Class A");
    expect(lic).toContain("3.41");
    expect(lic).toContain("2143");
    await page.waitForSelector("table.races tbody tr");
    expect(await page.locator("table.races tbody tr").count()).toBe(3);
    const races = await page.textContent("table.races");
    expect(races).toContain("Okayama International Circuit");
    expect(races).toContain("2143 (+42)");
    expect(races).toContain("1710 (-45)");
    // Names from the service are text, never markup.
    expect(races).toContain("<img src=x onerror=window.__xss=1>");
    expect(await page.evaluate(() => (window as any).__xss)).toBeUndefined();
    await page.screenshot({ path: join(artifacts, "account.png"), fullPage: true });

    // After a reload the account is still signed in (the tokens stay with the program).
    await page.reload();
    await page.waitForSelector("table.licences", { timeout: 15000 });
    expect((page as any).__errors).toEqual([]);
    await page.close();
  });

  it("shows the season's calendar and series, and a clear error when iRacing asks to slow down", async () => {
    const page = await open("/#calendar");
    await page.waitForSelector("table.calendar tbody tr", { timeout: 15000 });
    const cal = await page.textContent("table.calendar");
    expect(cal).toContain("Global Mazda MX-5 Cup");
    expect(cal).toContain("Okayama International Circuit · Full Course");
    expect(cal).toContain("Lime Rock Park · Grand Prix");
    await page.click('[data-view="series"]');
    await page.waitForSelector("#v-series .series");
    await page.fill('#v-series input[aria-label="Filter"]', "oulton");
    expect(await page.locator("#v-series .series").count()).toBe(1);
    await page.click("#v-series .series button");
    expect(await page.textContent("#v-series table.schedule")).toContain("Oulton Park · International");

    // Signing out empties the program's cache of iRacing data, so that the next sign-in asks iRacing
    // again, which now answers 429 to every data call.
    svc.mode.iracing = "busy";
    await page.goto(prog.url + "/#account");
    await page.click('#v-account button:has-text("Sign out")');
    await page.waitForSelector("form.signin", { timeout: 15000 });
    await page.fill('input[name="clientId"]', svc.creds.clientId);
    await page.fill('input[name="clientSecret"]', svc.creds.clientSecret);
    await page.fill('input[name="username"]', svc.creds.username);
    await page.fill('input[name="password"]', svc.creds.password);
    await page.click('form.signin button[type="submit"]');
    await page.waitForSelector("#v-account .error", { timeout: 15000 });
    expect(await page.textContent("#v-account .error")).toContain("iRacing asks to slow down, try again in 42 s");
    svc.mode.iracing = "ok";
    await page.close();
  });
});

describe.skipIf(!haveProgram)("news", () => {
  it("shows a real-world feed as safe text and keeps it when a refresh fails", async () => {
    const page = await open("/#news");
    await page.waitForSelector("article.newsitem", { timeout: 15000 });
    expect(await page.locator("article.newsitem").count()).toBe(4);
    const first = page.locator("article.newsitem").first();
    expect(await first.locator("h3").textContent()).toBe("2026 Season 4 Patch 2 Release Notes – Updated");
    expect(await first.locator("h3 a").getAttribute("href")).toBe("https://www.iracing.com/2026-season-4-patch-2-release-notes/");
    expect(await first.locator("h3 a").getAttribute("rel")).toContain("noopener");
    expect(await first.locator("img").getAttribute("src")).toBe("https://www.iracing.com/wp-content/uploads/2026/09/patch-media.jpg");
    const all = await page.textContent("#v-news");
    expect(all).toContain("&lol9;");
    expect(all).not.toContain("lollollol");
    expect(await page.locator("#v-news script").count()).toBe(0);
    expect(await page.evaluate(() => (window as any).__xss)).toBeUndefined();

    svc.mode.news = "down";
    // The refresh is answered (from what the program kept while the feed is down) and shown.
    const answered = page.waitForResponse((r) => r.url().includes("/api/news?refresh=1"));
    await page.click("text=Refresh");
    await answered;
    await expect.poll(() => page.locator("#v-news .toolbar button").isEnabled()).toBe(true);
    expect(await page.locator("article.newsitem").count()).toBe(4);
    expect(await page.locator("#v-news .error").count()).toBe(0);
    svc.mode.news = "ok";
    await page.screenshot({ path: join(artifacts, "news.png"), fullPage: true });
    await page.close();
  });
});

describe.skipIf(!haveProgram)("settings and inbox", () => {
  it("links Garage 61, notices the new version and lists it in the inbox", async () => {
    const page = await open("/#settings/connections");
    await page.waitForSelector(".card.garage61 input", { timeout: 15000 });
    await page.fill('.card.garage61 input[name="g61token"]', "g61_pat_wrong");
    await page.click(".card.garage61 button[type=submit]");
    await page.waitForSelector(".card.garage61 .error");
    expect(await page.textContent(".card.garage61 .error")).toBe("Garage 61 did not accept this token");
    await page.fill('.card.garage61 input[name="g61token"]', "  " + svc.g61Token + "  ");
    await page.click(".card.garage61 button[type=submit]");
    await page.waitForSelector(".card.garage61 .g61-user");
    expect(await page.textContent(".card.garage61 .g61-user")).toBe("Connected · Alex Driver");

    await page.click("nav.settings-pages button[data-page=about]");
    await page.click(".card.updates >> text=Check now");
    await page.waitForSelector(".card.updates .update-available");
    expect(await page.textContent(".card.updates .update-available")).toContain("0.7.3");
    expect(await page.locator(".card.updates >> text=Update now").count()).toBe(1);

    // The inbox holds the new version and the in-app news; a dismissed item stays away.
    await page.reload();
    await page.waitForSelector(".inbox-button", { timeout: 15000 });
    await page.click(".inbox-button");
    const update = page.locator(`.inbox-item[data-item="update:${NEW_BUILD}"]`);
    expect(await update.textContent()).toContain("Vantor 0.7.3 is available");
    expect(await page.locator('.inbox-item[data-item="news:live-widgets"]').count()).toBe(1);
    await update.locator("button.dismiss").click();
    await page.reload();
    await page.click(".inbox-button", { timeout: 15000 });
    expect(await page.locator(".inbox-item").count()).toBe(1);
    await page.screenshot({ path: join(artifacts, "settings.png"), fullPage: true });
    await page.close();
  });
});

describe.skipIf(!haveProgram)("a packaged copy", () => {
  // The same release build laid out as the Debian package installs it (usr/bin/vantor with the package
  // marker in usr/lib/vantor) hears of the new version too, but leaves updating to the package manager.
  it("says the new version is out and shows the package manager's command instead of updating itself", async () => {
    const root = mkdtempSync(join(tmpdir(), "vantor-pkg-"));
    let packaged: Running | undefined;
    let pctx: BrowserContext | undefined;
    try {
      mkdirSync(join(root, "usr", "bin"), { recursive: true });
      mkdirSync(join(root, "usr", "lib", "vantor"), { recursive: true });
      copyFileSync(releaseBuild, join(root, "usr", "bin", "vantor"));
      chmodSync(join(root, "usr", "bin", "vantor"), 0o755);
      copyFileSync(join(webDir, "..", "packaging", "packaged"), join(root, "usr", "lib", "vantor", "packaged"));
      packaged = await startProgram(webDir, {
        exe: join(root, "usr", "bin", "vantor"),
        prepare: (home) => {
          mkdirSync(join(home, "config", "Vantor"), { recursive: true });
          writeFileSync(join(home, "config", "Vantor", "services.json"), JSON.stringify(svc.addresses));
        },
      });
      pctx = await asProgramPage(await browser.newContext(), packaged);
      const page = await pctx.newPage();
      await page.goto(packaged.url + "/#settings/about");
      await page.click(".card.updates >> text=Check now", { timeout: 15000 });
      await page.waitForSelector(".card.updates .update-available");
      expect(await page.textContent(".card.updates .update-available")).toContain("0.7.3");
      expect(await page.textContent(".card.updates .update-package")).toContain("update it with your package manager");
      expect(await page.textContent(".card.updates .update-command")).toBe("sudo apt update && sudo apt install --only-upgrade vantor");
      expect(await page.locator(".card.updates >> text=Update now").count()).toBe(0);
    } finally {
      await pctx?.close().catch(() => {});
      await packaged?.stop();
      rmSync(root, { recursive: true, force: true });
    }
  });
});

/** A non-loopback address of this machine, for a device on the network (none: "" ). */
function lanAddress(): string {
  for (const list of Object.values(networkInterfaces()))
    for (const a of list ?? []) if (a.family === "IPv4" && !a.internal) return a.address;
  return "";
}

describe.skipIf(!haveProgram)("service addresses", () => {
  it("refuses an address that is not a web address and keeps a good one", async () => {
    const page = await open("/#settings/connections");
    await page.waitForSelector('.card.services input[name="news"]', { timeout: 15000 });
    const news = await page.inputValue('.card.services input[name="news"]');
    expect(news).toBe(svc.addresses.news);
    await page.fill('.card.services input[name="news"]', "file:///etc/passwd");
    await page.click(".card.services button[type=submit]");
    await page.waitForSelector(".card.services .error");
    expect(await page.textContent(".card.services .error")).toBe("news must be an http or https address");

    await page.fill('.card.services input[name="news"]', news + "?again=1");
    await page.click(".card.services button[type=submit]");
    await page.waitForSelector(".card.services >> text=Saved");
    await page.reload();
    await page.waitForSelector('.card.services input[name="news"]', { timeout: 15000 });
    expect(await page.inputValue('.card.services input[name="news"]')).toBe(news + "?again=1");
    // The news view reads the feed from the saved address.
    await page.goto(prog.url + "/#news");
    await page.waitForSelector("article.newsitem", { timeout: 15000 });
    expect((page as any).__errors).toEqual([]);
    await page.close();
  });
});

describe.skipIf(!haveProgram)("share", () => {
  it("shows the PIN and the paired devices, and removes one", async () => {
    const page = await open("/#share");
    await page.waitForSelector(".pin", { timeout: 15000 });
    const pin = (await page.textContent(".pin"))!.trim();
    expect(pin).toMatch(/^\d{6}$/);
    const lan = lanAddress();
    if (!lan) {
      console.log("[e2e] no network address on this machine: device pairing is not shown");
      await page.close();
      return;
    }
    // A phone pairs from the network address.
    const port = new URL(prog.url).port;
    const r = await fetch(`http://${lan}:${port}/api/pair`, {
      method: "POST",
      headers: { "Content-Type": "application/json", "User-Agent": "Mozilla/5.0 (Linux; Android 14; Pixel 8) Mobile" },
      body: JSON.stringify({ pin, name: "" }),
    });
    expect(r.status).toBe(200);
    await page.reload();
    await page.waitForSelector("table.devices tr", { timeout: 15000 });
    expect(await page.locator("table.devices tr").count()).toBe(1);
    await page.click("table.devices button");
    await page.waitForSelector("text=None yet");
    await page.close();
  });

  it("starts the engineer link, which works through the tunnel read-only and stops working after a stop", async () => {
    const page = await open("/#share");
    await page.waitForSelector(".engineer-share button", { timeout: 15000 });
    await page.click(".engineer-share >> text=Start sharing");
    await page.waitForSelector(".share-link input", { timeout: 20000 });
    const link = await page.inputValue(".share-link input");
    expect(link).toMatch(new RegExp(`^https://[a-z0-9-]+\\.${TUNNEL_DOMAIN.replace(".", "\\.")}/\\?k=[0-9a-f]{24}$`));
    await page.screenshot({ path: join(artifacts, "share.png"), fullPage: true });

    // The engineer opens the link from anywhere.
    const eng = await ctx.newPage();
    await eng.goto(link);
    await eng.waitForSelector("#conn.on", { timeout: 20000 });
    expect(await eng.evaluate(() => document.documentElement.classList.contains("remote"))).toBe(true);
    await eng.goto(new URL(link).origin + "/#engineer");
    await eng.waitForSelector("#v-engineer", { timeout: 15000 });
    const denied = await eng.evaluate(async () => {
      const out: Record<string, number> = {};
      for (const p of ["/api/account", "/api/news", "/api/share", "/api/devices", "/api/g61/status"]) out[p] = (await fetch(p)).status;
      out.post = (await fetch("/api/config", { method: "POST", body: "{}" })).status;
      return out;
    });
    expect(denied).toEqual({ "/api/account": 403, "/api/news": 403, "/api/share": 403, "/api/devices": 403, "/api/g61/status": 403, post: 403 });
    await eng.screenshot({ path: join(artifacts, "engineer-remote.png") });

    await page.click(".engineer-share >> text=Stop sharing");
    await page.waitForSelector(".engineer-share >> text=Start sharing");
    // The tunnel is gone with the stop: the address does not answer any more.
    const after = await eng.goto(link).then(
      () => "answered",
      () => "unreachable",
    );
    if (after === "answered") expect(await eng.textContent("body")).toContain("This link has expired");
    else expect(after).toBe("unreachable");

    // A new share has a new key: a link handed out before shows the expired page.
    await page.click(".engineer-share >> text=Start sharing");
    await page.waitForFunction((old) => {
      const i = document.querySelector(".share-link input") as HTMLInputElement | null;
      return !!i && i.value !== "" && i.value !== old;
    }, link, { timeout: 20000 });
    const second = await page.inputValue(".share-link input");
    await eng.goto(link);
    expect(await eng.textContent("body")).toContain("This link has expired");
    await eng.goto(second);
    await eng.waitForSelector("#conn.on", { timeout: 20000 });
    await page.click(".engineer-share >> text=Stop sharing");
    await eng.close();
    await page.close();
  });

  it("shows why no link came when the tunnel program gives up, and never its failed request as the link", async () => {
    writeFileSync(tunnelMode, "failed");
    try {
      const page = await open("/#share");
      await page.waitForSelector(".engineer-share button", { timeout: 15000 });
      await page.click(".engineer-share >> text=Start sharing");
      await page.waitForSelector(".engineer-share .share-error", { timeout: 20000 });
      const error = (await page.textContent(".engineer-share .share-error")) ?? "";
      expect(error).toContain("cloudflared ended before giving a link (exit status 1)");
      expect(error).toContain(`failed to request quick Tunnel: Post "https://api.${TUNNEL_DOMAIN}/tunnel"`);
      expect(await page.locator(".share-link").count()).toBe(0);
      // It can be tried again.
      await page.waitForSelector(".engineer-share >> text=Start sharing");
      await page.screenshot({ path: join(artifacts, "share-failed.png"), fullPage: true });
      await page.close();
    } finally {
      writeFileSync(tunnelMode, "normal");
    }
  });
});

// Debian's Chromium for the browser tests: one start-up for every test file.
import { chromium, type Browser, type BrowserContext } from "playwright-core";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
];

/** A headless Chromium; `extraArgs` are added to the usual switches. */
export function launchChromium(extraArgs: string[] = []): Promise<Browser> {
  return chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: [...ARGS, ...extraArgs] });
}

/**
 * Makes a context one of the program's own: its local cookie (when the program gave one) and, unless
 * `english` is false, the language already chosen so that the first visit does not ask for it.
 */
export async function asProgramPage(ctx: BrowserContext, prog: { token?: string }, english = true): Promise<BrowserContext> {
  if (prog.token) {
    await ctx.addCookies([{ name: "gn_lt", value: prog.token, domain: "127.0.0.1", path: "/", httpOnly: true, sameSite: "Strict" }]);
  }
  if (english) {
    await ctx.addInitScript(() => {
      if (localStorage.getItem("gn.lang") == null) localStorage.setItem("gn.lang", JSON.stringify("en"));
    });
  }
  return ctx;
}

export interface PersistentChromium {
  ctx: BrowserContext;
  /** Closes the browser and removes its user-data folder. */
  close(): Promise<void>;
}

type PersistentOptions = NonNullable<Parameters<typeof chromium.launchPersistentContext>[1]>;

/**
 * A Chromium with a fresh user-data folder of its own, set up as one of the program's pages; `options`
 * add to the launch (a phone's screen, for example).
 */
export async function persistentChromium(prog: { token?: string }, english = true, options: PersistentOptions = {}): Promise<PersistentChromium> {
  const userDir = mkdtempSync(join(tmpdir(), "vantor-chromium-"));
  const ctx = await chromium.launchPersistentContext(userDir, { ...options, executablePath: "/usr/bin/chromium", headless: true, args: ARGS });
  await asProgramPage(ctx, prog, english);
  return {
    ctx,
    async close() {
      await ctx.close().catch(() => {});
      rmSync(userDir, { recursive: true, force: true });
    },
  };
}

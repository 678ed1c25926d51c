// The page's key scheme against the PC's: the real program registers an account on a real vantor-server
// (its C++ code derives the login credential and wraps the data key), then the page's WebCrypto code
// derives the keys from the same e-mail and password. The server accepts the page's credential only when
// it equals the PC's, and the page's wrapping key opens the data key the PC wrapped.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { startProgram, type Running, productServerExe, startProductServer, type ProductServer } from "./server";
import { deriveKeys, open, liveOpen, liveSeal, normEmail, validToken } from "../src/companion/keys";

const webDir = resolve(fileURLToPath(new URL(".", import.meta.url)), "..");
const programExe = resolve(webDir, process.env.VANTOR_EXE ?? "../build/vantor");
const runnable = existsSync(productServerExe) && existsSync(programExe);

let srv: ProductServer | null = null;
let serverURL = "";
let prog: Running;

describe.skipIf(!runnable)("key scheme of the page and the PC", () => {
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
  });

  afterAll(async () => {
    await prog?.stop();
    srv?.stop();
  });

  it("derives the same credential and wrapping key as the PC", async () => {
    const email = "Keys.Driver@Example.com ";
    const password = "päss wörd with ünïcode 1";
    const headers: Record<string, string> = { "Content-Type": "application/json" };
    if (prog.token) headers.Cookie = "gn_lt=" + prog.token;
    const reg = await fetch(prog.url + "/api/sync", {
      method: "POST",
      headers,
      body: JSON.stringify({ action: "register", email, password, nick: "Keys", lang: "en" }),
    });
    expect(reg.status).toBe(200);

    const k = await deriveKeys(email, password);
    expect(k.auth).toMatch(/^[0-9a-f]{64}$/);
    const login = await fetch(serverURL + "/account/login", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ email: normEmail(email), auth: k.auth, device: "page" }),
    });
    const body = await login.json();
    expect(login.status, JSON.stringify(body)).toBe(200);
    const dataKey = await open(k.wrap, body.wrappedKey);
    expect(dataKey.length).toBe(32);

    // A wrong password gives another credential, which the server refuses.
    const wrong = await deriveKeys(email, password + "x");
    expect(wrong.auth).not.toBe(k.auth);

    // The relay's sealed messages round-trip with the data key.
    const sealed = await liveSeal(dataKey, "want", { vars: ["Speed"], all: false });
    expect(sealed.startsWith("e:")).toBe(true);
    expect(await liveOpen(dataKey, sealed)).toEqual(["want", { vars: ["Speed"], all: false }]);
    expect(validToken(body.token)).toBe(true);
    expect(validToken("bad token")).toBe(false);
  }, 60000);
});

// The page's own answers in companion mode and its calls to the service: the error texts, a refused
// token signing the device out (unless the refusal is about a password), and routes answered from the
// account's files or refused as needing the PC.
import { describe, expect, it } from "vitest";
import { Companion, NEEDS_PC, NOT_SET_UP, OFFLINE } from "./mode";
import { fileOf } from "./bundle";
import type { AccountRecord } from "./device";

const hooks = { onEvent() {}, onPC() {}, redraw() {}, reload() {} };

function acct(): AccountRecord {
  return { id: "a1", email: "d@example.com", token: "tok", key: {} as CryptoKey, display: "D", nameKind: "nick", admin: false, verified: true, mail: false, twoFactor: false, recoveryLeft: 0 };
}

function companion(reply: (url: string, init: RequestInit) => Response | Promise<Response>) {
  const calls: { url: string; init: RequestInit }[] = [];
  const c = new Companion(hooks, (async (url: string, init: RequestInit) => {
    calls.push({ url, init });
    return reply(url, init);
  }) as unknown as typeof fetch);
  c.base = "https://vantor.example";
  return { c, calls };
}

const json = (status: number, body: unknown) => new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } });

describe("service calls", () => {
  it("sends the token and JSON, and gives the texts of failures", async () => {
    const { c, calls } = companion(() => json(200, { version: 4 }));
    c.acct = acct();
    expect(await c.call("PUT", "/account/sync", { blob: "x", base: 3 })).toEqual({ version: 4 });
    expect(calls[0].url).toBe("https://vantor.example/account/sync");
    expect(calls[0].init.headers).toEqual({ "Content-Type": "application/json", Authorization: "Bearer tok" });
    expect(calls[0].init.body).toBe('{"blob":"x","base":3}');

    const cases: [string, () => Response, string][] = [
      ["the server's error", () => json(409, { error: "sync conflict" }), "sync conflict"],
      ["no error member", () => new Response("oops", { status: 500 }), "HTTP 500"],
      ["a taken name", () => json(409, { error: "this name is taken" }), "That name is already taken: choose another one"],
    ];
    for (const [what, r, text] of cases) {
      const { c: c2 } = companion(r);
      await expect(c2.call("GET", "/x"), what).rejects.toThrow(text);
    }
    const { c: off } = companion(() => {
      throw new TypeError("Failed to fetch");
    });
    await expect(off.call("GET", "/x")).rejects.toThrow(OFFLINE);
    const { c: none } = companion(() => json(200, {}));
    none.base = "";
    await expect(none.call("GET", "/x")).rejects.toThrow(NOT_SET_UP);
  });

  it("a refused token signs the device out, unless the refusal is about a password", async () => {
    const { c } = companion(() => json(401, { error: "wrong password" }));
    c.acct = acct();
    await expect(c.call("POST", "/account/delete", {})).rejects.toThrow("wrong password");
    expect(c.acct).not.toBeNull();
    const { c: c2 } = companion(() => json(401, { error: "sign in again" }));
    c2.acct = acct();
    await expect(c2.call("GET", "/account/me")).rejects.toThrow("sign in again");
    expect(c2.acct).toBeNull();
    expect(c2.status().signedIn).toBe(false);
  });
});

describe("the page's own routes", () => {
  const ask = async (c: Companion, method: string, path: string, body = "") => c.answer(method, new URL("https://page.example" + path), body);

  it("answers from the account's files and refuses what needs the PC", async () => {
    const { c } = companion(() => json(200, {}));
    const info = (await ask(c, "GET", "/api/info")).body as any;
    expect(info).toMatchObject({ app: "Gantry", companion: true, host: "", overlays: false, status: { connected: false, companion: true }, account: { loggedIn: false } });
    expect(await ask(c, "GET", "/api/iracing/member/info")).toMatchObject({ status: 404 });

    c.data.files.set("companion.json", fileOf({ "member/info": { t: 1, body: { cust_id: 7 } }, "stats/member_recent_races?cust_id=7": { t: 1, body: { races: [1] } } }));
    c.data.files.set("races.json", fileOf([{ id: "a", when: 1 }, { id: "b", when: 3 }, { id: "c", when: 2 }]));
    c.data.files.set("trackbook.json", fileOf({ "1:2": { trackId: 2, updated: "2026-01-01T00:00:00Z" }, "1:3": { trackId: 3, updated: "2026-02-01T00:00:00Z" } }));
    expect((await ask(c, "GET", "/api/info")).body).toMatchObject({ account: { loggedIn: true } });
    expect((await ask(c, "GET", "/api/iracing/member/info")).body).toEqual({ cust_id: 7 });
    // Without the exact query, the one stored entry of that path.
    expect((await ask(c, "GET", "/api/iracing/stats/member_recent_races?cust_id=8")).body).toEqual({ races: [1] });
    expect(((await ask(c, "GET", "/api/races")).body as any).races.map((r: any) => r.id)).toEqual(["b", "c", "a"]);
    expect(((await ask(c, "GET", "/api/trackbook")).body as any).entries.map((e: any) => e.trackId)).toEqual([3, 2]);
    expect(await ask(c, "POST", "/api/notes", '{"trackId": 0, "general": "x"}')).toEqual({ status: 400, body: { error: "unknown track" } });
    const saved = await ask(c, "POST", "/api/notes", '{"trackId": 5, "track": "Spa", "general": " late apex "}');
    expect((saved.body as any).notes["5"]).toMatchObject({ trackId: 5, track: "Spa", general: "late apex" });
    expect(await ask(c, "GET", "/api/config")).toEqual({ status: 200, body: { config: null } });
    expect(await ask(c, "POST", "/api/races", '{"action": "discord", "id": "b"}')).toEqual({ status: 409, body: { error: NEEDS_PC } });
    expect(await ask(c, "GET", "/api/overlays")).toEqual({ status: 409, body: { error: NEEDS_PC } });
    expect((await ask(c, "GET", "/api/sync")).body).toMatchObject({ signedIn: false, ready: true, companion: true, autoSync: true });
  });
});

// The page's side of the account's files: the bundle as the PC encodes it, the changes the page makes,
// and two devices writing at once (a conflict pulls, re-applies and pushes again, at most three retries).
import { describe, expect, it } from "vitest";
import { gunzip, open, seal } from "./keys";
import { applyChange, bundleJSON, cleanNotes, decodeBundle, encodeBundle, fileOf, parseBundle, type Files, type Sealer } from "./bundle";
import { AccountFiles, type CachedBundle } from "./sync";

const key = new Uint8Array(32).map((_, i) => i * 7 + 1);
const sealer: Sealer = { seal: (p) => seal(key, p), open: (s) => open(key, s) };
const b64 = (s: string) => Buffer.from(s, "utf8").toString("base64");

/** The account's sync endpoints as the server answers them. */
class FakeServer {
  version = 0;
  blob = "";
  puts = 0;
  /** Writes by another device, made just before each of the next n pushes arrive. */
  interfere: (() => Promise<void>)[] = [];
  async call(method: string, path: string, body?: any): Promise<any> {
    if (method === "GET" && path === "/account/sync/meta") return { version: this.version };
    if (method === "GET" && path === "/account/sync") return { version: this.version, blob: this.blob };
    if (method === "PUT" && path === "/account/sync") {
      this.puts++;
      const other = this.interfere.shift();
      if (other) await other();
      if (body.base !== this.version) throw new Error("sync conflict: the account changed since your last sync");
      this.blob = body.blob;
      this.version++;
      return { version: this.version };
    }
    throw new Error("HTTP 404");
  }
}

function device(srv: FakeServer, cache: CachedBundle[] = []): AccountFiles {
  return new AccountFiles({ call: (m, p, b) => srv.call(m, p, b), sealer, saveCache: async (c) => void cache.push(c), now: () => 1000 });
}

async function filesOf(blob: string): Promise<Record<string, unknown>> {
  const out: Record<string, unknown> = {};
  for (const [k, v] of await decodeBundle(blob, sealer)) out[k] = v.value;
  return out;
}

describe("bundle encoding", () => {
  it("writes names in order as Base64 of the file text and keeps untouched files byte for byte", async () => {
    const files: Files = new Map();
    files.set("races.json", { text: '[\n  {"id": "r1"}\n]\n', value: [{ id: "r1" }] });
    files.set("notes.json", fileOf({ "5": { trackId: 5, general: "brake early ñ" } }));
    files.set("local.json", { text: "{}", value: {} });
    const j = JSON.parse(bundleJSON(files));
    expect(Object.keys(j)).toEqual(["local.json", "notes.json", "races.json"]);
    expect(j["races.json"]).toBe(b64('[\n  {"id": "r1"}\n]\n'));

    const blob = await encodeBundle(files, sealer);
    // The sealed text is Base64 of nonce, ciphertext and tag; inside is gzip of the object.
    const inner = new TextDecoder().decode(await gunzip(await open(key, blob)));
    expect(JSON.parse(inner)).toEqual(j);
    const back = await decodeBundle(blob, sealer);
    expect(back.get("races.json")!.text).toBe('[\n  {"id": "r1"}\n]\n');
    expect(back.get("notes.json")!.value).toEqual({ "5": { trackId: 5, general: "brake early ñ" } });
  });

  it("drops members that do not decode and refuses a blob sealed with another key", async () => {
    const f = parseBundle(JSON.stringify({ "a.json": b64("{}"), "bad.json": "%%%", "text.json": b64("not json"), "n.json": 5 }));
    expect(Array.from(f.keys())).toEqual(["a.json"]);
    const other: Sealer = { seal: (p) => seal(new Uint8Array(32), p), open: (s) => open(new Uint8Array(32), s) };
    const blob = await encodeBundle(f, other);
    await expect(decodeBundle(blob, sealer)).rejects.toThrow(/could not decrypt your data/);
  });

  it("applies notes, settings keys and race changes as the PC would", () => {
    const files: Files = new Map();
    files.set("races.json", fileOf([
      { id: "a", when: 1, laps: [{ n: 1, cut: true }, { n: 2, cut: true, i: 4 }] },
      { id: "b", when: 2, laps: [] },
    ]));
    applyChange(files, { kind: "uncutRace", id: "a" });
    applyChange(files, { kind: "delRace", id: "b" });
    expect(files.get("races.json")!.value).toEqual([{ id: "a", when: 1, laps: [{ n: 1 }, { n: 2, cut: true, i: 4 }] }]);
    applyChange(files, { kind: "local", values: { "gn.units": "imperial", "gn.x": 1 } });
    applyChange(files, { kind: "local", values: { "gn.x": null } });
    expect(files.get("local.json")!.value).toEqual({ "gn.units": "imperial" });

    const now = new Date("2026-05-01T10:00:00.123Z");
    const n = cleanNotes({ trackId: 7, track: " Spa ", general: "x".repeat(2500), corners: [{ n: 1, dist: 10, note: "\u0001" }, { n: 2, dist: 20, note: "late apex" }] }, now)!;
    expect(n.general!.length).toBe(2000);
    expect(n.corners).toEqual([{ n: 2, dist: 20, note: "late apex" }]);
    expect(n.updated).toBe("2026-05-01T10:00:00Z");
    applyChange(files, { kind: "note", trackId: 7, notes: n });
    expect(Object.keys(files.get("notes.json")!.value as object)).toEqual(["7"]);
    expect(cleanNotes({ trackId: 7, general: "  ", corners: [] }, now)).toBeNull();
    applyChange(files, { kind: "note", trackId: 7, notes: null });
    expect(files.get("notes.json")!.value).toEqual({});
  });
});

describe("pull and push", () => {
  it("two devices change notes at once: the second pulls, re-applies its note and pushes again", async () => {
    const srv = new FakeServer();
    const a = device(srv);
    a.files.set("races.json", fileOf([{ id: "r1", when: 5 }]));
    await a.push();
    expect(srv.version).toBe(1);

    const cache: CachedBundle[] = [];
    const b = device(srv, cache);
    expect(await b.pull()).toBe(false);
    expect(b.version).toBe(1);
    expect(cache[0]).toEqual({ v: 1, blob: srv.blob, t: 1000 });

    await a.change({ kind: "note", trackId: 1, notes: { trackId: 1, general: "from A" } });
    await b.change({ kind: "note", trackId: 2, notes: { trackId: 2, general: "from B" } });
    expect(srv.version).toBe(3);
    expect(b.pending).toEqual([]);
    expect(b.error).toBe("");
    const stored = await filesOf(srv.blob);
    expect(stored["notes.json"]).toEqual({ "1": { trackId: 1, general: "from A" }, "2": { trackId: 2, general: "from B" } });
    expect(stored["races.json"]).toEqual([{ id: "r1", when: 5 }]);
    expect(cache[cache.length - 1].v).toBe(3);
  });

  it("gives up after three retries and keeps the change pending", async () => {
    const srv = new FakeServer();
    const other = device(srv);
    await other.push();
    const me = device(srv);
    await me.pull();
    const bump = async () => {
      srv.version++;
    };
    srv.interfere = [bump, bump, bump, bump, bump];
    await expect(me.change({ kind: "local", values: { "gn.units": "metric" } })).rejects.toThrow(/conflict/);
    expect(srv.puts).toBe(1 + 4); // the first push of the other device, then one try and three retries
    expect(me.pending.length).toBe(1);
    expect(me.error).toMatch(/conflict/);
    // The next push (nobody in the way) sends the pending change.
    await me.flush();
    expect(me.pending).toEqual([]);
    expect((await filesOf(srv.blob))["local.json"]).toEqual({ "gn.units": "metric" });
  });

  it("refresh pulls another device's change only when nothing is pending, and tells a settings change", async () => {
    const srv = new FakeServer();
    const a = device(srv);
    const b = device(srv);
    await a.change({ kind: "note", trackId: 3, notes: { trackId: 3, general: "n" } });
    expect(await b.refresh()).toBe("redraw");
    expect(await b.refresh()).toBe("");
    await a.change({ kind: "local", values: { "gn.theme": "light" } });
    expect(await b.refresh()).toBe("reload");
    b.pending.push({ kind: "delRace", id: "x" });
    await a.change({ kind: "local", values: { "gn.theme": "dark" } });
    expect(await b.refresh()).toBe("");
  });
});

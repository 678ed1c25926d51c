// The viewer side of the live relay against a stand-in socket: the subprotocols offered, a token that
// cannot be a subprotocol refused, the want message sealed with the relay's label, messages handled in
// order, the back-off, and a hidden page closing its connection. Also where companion mode is on.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { liveOpen, liveSeal } from "./keys";
import { FIRST_WAIT, MAX_WAIT, RelayViewer } from "./relay";
import { baseAddress, isCompanionPage } from "./mode";

const raw = new Uint8Array(32).fill(9);

class FakeSocket {
  static all: FakeSocket[] = [];
  readyState = 0;
  sent: string[] = [];
  onopen: (() => void) | null = null;
  onmessage: ((e: { data: string }) => void) | null = null;
  onclose: (() => void) | null = null;
  closed = false;
  constructor(
    public url: string,
    public protocols: string[],
  ) {
    FakeSocket.all.push(this);
  }
  send(m: string) {
    this.sent.push(m);
  }
  close() {
    this.closed = true;
    this.readyState = 3;
  }
  open() {
    this.readyState = 1;
    this.onopen?.();
  }
  drop() {
    this.readyState = 3;
    this.onclose?.();
  }
}

async function flush() {
  for (let i = 0; i < 20; i++) await new Promise((r) => setImmediate(r));
}

describe("relay viewer", () => {
  let key: CryptoKey;
  let visible = true;
  const events: [string, unknown][] = [];
  const pc: boolean[] = [];
  const errors: string[] = [];
  const make = () =>
    new RelayViewer(
      { onEvent: (k, v) => events.push([k, v]), onPC: (on) => pc.push(on), onError: (t) => errors.push(t) },
      (u, p) => new FakeSocket(u, p) as unknown as WebSocket,
      () => visible,
    );

  beforeEach(async () => {
    key = await crypto.subtle.importKey("raw", raw, "AES-GCM", false, ["encrypt", "decrypt"]);
    FakeSocket.all = [];
    events.length = pc.length = errors.length = 0;
    visible = true;
  });
  afterEach(() => vi.useRealTimers());

  it("offers the product word and the token, wants its variables and handles the PC's messages in order", async () => {
    const r = make();
    r.setWanted(["Speed", "Gear", "Speed"]);
    r.setAccount({ base: "http://127.0.0.1:9/", token: "ab12", key });
    const ws = FakeSocket.all[0];
    expect(ws.url).toBe("ws://127.0.0.1:9/live?role=view");
    expect(ws.protocols).toEqual(["vantor", "ab12"]);
    ws.open();
    await vi.waitFor(() => expect(ws.sent.length).toBe(1));
    expect(await liveOpen(raw, ws.sent[0])).toEqual(["want", { vars: ["Gear", "Speed"], all: false }]);

    const big = "x".repeat(20000); // slower to open than the ones after it
    const msgs = [await liveSeal(raw, "session", big), await liveSeal(raw, "fields", ["Speed"]), "e:damaged", await liveSeal(raw, "t", { k: 1, v: [5] })];
    ws.onmessage!({ data: '{"ctl":"pc","on":true}' });
    ws.onmessage!({ data: "pong" });
    for (const m of msgs) ws.onmessage!({ data: m });
    await vi.waitFor(() => expect(events.length).toBe(3));
    await flush();
    expect(events.map((e) => e[0])).toEqual(["session", "fields", "t"]);
    expect(r.fields).toEqual(["Speed"]);
    expect(pc).toEqual([true]);
    // "pc on" asks again with the want message.
    await vi.waitFor(() => expect(ws.sent.length).toBe(2));
  });

  it("refuses a token that is not a subprotocol token, and says so", () => {
    const r = make();
    r.setAccount({ base: "https://example.org", token: "bad token\r\nX: y", key });
    expect(FakeSocket.all.length).toBe(0);
    expect(errors[0]).toMatch(/cannot be sent/);
  });

  it("reconnects after 2 s doubling up to 60 s, and a hidden page closes its connection", async () => {
    vi.useFakeTimers();
    const r = make();
    r.setAccount({ base: "https://example.org", token: "t0k", key });
    const waits: number[] = [];
    for (let i = 0; i < 7; i++) {
      FakeSocket.all[FakeSocket.all.length - 1].drop();
      const n = FakeSocket.all.length;
      let ms = 0;
      while (FakeSocket.all.length === n) {
        vi.advanceTimersByTime(1000);
        ms += 1000;
      }
      waits.push(ms);
    }
    expect(waits).toEqual([2000, 4000, 8000, 16000, 32000, 60000, 60000]);
    expect(FIRST_WAIT).toBe(2000);
    expect(MAX_WAIT).toBe(60000);
    // A connection that opens resets the wait.
    FakeSocket.all[FakeSocket.all.length - 1].open();
    visible = false;
    r.visibility();
    expect(FakeSocket.all[FakeSocket.all.length - 1].closed).toBe(true);
    expect(pc[pc.length - 1]).toBe(false);
    vi.advanceTimersByTime(120000);
    const n = FakeSocket.all.length;
    visible = true;
    r.visibility();
    expect(FakeSocket.all.length).toBe(n + 1);
  });
});

describe("companion mode and its server", () => {
  it.each([
    ["http:", "127.0.0.1", "/", "?companion=1", true],
    ["https:", "vantor.example.org", "/app/", "", true],
    ["https:", "192.168.1.20", "/app/", "", false],
    ["https:", "abc-def.trycloudflare.com", "/app/", "", false],
    ["http:", "vantor.example.org", "/app/", "", false],
    ["https:", "[fd00::1]", "/app/", "", false],
    // The engineer view through a tunnel of another domain than the default one.
    ["https:", "quiet-fox-river-12.tunnel.example", "/", "?k=abc", false],
  ])("%s//%s%s%s → %s", (protocol, hostname, pathname, search, want) => {
    expect(isCompanionPage({ protocol, hostname, search, pathname })).toBe(want);
  });

  it("takes server.json, then the stored address, then its own origin under /app/", () => {
    const loc = (protocol: string, pathname: string) => ({ protocol, origin: protocol + "//s.example", pathname });
    expect(baseAddress("https://a.example/", "", loc("http:", "/"))).toBe("https://a.example");
    expect(baseAddress("https://a.example", "http://127.0.0.1:5/", loc("http:", "/app/"))).toBe("http://127.0.0.1:5");
    expect(baseAddress("https://a.example", "http://b", loc("https:", "/app/"))).toBe("https://s.example");
    expect(baseAddress("", "", loc("https:", "/"))).toBe("");
  });
});

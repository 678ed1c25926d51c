import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FrameMerger, parseData, streamURL, StreamClient } from "./stream";
import { MovePoster, deviceRect, overlayMapHeight, overlayTitle, parseOverlay } from "./overlay";
import { ConfigSaver, configBody, defaultConfig, type Config } from "./config";
import { colorOf, estLapTime, fieldOf, parseSession, trackLength } from "./session";
import { uiOf } from "./uiDefaults";
import { LANGS, missingTexts } from "./i18n";

describe("stream frames", () => {
  it("merges t values over the previous frame when every variable is wanted", () => {
    const m = new FrameMerger(true);
    m.setFields(["Speed", "Gear"]);
    m.applyT({ k: 1, v: [10, 2] });
    m.setFields(["RPM"]);
    const f = m.applyT({ k: 2, v: [5000] });
    expect(f).toEqual({ Speed: 10, Gear: 2, RPM: 5000 });
    expect(m.tick).toBe(2);
  });

  it("replaces the frame when only some variables are wanted", () => {
    const m = new FrameMerger(false);
    m.setFields(["Speed", "Gear"]);
    m.applyT({ v: [10, 2] });
    m.setFields(["Speed"]);
    expect(m.applyT({ v: [11] })).toEqual({ Speed: 11 });
  });

  it("gives an empty frame for a t before any fields when not all variables are wanted", () => {
    expect(new FrameMerger(false).applyT({ k: 1, v: [1, 2, 3] })).toEqual({});
    expect(new FrameMerger(true).applyT({ k: 1, v: [1, 2, 3] })).toEqual({});
  });

  it("ignores extra values and events that do not parse", () => {
    const m = new FrameMerger(false);
    m.setFields(["A", "B"]);
    expect(m.applyT({ v: [1] })).toEqual({ A: 1 });
    expect(m.applyT({ v: "x" })).toEqual({});
    expect(parseData("{bad")).toEqual({ ok: false, value: undefined });
    expect(parseData('"text"')).toEqual({ ok: true, value: "text" });
  });

  it("builds the stream address", () => {
    expect(streamURL("*")).toBe("/api/stream?vars=*&hz=30");
    expect(streamURL(["Speed", "RPM"])).toBe("/api/stream?vars=Speed,RPM&hz=30");
  });

  it("reopens the event source only when the wanted set changes and routes parsed events", () => {
    const made: any[] = [];
    const got: [string, unknown][] = [];
    const make = (url: string) => {
      const es: any = { url, listeners: {} as Record<string, (e: any) => void>, closed: false };
      es.addEventListener = (n: string, fn: (e: any) => void) => (es.listeners[n] = fn);
      es.close = () => (es.closed = true);
      made.push(es);
      return es as EventSource;
    };
    const c = new StreamClient({ onEvent: (n, v) => got.push([n, v]), onOpen() {}, onError() {} }, make);
    expect(c.open(["A"])).toBe(true);
    expect(c.open(["A"])).toBe(false);
    expect(c.open("*")).toBe(true);
    expect(made[0].closed).toBe(true);
    made[0].listeners.t({ data: '{"v":[1]}' }); // the old source no longer counts
    made[1].listeners.t({ data: '{"v":[2]}' });
    made[1].listeners.status({ data: "not json" });
    expect(got).toEqual([["t", { v: [2] }]]);
  });
});

describe("overlay addresses", () => {
  it("reads the query form with its options", () => {
    const o = parseOverlay("?overlay=relative,radar&bg=transparent&scale=1.5&fl=1&win=1", "")!;
    expect(o.widgets).toEqual(["relative", "radar"]);
    expect(o).toMatchObject({ clear: true, scale: 1.5, fl: true, win: true, preview: false });
    expect(overlayTitle(o)).toBe("Vantor overlay · relative+radar");
  });

  it("reads the fragment form", () => {
    const o = parseOverlay("", "#overlay-map-radar")!;
    expect(o.widgets).toEqual(["map", "radar"]);
    expect(o.scale).toBe(1);
    expect(overlayTitle(o)).toBe("Vantor overlay · map+radar");
  });

  it("is no overlay without valid widget names", () => {
    expect(parseOverlay("", "#live")).toBeNull();
    expect(parseOverlay("?overlay=", "")).toBeNull();
    expect(parseOverlay("?overlay=<b>,X1", "")).toBeNull();
    expect(parseOverlay("?overlay=map&scale=abc", "")!.scale).toBe(1);
  });

  it("sizes the map and converts window rectangles to device pixels", () => {
    expect(overlayMapHeight(600, 1)).toBe(530);
    expect(overlayMapHeight(300, 1.5)).toBe(200);
    expect(deviceRect(10.4, 20, 300, 200, 1.5)).toEqual({ x: 16, y: 30, width: 450, height: 300 });
  });

  it("sends one move at a time, then the newest pending one", async () => {
    const sent: string[] = [];
    const waits: (() => void)[] = [];
    const p = new MovePoster("radar", (u) => {
      sent.push(u);
      return new Promise<void>((ok) => waits.push(ok));
    });
    p.send({ x: 1, y: 1, width: 100, height: 50 });
    p.send({ x: 2, y: 2, width: 100, height: 50 });
    p.send({ x: 3, y: 3, width: 100, height: 50 });
    expect(sent).toEqual(["/api/overlay/move?w=radar&x=1&y=1&width=100&height=50"]);
    waits[0]();
    await new Promise((r) => setTimeout(r, 0));
    expect(sent[1]).toBe("/api/overlay/move?w=radar&x=3&y=3&width=100&height=50");
    expect(sent.length).toBe(2);
  });
});

describe("settings saving", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function setup(remote = false) {
    const posts: { body: string; keepalive?: boolean; resolve: (v: any) => void; reject: (e: unknown) => void }[] = [];
    const applied: Config[] = [];
    const stored: Config[] = [];
    const s = new ConfigSaver({
      remote: () => remote,
      post: (body, keepalive) => new Promise((resolve, reject) => posts.push({ body, keepalive, resolve, reject })),
      store: (c) => stored.push(c),
      apply: (c) => applied.push(c),
      setTimer: (fn, ms) => setTimeout(fn, ms),
      clearTimer: (h) => clearTimeout(h as any),
    });
    return { s, posts, applied, stored };
  }

  it("sends the whole record 250 ms after the last change, without positions", () => {
    const { s, posts } = setup();
    const c = { ...defaultConfig(), positions: { map: [1, 2, 300, 200] }, ui: { delta: { range: 1 } } };
    s.change(c);
    vi.advanceTimersByTime(200);
    s.change({ ...c, ui: { delta: { range: 2 } } });
    vi.advanceTimersByTime(249);
    expect(posts.length).toBe(0);
    vi.advanceTimersByTime(1);
    expect(posts.length).toBe(1);
    const body = JSON.parse(posts[0].body);
    expect(body.ui.delta.range).toBe(2);
    expect(body).not.toHaveProperty("positions");
    expect(body.closeOnExit).toBe(true);
    expect(configBody(c)).not.toContain("positions");
  });

  it("counts only the answer to the latest change and lets local edits win until then", async () => {
    const { s, posts, applied } = setup();
    s.change({ ...defaultConfig(), alpha: 100 });
    vi.advanceTimersByTime(250);
    s.change({ ...defaultConfig(), alpha: 120 });
    vi.advanceTimersByTime(250);
    expect(s.incoming({ ...defaultConfig(), alpha: 255 })).toBe(false); // a reconnect's config event
    posts[1].resolve({ config: { ...defaultConfig(), alpha: 120 } });
    await Promise.resolve();
    await Promise.resolve();
    posts[0].resolve({ config: { ...defaultConfig(), alpha: 100 } }); // late answer to the older change
    await Promise.resolve();
    await Promise.resolve();
    expect(applied.map((c) => c.alpha)).toEqual([120]);
    expect(s.pending).toBe(false);
    expect(s.incoming({ ...defaultConfig(), alpha: 200 })).toBe(true);
  });

  it("drops a failed save silently and clears the pending mark", async () => {
    const { s, posts, applied } = setup();
    s.change(defaultConfig());
    vi.advanceTimersByTime(250);
    posts[0].reject(new Error("HTTP 400"));
    await Promise.resolve();
    await Promise.resolve();
    expect(s.pending).toBe(false);
    expect(applied).toEqual([]);
  });

  it("sends a waiting change at once when asked, as a request that may outlive the page", async () => {
    const { s, posts, applied } = setup();
    await s.flushNow(); // nothing waits: nothing sent
    s.change({ ...defaultConfig(), alpha: 90 });
    const done = s.flushNow(true);
    expect(posts.length).toBe(1);
    expect(posts[0].keepalive).toBe(true);
    posts[0].resolve({ config: { ...defaultConfig(), alpha: 90 } });
    await done;
    expect(applied.map((c) => c.alpha)).toEqual([90]);
    vi.advanceTimersByTime(1000);
    expect(posts.length).toBe(1);
  });

  it("forgets a waiting change of a profile that is no longer active", () => {
    const { s, posts } = setup();
    s.change({ ...defaultConfig(), alpha: 90 });
    s.discard();
    vi.advanceTimersByTime(1000);
    expect(posts.length).toBe(0);
    expect(s.incoming(defaultConfig())).toBe(true);
  });

  it("writes only web storage in remote mode", () => {
    const { s, posts, stored } = setup(true);
    s.change(defaultConfig());
    vi.advanceTimersByTime(1000);
    expect(posts.length).toBe(0);
    expect(stored.length).toBe(1);
  });

  it("overlays stored widget settings on the defaults", () => {
    expect(uiOf({ rel: { ahead: 5 } }, "rel")).toMatchObject({ ahead: 5, behind: 3 });
    expect(uiOf(undefined, "radar")).toEqual({ range: 20, autohide: true });
  });
});

describe("session text", () => {
  const text = [
    "---",
    "WeekendInfo:",
    " TrackLength: 3.60 km",
    "DriverInfo:",
    " DriverCarIdx: 1",
    " DriverCarEstLapTime: 98.2140",
    " Drivers:",
    " - CarIdx: 0",
    "   UserName: Pace Car",
    "   CarIsPaceCar: 1",
    " - CarIdx: 1",
    "   UserName: <b>Bold</b> & Co",
    '   CarNumber: "7"',
    "   IRating: 2100",
    "   LicColor: 0x0153db",
    " - CarIdx: 2",
    "   UserName: Spectator",
    "   IsSpectator: 1",
    " - CarIdx: 3",
    "   UserName: 12345",
    "...",
    "",
  ].join("\n");

  it("keeps the field without spectators and the pace car, names as text", () => {
    const S = parseSession(text);
    const f = fieldOf(S);
    expect(f.map((d) => d.idx)).toEqual([1, 3]);
    expect(f[0].name).toBe("<b>Bold</b> & Co");
    expect(f[0].num).toBe("7");
    expect(f[0].licColor).toBe("#0153db");
    expect(f[1].name).toBe("12345");
    expect(estLapTime(S, {})).toBeCloseTo(98.214, 6);
  });

  it("reads the track length in km or miles, else from the lap distance, else 4000 m", () => {
    expect(trackLength(parseSession(text), {})).toBeCloseTo(3600, 6);
    expect(trackLength({ WeekendInfo: { TrackLength: "2.00 mi" } }, {})).toBeCloseTo(3218.68, 2);
    expect(trackLength({}, { LapDist: 1000, LapDistPct: 0.25 })).toBe(4000 * 1);
    expect(trackLength({}, { LapDist: 900, LapDistPct: 0.3 })).toBeCloseTo(3000, 6);
    expect(trackLength({}, { LapDist: 40, LapDistPct: 0.01 })).toBe(4000);
  });

  it("gives an empty object for text that does not parse", () => {
    expect(parseSession("a: [unclosed")).toEqual({});
    expect(parseSession("")).toEqual({});
    expect(colorOf("0xff0000")).toBe("#ff0000");
    expect(colorOf(null)).toBe("");
  });
});

describe("languages", () => {
  it.each(LANGS.filter(([l]) => l !== "both").map(([l]) => l as "en" | "es" | "de" | "pt"))("every text has its %s form", (l) => {
    expect(missingTexts(l)).toEqual([]);
  });
});

import { describe, expect, it } from "vitest";
import {
  brakePoints,
  checkMap,
  communityMap,
  idealOf,
  LapSamples,
  lapUsable,
  loopLap,
  MapSampler,
  mapKey,
  mergeLap,
  offerOutline,
  pointsFor,
  resample,
  type MapRecord,
  type ResLap,
  type SampleIn,
} from "./trackmap";
import { storeMap, TrackMaps, type MapIO } from "./live";

const L = 1000; // a round track of 1 km
const R = L / (2 * Math.PI);

/** Frames of laps around the circle at 40 m/s (slower through a braking zone on the second half). */
function* drive(laps: number, opts: { dt?: number; from?: number; slowAt?: number; lapTime?: number } = {}): Generator<SampleIn> {
  const dt = opts.dt ?? 0.05;
  let st = 1000;
  let d = (opts.from ?? 0) * L;
  const total = laps * L;
  let clock = 0;
  let lastCompleted = Math.floor(d / L);
  while (d < total + 30) {
    const pct = (d % L) / L;
    const completed = Math.floor(d / L);
    if (completed !== lastCompleted) {
      clock = 0;
      lastCompleted = completed;
    }
    const slow = opts.slowAt != null && Math.abs(pct - opts.slowAt) < 0.05;
    const v = slow ? 25 : 40;
    const ang = pct * 2 * Math.PI;
    yield {
      sessionTime: st, pct, completed, lat: null, lon: null, yaw: ang + Math.PI / 2, vx: v, vy: 0,
      speed: v, throttle: slow ? 0 : 1, brake: slow ? 0.8 : 0, clock, onTrack: true, pit: false, incidents: 0,
    };
    d += v * dt;
    st += dt;
    clock += dt;
  }
}

function collect(frames: Iterable<SampleIn>): { laps: ResLap[]; raw: number } {
  const laps: ResLap[] = [];
  let raw = 0;
  const s = new MapSampler((x) => {
    raw++;
    if (lapUsable(x)) laps.push(resample(x, pointsFor(L), "dr", L));
  });
  for (const f of frames) s.frame(f);
  return { laps, raw };
}

const meta = { key: "t1", name: "Ring", geo: null, now: 1 };

describe("track map sampling", () => {
  it("builds a closed outline of N points from one clean lap", () => {
    const { laps } = collect(drive(1));
    expect(laps.length).toBe(1);
    const l = laps[0];
    expect(l.N).toBe(400);
    expect(l.x.length).toBe(400);
    expect(l.time).toBeGreaterThan(24);
    // The dead-reckoned circle: every point about R from the centre (−R, 0), first and last close.
    for (let i = 0; i < 400; i += 40) expect(Math.abs(Math.hypot(l.x[i] + R, l.y[i]) - R)).toBeLessThan(2);
    expect(Math.hypot(l.x[399] - l.x[0], l.y[399] - l.y[0])).toBeLessThan(5);
  });

  it.each([
    ["joined at 10 %", 0.1],
    ["joined at 60 %", 0.6],
    ["joined just before the line", 0.97],
  ])("a lap %s and the next up to that point make one whole lap of the outline", (_n, from) => {
    const loops: ResLap[] = [];
    const seen: string[] = [];
    const s = new MapSampler(
      (x) => void (lapUsable(x) && seen.push("whole lap")),
      (head, rest) => {
        seen.push("loop");
        loops.push(loopLap(head, rest, pointsFor(L), "dr", L));
      },
    );
    // The loop closes a little past the joining point of the next lap, before that lap ends.
    for (const f of drive(2.1, { from })) s.frame(f);
    expect(seen).toEqual(["loop", "whole lap"]);
    const l = loops[0];
    expect(l.N).toBe(400);
    expect(l.time).toBe(0); // no lap time: no best or ideal line from it
    // The same circle as a whole lap from the line, point for point (point i at lap fraction i / N).
    const whole = collect(drive(1)).laps[0];
    for (let i = 0; i < 400; i += 20) expect(Math.hypot(l.x[i] - whole.x[i], l.y[i] - whole.y[i])).toBeLessThan(3);
  });

  it("a lap joined late that leaves the track, or a next lap that does, gives no loop", () => {
    const run = (spoilAt: number) => {
      let loops = 0;
      const s = new MapSampler(() => {}, () => void loops++);
      let k = 0;
      for (const f of drive(1.7, { from: 0.5 })) s.frame(k++ === spoilAt ? { ...f, onTrack: false } : f);
      return loops;
    };
    expect(run(-1)).toBe(1);
    expect(run(100)).toBe(0); // off the track in the lap joined late
    expect(run(300)).toBe(0); // off the track in the next lap before the loop closes
  });

  it("counts the way to the first whole lap across the line", () => {
    const s = new MapSampler(() => {});
    const frames = [...drive(1.5, { from: 0.6 })];
    const at = (pct: number, lap: number) => frames.findIndex((f) => f.completed === lap && f.pct! >= pct);
    for (let i = 0; i <= at(0.8, 0); i++) s.frame(frames[i]);
    expect(s.progress()).toBeCloseTo(0.2, 1);
    for (let i = at(0.8, 0) + 1; i <= at(0.3, 1); i++) s.frame(frames[i]);
    expect(s.progress()).toBeCloseTo(0.7, 1);
    s.frame({ ...frames[at(0.3, 1) + 1], onTrack: false });
    expect(s.progress()).toBeNull();
  });

  it("never uses a lap joined at 10 %, nor one with a time step above 0.2 s", () => {
    expect(collect(drive(1, { from: 0.1 })).laps.length).toBe(0);
    const { laps, raw } = collect(drive(2, { from: 0.1 }));
    expect(raw).toBe(2);
    expect(laps.length).toBe(1); // only the second, whole lap
    expect(collect(drive(1, { dt: 0.25 })).laps.length).toBe(0);
  });

  it("finds braking points and their lowest speed", () => {
    const v = [50, 50, 48, 40, 30, 31, 35, 50, 50];
    const b = [0, 0, 0.5, 0.9, 0.3, 0.04, 0, 0, 0];
    const th = [1, 1, 0, 0, 0, 0.3, 0.7, 1, 1];
    expect(brakePoints({ v, b, th })).toEqual([{ i: 2, v: 48, vmin: 30 }]);
  });
});

describe("merging laps into the map", () => {
  it("averages eight laps, then keeps the outline and still updates best and ideal", () => {
    const { laps } = collect(drive(10, { slowAt: 0.6 }));
    expect(laps.length).toBe(10);
    // Make each lap different so that averaging shows.
    laps.forEach((l, k) => {
      l.x = l.x.map((x) => x + k);
      l.time = 30 - k * 0.1;
      l.t = l.t.map((t, i) => t - (k * 0.1 * i) / l.N);
    });
    let m: MapRecord | null = null;
    const seen: ResLap[] = [];
    const outline: number[] = [];
    for (const l of laps) {
      seen.push(l);
      m = mergeLap(m, l, seen, meta);
      outline.push(m.x[0]);
    }
    expect(m!.laps).toBe(10);
    expect(outline[7]).toBeCloseTo((0 + 1 + 2 + 3 + 4 + 5 + 6 + 7) / 8 + laps[0].x[0], 6);
    expect(outline[9]).toBe(outline[7]);
    expect(m!.best!.time).toBeCloseTo(29.1, 9);
    expect(m!.ideal!.st.length).toBe(40);
    expect(m!.ideal!.time).toBeLessThanOrEqual(m!.best!.time + 1e-9);
    expect(m!.best!.brakes.length).toBe(1);
  });

  it("builds the ideal lap from the fastest sectors of different laps", () => {
    const { laps } = collect(drive(2));
    const [a, b] = laps;
    a.time = b.time = 25;
    // a is 0.5 s faster in the first half, b 0.5 s faster in the second
    a.t = a.t.map((t, i) => (i < 200 ? t * 0.98 : t - 0.25));
    b.t = b.t.map((t, i) => (i < 200 ? t : t + ((i - 200) / 200) * -0.5));
    b.time = 24.5;
    const ideal = idealOf([a, b], undefined, a.N)!;
    const sa = (k: number) => a.t[(k + 1) * 10] - a.t[k * 10];
    expect(ideal.st[0]).toBeCloseTo(sa(0), 9);
    expect(ideal.time).toBeLessThan(Math.min(a.time, b.time));
    expect(ideal.t[0]).toBe(0);
  });

  it("keeps a community outline for own laps of the same count and source, and replaces it otherwise", () => {
    const { laps } = collect(drive(2));
    const comm = communityMap({ n: 400, x: laps[0].x, y: laps[0].y, time: 31, len: 1000 }, "t1", "Ring")!;
    expect(comm.community).toBe(true);
    const m1 = mergeLap(comm, laps[0], [laps[0]], meta);
    expect(m1.community).toBe(true);
    expect(m1.ownLaps).toBe(1);
    expect(m1.laps).toBe(0);
    expect(m1.x).toBe(comm.x);
    const other = { ...laps[1], N: 500, x: new Array(500).fill(0), y: new Array(500).fill(0) };
    const m2 = mergeLap(m1, other, [other], meta);
    expect(m2.community).toBeUndefined();
    expect(m2.laps).toBe(1);
    expect(m2.N).toBe(500);
  });

  it("offers an outline only for fast clean iRacing laps of a bridge page", () => {
    const base = { iracing: true, bridge: true, overlay: false, remote: false, demo: false, src: "dr" as const, time: 90, clean: true, sentBest: null, commTime: null };
    expect(offerOutline(base)).toBe(true);
    expect(offerOutline({ ...base, demo: true })).toBe(false);
    expect(offerOutline({ ...base, src: "geo" })).toBe(false);
    expect(offerOutline({ ...base, sentBest: 89 })).toBe(false);
    expect(offerOutline({ ...base, commTime: 90 })).toBe(false);
    expect(offerOutline({ ...base, time: 9 })).toBe(false);
  });
});

describe("checking stored and community maps", () => {
  const good = () => {
    const x = [0, 10, 10, 0];
    return { key: "t1", name: "Box", N: 4, src: "dr", geo: null, len: 40, laps: 2, x, y: [0, 0, 10, 10], updated: 5 };
  };

  it("refuses a map that is cut short, holds values that are not numbers, or lists of other lengths", () => {
    expect(checkMap(good(), "t1").map!.laps).toBe(2);
    const cases: [string, unknown][] = [
      ["cut short", { ...good(), x: [0, 10] }],
      ["unreadable text", { broken: true }],
      ["NaN", { ...good(), x: [0, NaN, 10, 0] }],
      ["null", JSON.parse(JSON.stringify({ ...good(), y: [0, NaN, 1, 1] }))],
      ["lengths", { ...good(), y: [0, 0, 10] }],
      ["count", { ...good(), N: 5 }],
      ["text", "{"],
      ["source", { ...good(), src: "gps" }],
      ["other key", { ...good(), key: "t2" }],
    ];
    for (const [what, v] of cases) {
      const c = checkMap(v, "t1");
      expect(c.map, what).toBeNull();
      expect(c.problem, what).toMatch(/stored map/);
    }
  });

  it("drops a damaged best line and keeps the outline", () => {
    const best = { time: 20, x: [0, 1, 2, 3], y: [0, 1, 2, 3], v: [1, 1, 1], b: [0, 0, 0, 0], th: [1, 1, 1, 1], t: [0, 1, 2, 3], brakes: [] };
    const c = checkMap({ ...good(), best }, "t1");
    expect(c.map!.best).toBeUndefined();
    expect(c.map!.x.length).toBe(4);
    expect(c.problem).toMatch(/best line/);
  });

  it("accepts a community outline only when every part of it holds", () => {
    const x = Array.from({ length: 60 }, (_, i) => Math.cos(i / 10) * 100);
    const y = Array.from({ length: 60 }, (_, i) => Math.sin(i / 10) * 100);
    expect(communityMap({ n: 60, x, y, time: 80 }, "t1", "")).not.toBeNull();
    expect(communityMap({ n: 60, x, y: y.slice(1), time: 80 }, "t1", "")).toBeNull();
    expect(communityMap({ n: 60, x, y: [...y.slice(1), "1"], time: 80 }, "t1", "")).toBeNull();
    expect(communityMap({ n: 60, x: [...x.slice(1), 1e9], y, time: 80 }, "t1", "")).toBeNull();
    expect(communityMap({ n: 60, x, y }, "t1", "")).toBeNull();
    expect(communityMap({ n: 2, x: [0, 1], y: [0, 1], time: 80 }, "t1", "")).toBeNull();
  });

  it("names maps by track and game", () => {
    expect(mapKey(9001, "iracing", true)).toBe("demo_9001");
    expect(mapKey("123", "iracing", false)).toBe("t123");
    expect(mapKey(77, "acc", false)).toBe("tacc_77");
    expect(mapKey(undefined, "iracing", false)).toBeNull();
  });
});

class MemStore {
  items = new Map<string, string>();
  quota = Infinity;
  getItem(k: string) {
    return this.items.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    let used = 0;
    for (const [kk, vv] of this.items) if (kk !== k) used += vv.length;
    if (used + v.length > this.quota) throw new Error("QuotaExceededError");
    this.items.set(k, v);
  }
  removeItem(k: string) {
    this.items.delete(k);
  }
}

describe("maps kept in web storage", () => {
  const m = (key: string, size = 10): MapRecord => ({ key, name: "", N: size, src: "dr", geo: null, len: 5 * size, laps: 1, x: new Array(size).fill(1), y: new Array(size).fill(2), updated: 0 });

  it("keeps a bounded number of maps, the least recently stored given up first", () => {
    const st = new MemStore();
    for (let i = 1; i <= 8; i++) storeMap(st, "t" + i, m("t" + i), 6);
    expect(st.getItem("gn.map.t1")).toBeNull();
    expect(st.getItem("gn.map.t2")).toBeNull();
    expect(st.getItem("gn.map.t8")).not.toBeNull();
    storeMap(st, "t3", m("t3"), 6); // used again: now the newest
    storeMap(st, "t9", m("t9"), 6);
    expect(st.getItem("gn.map.t3")).not.toBeNull();
    expect(st.getItem("gn.map.t4")).toBeNull();
  });

  it("makes room when the storage is full", () => {
    const st = new MemStore();
    storeMap(st, "a", m("a", 100));
    storeMap(st, "b", m("b", 100));
    st.quota = (st.getItem("gn.map.a")!.length + 50) * 1.5;
    storeMap(st, "c", m("c", 100));
    expect(st.getItem("gn.map.c")).not.toBeNull();
    expect(st.getItem("gn.map.a")).toBeNull();
  });
});

describe("the map of a session", () => {
  function io(over: Partial<MapIO> = {}) {
    const posted: MapRecord[] = [];
    const stored = new Map<string, unknown>();
    const timers: (() => void)[] = [];
    const base: MapIO = {
      bridge: () => true,
      overlay: () => false,
      remote: () => false,
      demo: () => true,
      game: () => "iracing",
      load: (k) => stored.get(k) ?? null,
      store: (k, v) => void stored.set(k, v),
      forget: (k) => void stored.delete(k),
      getServer: async () => null,
      postServer: async (_k, v) => void posted.push(v),
      getCommunity: async () => null,
      postCommunity: async () => {},
      later: (fn) => void timers.push(fn),
      now: () => 42,
      ...over,
    };
    return { io: base, posted, stored, timers };
  }
  const frameOf = (f: SampleIn, last = 0): Record<string, unknown> => ({
    SessionTime: f.sessionTime, LapDistPct: f.pct, LapCompleted: f.completed, Yaw: f.yaw, VelocityX: f.vx, VelocityY: f.vy,
    Speed: f.speed, Throttle: f.throttle, Brake: f.brake, LapCurrentLapTime: f.clock, IsOnTrack: true, PlayerTrackSurface: 3,
    OnPitRoad: false, PlayerCarMyIncidentCount: 0, LapLastLapTime: last,
  });
  const S = { WeekendInfo: { TrackID: 9001, TrackDisplayName: "Demo Park" } };

  it("takes the simulation's lap time, stores and posts the map, never from an overlay", async () => {
    const t = io();
    const maps = new TrackMaps(t.io);
    maps.onSession(S, L);
    expect(maps.key).toBe("demo_9001");
    for (const f of drive(1)) maps.frame(frameOf(f));
    maps.frame(frameOf({ ...[...drive(1)][5], completed: 1, pct: 0.01 }, 25.1));
    expect(t.timers.length).toBe(1);
    t.timers[0]();
    expect(maps.map!.laps).toBe(1);
    expect(maps.map!.best!.time).toBe(25.1);
    expect(t.posted.length).toBe(1);
    expect((t.stored.get("demo_9001") as MapRecord).laps).toBe(1);

    const o = io({ overlay: () => true });
    const ov = new TrackMaps(o.io);
    ov.onSession(S, L);
    for (const f of drive(1)) ov.frame(frameOf(f));
    ov.frame(frameOf({ ...[...drive(1)][5], completed: 1, pct: 0.01 }, 25.1));
    o.timers[0]();
    expect(o.posted.length).toBe(0);
  });

  it("a page opened mid-lap draws the outline from its first whole lap, then averages the next laps into it", () => {
    const t = io();
    const maps = new TrackMaps(t.io);
    maps.onSession(S, L);
    const frames = [...drive(2.2, { from: 0.6 })];
    let k = 0;
    while (!maps.map && k < frames.length) maps.frame(frameOf(frames[k++]));
    expect(maps.map).not.toBeNull();
    expect(maps.from).toBe("loop");
    expect(frames[k - 1].completed).toBe(1); // before the end of the first lap from the line
    expect(maps.map!.laps).toBe(1);
    expect(maps.map!.best).toBeUndefined();
    expect((t.stored.get("demo_9001") as MapRecord).laps).toBe(1);
    while (k < frames.length) maps.frame(frameOf(frames[k++], 25));
    for (const fn of t.timers) fn();
    expect(maps.map!.laps).toBe(2);
    expect(maps.from).toBe("laps");
    expect(maps.map!.best!.time).toBe(25);
  });

  it("asks the program again at the line while it has no map", async () => {
    let asked = 0;
    const x = Array.from({ length: 400 }, (_, i) => i);
    const server = { key: "demo_9001", N: 400, src: "dr", geo: null, len: 1000, laps: 4, x, y: x, updated: 1 };
    const t = io({ getServer: async () => (++asked > 1 ? server : null) });
    const maps = new TrackMaps(t.io);
    maps.onSession(S, L);
    await new Promise((r) => setTimeout(r, 0));
    expect(maps.map).toBeNull();
    for (const f of drive(1, { from: 0.5, dt: 0.25 })) maps.frame(frameOf(f)); // no loop: steps too long
    await new Promise((r) => setTimeout(r, 0));
    expect(asked).toBe(2);
    expect(maps.from).toBe("server");
    expect(maps.map!.laps).toBe(4);
  });

  it("prefers the program's map when it holds as many laps, and says so when it is damaged", async () => {
    const x = Array.from({ length: 400 }, (_, i) => i);
    const server = { key: "demo_9001", N: 400, src: "dr", geo: null, len: 1000, laps: 3, x, y: x, updated: 1 };
    const t = io({ getServer: async () => server });
    t.stored.set("demo_9001", { ...server, laps: 2, name: "local" });
    const maps = new TrackMaps(t.io);
    maps.onSession(S, L);
    expect(maps.map!.laps).toBe(2);
    await new Promise((r) => setTimeout(r, 0));
    expect(maps.map!.laps).toBe(3);

    const bad = io({ getServer: async () => ({ ...server, y: x.slice(1) }) });
    const m2 = new TrackMaps(bad.io);
    m2.onSession(S, L);
    await new Promise((r) => setTimeout(r, 0));
    expect(m2.map).toBeNull();
    expect(m2.problem).toBe("the stored map's outline is damaged");
  });
});

import { describe, expect, it } from "vitest";
import fixture from "./fixtures/demo-laps.json";
import { readStoredLap, readLapList } from "./traces";
import { coachCompare, coachRef } from "./compare";
import { coachTips, cornerConsistency, cornerSummary, drivingSummary } from "./tips";
import { brakeZones, lapSeries, type PageLap, type Row } from "./laps";
import { ShiftBeep, ShiftEstimator, shiftTarget } from "./shift";
import { FuelTracker, fuelPerLap, lapsLeft, pitPlan, rejoinPosition } from "./fuel";

const kmh = (ms: number) => ms * 3.6;
const demo = (fixture as { laps: unknown[] }).laps.map((l) => readStoredLap(l).lap!.lap);

describe("recorded demo laps", () => {
  it("read into page rows with every bin, ordered speed, clock, throttle, brake, gear, steering", () => {
    expect(demo.length).toBe(3);
    const l = demo[0];
    expect(l.maxBin).toBeGreaterThan(700);
    const raw = (fixture as any).laps[0].lap.trace.d[100];
    expect(l.bins[100]).toEqual([raw[0], raw[5], raw[1], raw[2], raw[3], raw[4], 0]);
  });

  it("compare corner by corner: every braking zone of the reference gets a loss and its phases", () => {
    const [a, b] = demo;
    const zones = brakeZones(lapSeries(b));
    expect(zones.length).toBeGreaterThanOrEqual(5);
    const corners = coachCompare(a, b, kmh, "km/h");
    expect(corners.length).toBe(zones.length);
    for (const c of corners) {
      const sum = c.phases.braking + c.phases.entry + c.phases.apex + c.phases.exit;
      expect(sum).toBeCloseTo(c.lost, 6);
      if (c.lost > 0.03) expect(c.tip).not.toBeNull();
    }
    // The whole lap's difference is the sum over corners and straights; the corners explain part of it.
    const tips = coachTips(corners);
    expect(tips.length).toBeLessThanOrEqual(3);
    for (let i = 1; i < tips.length; i++) expect(tips[i - 1].lost).toBeGreaterThanOrEqual(tips[i].lost);
    if (tips.length) expect(tips[0].say.en).toMatch(/^Corner \d+: .+, \d+\.\d\d s lost$/);
  });

  it("names the worst phase, the least steady corners and how the lap was driven", () => {
    const ref = coachRef(demo, null)!;
    expect(ref.time).toBe(Math.min(...demo.map((l) => l.time)));
    expect(coachRef(demo, ref)!.time).toBe([...demo].sort((x, y) => x.time - y.time)[1].time);
    const corners = coachCompare(demo[1], ref, kmh, "km/h");
    const sum = cornerSummary(corners);
    const worst = Object.entries(sum.sums).sort((x, y) => y[1] - x[1])[0];
    expect(sum.worst).toBe(worst[1] > 0.05 ? worst[0] : null);
    const steady = cornerConsistency(demo, ref);
    expect(steady.length).toBeLessThanOrEqual(3);
    for (const s of steady) expect(s.sd).toBeGreaterThan(0.05);
    expect(cornerConsistency(demo.slice(0, 2), ref)).toEqual([]);
    const d = drivingSummary(demo[1], ref);
    expect(d.a.flat).toBeGreaterThan(0.3);
    expect(d.a.flat).toBeLessThan(1);
  });
});

describe("corner comparison on a table of laps", () => {
  // 1 km of 200 bins; one corner: brake from bin 100, slowest at bin 120, throttle back at 125.
  function lap(brakeAt: number, vmin: number, peak = 0.9, coastBins = 0): PageLap {
    const bins: (Row | undefined)[] = [];
    let clock = 0;
    for (let i = 0; i < 200; i++) {
      let v = 50;
      let th = 1;
      let br = 0;
      if (i >= brakeAt && i < 120) {
        v = 50 - ((50 - vmin) * (i - brakeAt)) / (120 - brakeAt);
        th = 0;
        br = peak;
      } else if (i >= 120 && i < 125 + coastBins) {
        v = vmin;
        th = i < 120 + coastBins ? 0 : 0.3;
        br = 0;
      } else if (i >= 125 + coastBins && i < 150) v = vmin + ((50 - vmin) * (i - 125 - coastBins)) / (25 - coastBins);
      bins.push([v, clock, th, br, 3, 0, 5000]);
      clock += 5 / Math.max(v, 1);
    }
    return { n: 1, time: clock, bins, vmax: 50, maxBin: 199, pit: false };
  }

  it("tells a driver who brakes 30 m early to brake later", () => {
    const ref = lap(100, 20);
    const early = lap(94, 20);
    const [c] = coachCompare(early, ref, kmh, "km/h");
    expect(c.dd).toBe(-30);
    expect(c.lost).toBeGreaterThan(0.03);
    expect(c.phase).toBe("braking");
    expect(c.tip!.en).toBe("Brake 30 m later");
  });

  it("tells a driver who is slow at the apex how much speed to carry", () => {
    const ref = lap(100, 25);
    const slow = lap(100, 20);
    const [c] = coachCompare(slow, ref, kmh, "km/h");
    expect(c.dvmin).toBeCloseTo(-5, 6);
    expect(["apex", "entry", "braking", "exit"]).toContain(c.phase);
    if (c.phase === "apex") expect(c.tip!.en).toBe("Carry 18 km/h more through the apex");
  });

  it("a corner of the reference without a zone of the judged lap within 100 m keeps its loss but no braking difference", () => {
    const ref = lap(100, 20);
    const flat = lap(100, 49.9, 0.05); // brake never above 0.12: no zone at all
    const [c] = coachCompare(flat, ref, kmh, "km/h");
    expect(c.dd).toBeNull();
    expect(Number.isFinite(c.lost)).toBe(true);
  });

  it("does not divide by zero on a lap without rows", () => {
    const empty: PageLap = { n: 1, time: 90, bins: [], vmax: 0, maxBin: -1, pit: false };
    expect(coachCompare(empty, lap(100, 20), kmh, "km/h")).toEqual([]);
    const d = drivingSummary(empty, empty);
    expect(d.a.flat).toBe(0);
    expect(d.remarks).toEqual([]);
  });
});

describe("stored laps that are damaged", () => {
  const good = () => JSON.parse(JSON.stringify((fixture as any).laps[0]));
  it("refuses a trace with a bin cut short or a value that is not a number, and drops a path of another length", () => {
    const cut = good();
    cut.lap.trace.d[50] = cut.lap.trace.d[50].slice(0, 5);
    expect(readStoredLap(cut)).toEqual({ lap: null, problem: "the lap's trace is damaged" });
    const nan = good();
    nan.lap.trace.d[3][0] = null; // NaN is written as null in JSON
    expect(readStoredLap(nan).problem).toBe("the lap's trace is damaged");
    expect(readStoredLap({ lap: { time: 90 } }).problem).toBe("the lap has no trace");
    expect(readStoredLap("{").problem).toBe("the lap could not be read");
    const path = good();
    path.lap.trace.x = [1, 2];
    path.lap.trace.y = [1, 2];
    const r = readStoredLap(path);
    expect(r.lap!.x).toBeUndefined();
    expect(r.problem).toBe("the lap's path was damaged and is left out");
    expect(readLapList({ laps: [{ id: "a", time: 90, session: { track: "T" } }, { id: 3 }, null] }).map((l) => l.id)).toEqual(["a"]);
  });
});

describe("shift beeps", () => {
  it("beeps once per gear at the target or within the lead time, and re-arms on a gear change", () => {
    const b = new ShiftBeep();
    const beeps: number[] = [];
    let t = 0;
    for (const [rpm, gear] of [[6000, 3], [6500, 3], [7000, 3], [7040, 3], [7100, 3], [5200, 4], [6800, 4], [7100, 4], [7300, 6]] as const) {
      t += 0.05;
      if (b.frame(t, rpm, gear, 1, 7100, 6, 0.1)) beeps.push(rpm);
    }
    // 7000 rpm rising at about 10000 rpm/s reaches 7100 within 0.1 s: the beep comes early, once in 3rd;
    // once in 4th; never in the top gear.
    expect(beeps.length).toBe(2);
    expect(beeps[0]).toBe(7000);
    expect(new ShiftBeep().frame(0, 7200, 3, 0.5, 7100, 6, 0.1)).toBe(false); // not flat enough
  });

  it("takes the target from the settings, the estimate or the shift lights", () => {
    expect(shiftTarget("custom", 3, { "3": 6900 }, {}, 7000, 0, 0)).toBe(6900);
    expect(shiftTarget("est", 3, {}, { 3: 6800 }, 7000, 0, 0)).toBe(6800);
    expect(shiftTarget("ir", 3, {}, {}, null, 7050, 0)).toBe(7050);
    expect(shiftTarget("ir", 3, {}, {}, null, 0, 8000)).toBe(7520);
    expect(shiftTarget("ir", 3, {}, {}, null, 0, 0)).toBe(7050);
  });

  it("estimates where the next gear pulls harder, and nothing for a driver never flat out", () => {
    // Gear ratios (rpm per m/s): 3rd 200, 4th 160; torque falls after 6000 rpm.
    const pull = (rpm: number) => (rpm < 6000 ? 1 : 1 - (rpm - 6000) / 2000);
    const feed = (e: ShiftEstimator, throttle: number) => {
      for (const [gear, ratio] of [[3, 200], [4, 160]]) {
        for (let rpm = 4000; rpm <= 7800; rpm += 20) {
          const speed = rpm / ratio;
          e.sample(throttle, 0, 1, 0, speed, rpm, gear, pull(rpm) * ratio * 0.01, false);
        }
      }
    };
    const e = new ShiftEstimator();
    feed(e, 1);
    const est = e.estimate();
    // Third pulls p(R)·200; fourth at 0.8·R (below 6000 rpm, full torque) pulls 160: p(R) = 0.8 at 6400 rpm.
    expect(est[3]).toBe(6400);
    const lazy = new ShiftEstimator();
    feed(lazy, 0.96);
    expect(lazy.estimate()).toEqual({});
  });
});

describe("fuel figures and the pit calculator", () => {
  it("stay steady through the first lap instead of following the fuel flow", () => {
    const tr = new FuelTracker();
    const uses: (number | null)[] = [];
    // 2.3 L per lap, flow jumping between lifts and full throttle.
    for (let k = 0; k <= 100; k++) {
      const pct = 0.3 + k * 0.01;
      tr.frame({ FuelLevel: 40 - (pct - 0.3) * 2.3, LapCompleted: 0, LapDistPct: pct, IsOnTrack: true, FuelUsePerHour: k % 2 ? 200 : 20 });
      uses.push(fuelPerLap([], null, tr)?.use ?? null);
    }
    expect(uses.slice(0, 49).every((u) => u == null)).toBe(true);
    for (const u of uses.slice(50)) expect(u!).toBeCloseTo(2.3, 6);
    expect(fuelPerLap([], null, tr)!.source).toBe("session");
    expect(fuelPerLap([], 2.1, tr)).toEqual({ use: 2.1, source: "book", laps: 0 });
    expect(fuelPerLap([2, 2.2], 2.1, tr)).toEqual({ use: 2.1, source: "laps", laps: 2 });
    // A refuel starts the measurement again.
    tr.frame({ FuelLevel: 60, LapCompleted: 1, LapDistPct: 0.5, IsOnTrack: true });
    expect(fuelPerLap([], null, tr)).toBeNull();
  });

  it("plans no stop for zero fuel use and never rejoins past the last place", () => {
    expect(pitPlan(10, 0, 40, 10, 0, 1, 0.3)).toBeNull();
    expect(rejoinPosition(15, 8, 20)).toBe(20);
    expect(rejoinPosition(20, 1, 20)).toBe(20);
    expect(rejoinPosition(3, 2, 20)).toBe(5);
    expect(rejoinPosition(0, 2, 20)).toBeNull();
  });

  it("never takes a leader's lap time of -1 as a time", () => {
    const T = { SessionLapsRemainEx: 32767, SessionTimeRemain: 300, CarIdxPosition: [1], CarIdxLastLapTime: [-1], CarIdxBestLapTime: [-1], CarIdxLapDistPct: [0.5] };
    expect(lapsLeft(T, 100)).toEqual({ laps: 4, est: true });
    expect(lapsLeft(T, 0)).toBeNull();
  });
});

describe("lap analyzer", () => {
  it("pairs every braking zone of two laps that start less than 80 m apart", async () => {
    const { brakeTable, diffText, traces } = await import("./analyzer");
    const [a, b] = demo;
    const rows = brakeTable(a, b);
    const paired = rows.filter((r) => r.a && r.b);
    expect(paired.length).toBeGreaterThanOrEqual(5);
    for (const r of paired) expect(Math.abs(r.diff!)).toBeLessThan(80);
    for (let i = 1; i < rows.length; i++) expect((rows[i].a ?? rows[i].b)!.i).toBeGreaterThanOrEqual((rows[i - 1].a ?? rows[i - 1].b)!.i);
    const m = (x: number) => x;
    expect(diffText(2.5, m, "m")).toBe("≈ 0 m");
    expect(diffText(-10, m, "m")).toBe("−10 m");
    expect(diffText(5, (x) => x * 3.28084, "ft")).toBe("+16 ft");
    const tr = traces(a, b);
    expect(tr.x.length).toBe(Math.max(a.maxBin, b.maxBin) + 1);
    expect(tr.delta[0]).toBeCloseTo(a.bins[0]![1] - b.bins[0]![1], 9);
    const end = tr.delta.filter((d) => d != null).pop()!;
    expect(Math.abs(end - (a.bins[a.maxBin]![1] - b.bins[a.maxBin]![1]))).toBeLessThan(1e-9);
  });
});

describe("track book fuel", () => {
  it("takes the average of this car and track only, and of this game", async () => {
    const { bookFuel } = await import("./book");
    const book = { entries: [{ carId: 67, trackId: 9001, fuel: 2.13 }, { carId: 67, trackId: 9001, game: "acc", fuel: 3 }, { carId: 1, trackId: 9001, fuel: 9 }] };
    expect(bookFuel(book, 67, 9001, "iracing")).toBe(2.13);
    expect(bookFuel(book, 67, 9001, "acc")).toBe(3);
    expect(bookFuel(book, 2, 9001, "iracing")).toBeNull();
    expect(bookFuel({ entries: [{ carId: 67, trackId: 9001, fuel: 0 }] }, 67, 9001, "iracing")).toBeNull();
    expect(bookFuel("x", 67, 9001, "iracing")).toBeNull();
  });
});

import { describe, expect, it } from "vitest";
import { brakeZones, LapRecorder, lapSeries, lapTimeAt, type Row } from "./laps";
import { lapsLeft, pitPlan } from "./fuel";
import { MiniSectors } from "./sectors";
import { BrakeMarkers } from "./markers";

const row = (speed: number, clock: number, th = 1, br = 0): Row => [speed, clock, th, br, 3, 0, 5000];

describe("page laps", () => {
  function drive(rec: LapRecorder, laps: number, skip: (d: number) => boolean = () => false) {
    const L = 1000;
    let now = 0;
    for (let lap = 0; lap < laps; lap++) {
      for (let d = 0; d < L; d += 10) {
        now += 250;
        if (skip(d)) continue;
        rec.frame(
          { LapDist: d, LapCompleted: lap, Lap: lap + 1, IsOnTrack: true, LapCurrentLapTime: d / 40, Speed: 40, LapLastLapTime: lap ? 25 : 0, FuelLevel: 20 - lap - d / L, Throttle: 1, Brake: 0 },
          now,
        );
      }
    }
    rec.frame({ LapDist: 5, LapCompleted: laps, Lap: laps + 1, IsOnTrack: true, LapCurrentLapTime: 0.1, Speed: 40, LapLastLapTime: 25, FuelLevel: 19 }, now + 250);
    rec.frame({ LapDist: 15, LapCompleted: laps, Lap: laps + 1, IsOnTrack: true, LapCurrentLapTime: 0.4, Speed: 40, LapLastLapTime: 25, FuelLevel: 19 }, now + 700);
  }

  it("keeps a lap with full coverage and logs its fuel", () => {
    const rec = new LapRecorder();
    drive(rec, 1);
    expect(rec.laps.length).toBe(1);
    expect(rec.laps[0].time).toBe(25);
    expect(rec.laps[0].maxBin).toBe(198);
    expect(rec.fuelLog[0]).toBeCloseTo(1, 6);
    // bins are interpolated between samples
    expect(lapTimeAt(rec.laps[0].bins, 12.5)).toBeCloseTo(12.5 / 40, 6);
  });

  it("drops a lap whose rows cover 90 % or less of its bins", () => {
    const rec = new LapRecorder();
    drive(rec, 1, (d) => d >= 300 && d < 700); // a jump of more than 150 m leaves a hole
    expect(rec.laps.length).toBe(0);
  });

  it("fills missing rows with the last present row and finds braking zones above 4 m/s", () => {
    const bins: (Row | undefined)[] = [];
    for (let i = 0; i < 40; i++) bins[i] = row(50, i * 0.1);
    bins[41] = row(50, 4.1);
    // zone 1: from bin 10, 50 → 40 m/s; zone 2: from bin 25, 50 → 47 m/s (not a coaching zone)
    for (let i = 10; i < 16; i++) bins[i] = row(50 - (i - 10) * 2, i * 0.1, 0, 0.8);
    bins[16] = row(40, 1.6, 1, 0);
    for (let i = 25; i < 28; i++) bins[i] = row(50 - (i - 24), i * 0.1, 0, 0.5);
    bins[28] = row(47, 2.8, 1, 0);
    const s = lapSeries({ bins, maxBin: 41 });
    expect(s[40]).toBe(s[39]);
    const z = brakeZones(s);
    expect(z.map((x) => [x.i, x.imin])).toEqual([[10, 15]]);
    expect(z[0].vmin).toBe(40);
    expect(lapTimeAt(s, 5 * 50)).toBeNull();
  });
});

describe("fuel and pit stops", () => {
  it("falls back from unlimited laps to the estimate from the time remaining", () => {
    const T = {
      SessionLapsRemainEx: 32767,
      SessionTimeRemain: 450,
      CarIdxPosition: [2, 1],
      CarIdxLastLapTime: [101, 100],
      CarIdxLapDistPct: [0.2, 0.5],
    };
    // 50 s to the leader's line, then ceil(400 / 100) = 4 more laps
    expect(lapsLeft(T, 98)).toEqual({ laps: 5, est: true });
    expect(lapsLeft({ SessionLapsRemainEx: 12 }, 98)).toEqual({ laps: 12, est: false });
    expect(lapsLeft({ SessionLapsRemainEx: 32767, SessionTimeRemain: 604800 }, 98)).toBeNull();
  });

  it("plans stops, the window and the fuel to add", () => {
    const p = pitPlan(20, 2, 40, 30, 0, 5, 0.3)!;
    expect(p.lapsOfFuel).toBe(10);
    expect(p.stops).toBe(1);
    expect(p.windowOpen).toBe(15);
    expect(p.windowClose).toBe(15);
    expect(p.toAdd).toBeCloseTo(40, 6); // 20 laps × 2 L + margin, capped by the tank
    const none = pitPlan(30, 2, 40, 10, 0, 5, 0.3)!;
    expect(none.stops).toBe(0);
    expect(pitPlan(10, 0, 40, 10, 0, 1, 0.3)).toBeNull();
  });
});

describe("mini-sectors", () => {
  it("times sectors between forward crossings and builds the ideal lap", () => {
    const ms = new MiniSectors();
    let t = 0;
    for (let step = 0; step <= 24 * 2 * 4 + 4; step++) {
      const pct = ((step / 4) % 24) / 24;
      ms.frame(pct, t, true, 1);
      t += 1;
    }
    expect(ms.sessBest.every((x) => x != null && Math.abs(x - 4) < 1e-9)).toBe(true);
    expect(ms.ideal()).toBeCloseTo(96, 6);
    ms.frame(0.5, t, true, 2);
    expect(ms.ideal()).toBeNull();
  });
});

describe("braking markers", () => {
  it("moves the marker earlier with a car just ahead and beeps once per corner", () => {
    const bins: (Row | undefined)[] = [];
    for (let i = 0; i < 400; i++) bins[i] = row(50, i * 0.1);
    for (let i = 200; i < 220; i++) bins[i] = row(50 - (i - 200), i * 0.1, 0, 0.9);
    bins[220] = row(30, 22, 1, 0);
    const m = new BrakeMarkers();
    m.setRef({ n: 1, time: 40, bins, vmax: 50, maxBin: 399, pit: false });
    const beeps: number[] = [];
    const st = m.frame({ dist: 900, lap: 3, speed: 50, brake: 0, trackLen: 2000, carAheadM: 20, now: 0 }, "count", true, (f) => beeps.push(f));
    // 20 m at 50 m/s = 0.4 s: closer than 0.5 s, so 0.35 × 50 = 17.5 m earlier
    expect(st.dist).toBeCloseTo(1000 - 17.5 - 900, 6);
    expect(st.traffic).toBe(true);
    m.frame({ dist: 975, lap: 3, speed: 50, brake: 0, trackLen: 2000, carAheadM: null, now: 10 }, "count", true, (f) => beeps.push(f));
    m.frame({ dist: 976, lap: 3, speed: 50, brake: 0, trackLen: 2000, carAheadM: null, now: 20 }, "count", true, (f) => beeps.push(f));
    expect(beeps).toEqual([880]);
    const fb = m.frame({ dist: 1004, lap: 3, speed: 50, brake: 0.5, trackLen: 2000, carAheadM: null, now: 30 }, "off", true, null);
    expect(fb.feedback!.text.en).toBe("C1: 4 m late");
  });
});

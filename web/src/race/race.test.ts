import { describe, expect, it } from "vitest";
import { chance, ratingChanges, strengthOfField, B } from "./rating";
import { gapText, relative, wrapGap } from "./relative";
import { standings, visibleRows } from "./standings";
import { radar, RadarHider } from "./radar";
import { deltaFill, deltaOf, Trend } from "./delta";
import { placesText, PitCounter } from "./trackers";

describe("rating estimates", () => {
  it("gives the changes of a four-driver class in finishing order", () => {
    const ds = [3000, 2000, 1500, 1000].map((ir, i) => ({ idx: i, classId: 1, ir }));
    const pos = (i: number) => i + 1;
    const ch = ratingChanges(ds, pos, pos, false);
    expect([0, 1, 2, 3].map((i) => ch.get(i))).toEqual([38, 17, -14, -40]);
  });

  it("skips unrated drivers and classes with a single rated driver", () => {
    const ds = [
      { idx: 0, classId: 1, ir: 2000 },
      { idx: 1, classId: 1, ir: 0 },
      { idx: 2, classId: 1, ir: 1500 },
      { idx: 3, classId: 2, ir: 1800 },
      { idx: 4, classId: 2, ir: 0 },
    ];
    const ch = ratingChanges(ds, (i) => i + 1, (i) => i + 1, true);
    expect(ch.has(1)).toBe(false);
    expect(ch.has(3)).toBe(false); // alone with a rating in its class
    expect(ch.has(4)).toBe(false);
    expect(ch.get(0)! > 0 && ch.get(2)! < 0).toBe(true);
  });

  it("ranks position 0 last and uses class positions in multiclass sessions", () => {
    const ds = [
      { idx: 0, classId: 1, ir: 2000 },
      { idx: 1, classId: 1, ir: 2000 },
    ];
    const a = ratingChanges(ds, (i) => (i === 0 ? 0 : 5), () => 0, false);
    expect(a.get(0)!).toBeLessThan(0);
    const b = ratingChanges(ds, (i) => (i === 0 ? 9 : 1), (i) => (i === 0 ? 1 : 2), true);
    expect(b.get(0)!).toBeGreaterThan(0);
  });

  it("computes chance and the strength of field", () => {
    expect(chance(1500, 1500)).toBeCloseTo(0.5, 12);
    expect(B).toBeCloseTo(2308.3, 1);
    expect(strengthOfField([2000, 2000, 0])).toBe(2000);
    expect(strengthOfField([0, -1])).toBeNull();
    const s = strengthOfField([3000, 1000])!;
    expect(s).toBeGreaterThan(1000);
    expect(s).toBeLessThan(2000);
  });
});

describe("relative", () => {
  const base = {
    idxs: [0, 1, 2, 3, 4],
    player: 0,
    lapTime: 100,
    ahead: 3,
    behind: 3,
  };

  it("orders cars by time gap across the line and marks lapped cars", () => {
    // Player at 10 s into the lap; car 1 at 95 s (15 s behind across the line), car 2 at 40 s (30 s ahead),
    // car 3 is 1.2 laps ahead in distance but 5 s behind in time, car 4 not on track.
    const rows = relative({
      ...base,
      estTime: [10, 95, 40, 5, 50],
      pct: [0.1, 0.95, 0.4, 0.3, -1],
      lap: [5, 4, 5, 6, 5],
    });
    expect(rows.map((r) => r.idx)).toEqual([2, 0, 3, 1]);
    const car3 = rows.find((r) => r.idx === 3)!;
    expect(gapText(car3)).toBe("+5.0");
    expect(car3.mark).toBe("ahead");
    expect(gapText(rows.find((r) => r.idx === 1)!)).toBe("+15.0");
    expect(gapText(rows.find((r) => r.idx === 2)!)).toBe("−30.0");
    expect(gapText(rows.find((r) => r.idx === 0)!)).toBe("—");
  });

  it("limits the cars ahead and behind, nearest next to the player", () => {
    const rows = relative({
      ...base,
      ahead: 2,
      behind: 1,
      estTime: [50, 51, 52, 53, 49],
      pct: [0.5, 0.51, 0.52, 0.53, 0.49],
      lap: [1, 1, 1, 1, 1],
    });
    expect(rows.map((r) => r.idx)).toEqual([2, 1, 0, 4]);
  });

  it("wraps gaps into half a lap either way", () => {
    expect(wrapGap(60, 100)).toBe(-40);
    expect(wrapGap(-70, 100)).toBe(30);
    expect(wrapGap(50, 100)).toBe(50);
  });
});

describe("standings", () => {
  it("sorts by position with 0 last, with gaps and intervals", () => {
    const rows = standings({
      idxs: [0, 1, 2, 3],
      classOf: () => 1,
      player: 2,
      pos: [2, 0, 1, 3],
      cpos: [2, 0, 1, 3],
      f2: [1.25, 0, 0, 3.5],
      myClass: true,
      multiClass: false,
    });
    expect(rows.map((r) => r.idx)).toEqual([2, 0, 3, 1]);
    expect(rows.map((r) => r.gap)).toEqual(["Leader", "+1.3", "+3.5", ""]);
    expect(rows.map((r) => r.int)).toEqual(["", "+1.3", "+2.3", ""]);
  });

  it("keeps the player's class in multiclass sessions", () => {
    const rows = standings({
      idxs: [0, 1, 2],
      classOf: (i) => (i === 1 ? 2 : 1),
      player: 0,
      pos: [3, 1, 2],
      cpos: [2, 1, 1],
      f2: [0, 0, 0],
      myClass: true,
      multiClass: true,
    });
    expect(rows.map((r) => r.idx)).toEqual([2, 0]);
  });

  it("shows the top rows and those around the player with separators", () => {
    const rows = Array.from({ length: 12 }, (_, i) => ({ idx: i }));
    const v = visibleRows(rows, 8, 2, 1).map((r) => (r ? r.idx : "…"));
    expect(v).toEqual([0, 1, "…", 7, 8, 9, "…"]);
  });

  it("counts places gained and pit entries", () => {
    expect(placesText(5, 3)).toBe("+2");
    expect(placesText(3, 5)).toBe("−2");
    expect(placesText(4, 4)).toBe("=");
    const pc = new PitCounter();
    pc.frame(2, [false, false]);
    pc.frame(2, [true, false]);
    pc.frame(2, [true, false]);
    pc.frame(2, [false, true]);
    pc.frame(2, [true, true]);
    expect(pc.stops).toEqual([2, 1]);
    pc.frame(3, [false, false]);
    expect(pc.stops).toEqual([]);
  });
});

describe("radar", () => {
  const L = 4000;
  const inp = (pcts: number[], clr: number, surface = pcts.map(() => 3)) => ({
    idxs: pcts.map((_, i) => i),
    player: 0,
    pct: pcts,
    surface,
    carLeftRight: clr,
    trackLen: L,
    range: 20,
  });

  it("draws the one car within 5.5 m on the left when both sides are busy, and both sides glow", () => {
    const m = radar(inp([0.5, 0.5 + 2 / L, 0.5 + 15 / L], 4));
    expect(m.glowL && m.glowR).toBe(true);
    expect(m.cars.filter((c) => c.side !== "C").map((c) => [c.idx, c.side])).toEqual([[1, "L"]]);
    expect(m.busy).toBe(true);
  });

  it("colours by distance and labels the nearest car in line", () => {
    const m = radar(inp([0.1, 0.1 - 8 / L, 0.1 + 15 / L, 0.1 + 30 / L], 1));
    expect(m.cars.map((c) => [c.idx, c.level])).toEqual([
      [1, "warn"],
      [2, "ok"],
    ]);
    expect(m.label!.ahead).toBe(false);
    expect(m.label!.d).toBeCloseTo(8, 6);
    expect(m.busy).toBe(true);
  });

  it("ignores cars off the track surface and across-the-line distances wrap", () => {
    const m = radar(inp([0.999, 0.001, 0.998], 1, [3, 3, 1]));
    expect(m.cars.map((c) => c.idx)).toEqual([1]);
    expect(m.cars[0].d).toBeCloseTo(8, 6);
  });

  it("hides 1.5 s after it became clear, never while editing", () => {
    const h = new RadarHider();
    expect(h.update(0, false, true, false)).toBe(true);
    expect(h.update(1400, false, true, false)).toBe(true);
    expect(h.update(1500, false, true, false)).toBe(false);
    expect(h.update(1600, false, true, true)).toBe(true);
    expect(h.update(1700, true, true, false)).toBe(true);
    expect(h.update(5000, false, false, false)).toBe(true);
  });
});

describe("delta", () => {
  it("uses the chosen source while its OK flag is not false", () => {
    const T = { LapDeltaToBestLap: -0.25, LapDeltaToBestLap_OK: true, LapDeltaToSessionBestLap: 0.4, LapDeltaToSessionBestLap_OK: false };
    expect(deltaOf("best", T)).toBe(-0.25);
    expect(deltaOf("session", T)).toBeNull();
    expect(deltaOf("optimal", T)).toBeNull();
  });

  it("computes the own delta from 20 m into the lap", () => {
    const at = (d: number) => d / 50;
    expect(deltaOf("own", { LapDist: 10, LapCurrentLapTime: 1 }, at)).toBeNull();
    expect(deltaOf("own", { LapDist: 500, LapCurrentLapTime: 10.5 }, at)).toBeCloseTo(0.5, 9);
  });

  it("fills to the range and tells the trend against 600 ms earlier", () => {
    expect(deltaFill(-0.5, 1)).toBe(-0.5);
    expect(deltaFill(3, 1)).toBe(1);
    const tr = new Trend();
    expect(tr.push(0, 0.1)).toBe(0);
    expect(tr.push(300, 0.2)).toBe(0);
    expect(tr.push(600, 0.2)).toBe(1);
    expect(tr.push(1200, 0.204)).toBe(0);
    expect(tr.push(1800, 0.1)).toBe(-1);
    expect(tr.push(1900, null)).toBe(0);
  });
});

import { fitAround, fitColumns, fitRows } from "./fit";

describe("tables that fit their box", () => {
  const rel = ["pos", "num", "name", "lic", "ir", "irc", "last", "gap"];
  it("let licence and rating give way first and always keep the gap", () => {
    expect(fitColumns(rel, 1000)).toEqual(rel);
    // A phone of 390 px less the padding of the page and the widget.
    expect(fitColumns(rel, 360)).toEqual(["pos", "num", "name", "irc", "last", "gap"]);
    expect(fitColumns(rel, 340)).toEqual(["pos", "num", "name", "last", "gap"]);
    const tiny = fitColumns(rel, 120);
    expect(tiny).toContain("gap");
    expect(tiny).toContain("name");
    expect(tiny).toContain("pos");
  });

  it("fit the standings into the rows a window has", () => {
    const rows = Array.from({ length: 20 }, (_, i) => ({ idx: i }));
    const all = fitRows(rows, 12, 5, 3, 100);
    expect(all.length).toBe(5 + 1 + 7 + 1);
    const small = fitRows(rows, 12, 5, 3, 10);
    expect(small.length).toBeLessThanOrEqual(10);
    expect(small.some((r) => r?.idx === 12)).toBe(true);
    expect(small[0]?.idx).toBe(0);
  });

  it("fit the relative into the rows a window has, keeping the player in the middle", () => {
    const rows = [-3, -2, -1, 0, 1, 2, 3].map((g) => ({ g, player: g === 0 }));
    const gaps = (n: number) => fitAround(rows, n).map((r) => r.g);
    expect(gaps(10)).toEqual([-3, -2, -1, 0, 1, 2, 3]);
    expect(gaps(6)).toEqual([-3, -2, -1, 0, 1, 2]);
    expect(gaps(3)).toEqual([-1, 0, 1]);
    expect(gaps(1)).toEqual([0]);
    // Nobody behind: the cars ahead give way.
    expect(fitAround(rows.slice(0, 4), 2).map((r) => r.g)).toEqual([-1, 0]);
  });
});

import { describe, expect, it } from "vitest";
import { readReport } from "./report";
import { brakeRemarks, figures, incKind, insights, lapAxis, placesOnTrack } from "./race";

type L = Record<string, unknown>;
const lap = (n: number, t: number, extra: L = {}): L => ({ n, t, p: 5, ...extra });
const report = (laps: L[], extra: L = {}) => readReport({ id: "r1", track: "Demo", trackLen: 3602, laps, ...extra })!;
const keys = (r: ReturnType<typeof report>, o = {}) => insights(r, o).map((i) => i.key);
const text = (r: ReturnType<typeof report>, key: string) => insights(r).find((i) => i.key === key)?.en;

describe("race analysis", () => {
  it("names the ideal lap and the least consistent sector from clean laps only", () => {
    const r = report([
      lap(1, 95, { s: [30, 30, 30] }), // the start lap is never clean
      lap(2, 91.0, { s: [30.2, 30.4, 30.4] }),
      lap(3, 90.9, { s: [30.5, 30.1, 30.3] }),
      lap(4, 92.0, { s: [30.0, 30.2, 31.8], i: 2 }), // an incident: not clean
      lap(5, 91.2, { s: [30.3, 30.2, 30.7] }),
    ]);
    const F = figures(r);
    expect(F.clean.map((l) => l.n)).toEqual([2, 3, 5]);
    expect(F.sectorBest).toEqual([30.2, 30.1, 30.3]);
    expect(F.ideal).toBeCloseTo(90.6, 9);
    expect(text(r, "ideal")).toBe("Your ideal lap (best sectors) is 1:30.600: 0.30 s faster than your best.");
    // Sector 3 of the clean laps: 30.4, 30.3, 30.7 → ± 0.17 s; the others stay below 0.13.
    expect(text(r, "sector")).toBe("Sector 3 is your least consistent (± 0.17 s): focus there.");
  });

  it("names no sector when every deviation is below 0.12 s, and no half-race remark with five clean laps", () => {
    const laps = [lap(1, 95)];
    for (let n = 2; n <= 6; n++) laps.push(lap(n, 90 + (n > 4 ? 1 : 0), { s: [30, 30 + (n % 2) * 0.2, 30] }));
    const r = report(laps);
    expect(figures(r).clean.length).toBe(5);
    expect(keys(r)).not.toContain("sector");
    expect(keys(r)).not.toContain("halves");
    // A sixth clean lap brings the halves in: (90 + 90 + 90) / 3 against (91 + 91 + 91.4) / 3.
    laps.push(lap(7, 91.4));
    expect(text(report(laps), "halves")).toBe("You lost 1.13 s per lap in the second half (tyres, fuel load or focus).");
  });

  it("words cut laps, traffic, coasting, consistency, places and pit time", () => {
    const r = report(
      [
        lap(1, 96, { p: 8 }),
        lap(2, 90.0, { p: 6, gapA: 0.6, coast: 0.09 }),
        lap(3, 90.1, { p: 6, gapA: 0.8, coast: 0.08 }),
        lap(4, 89.6, { p: 5, gapA: 2.0, coast: 0.08 }),
        lap(5, 89.7, { p: 5, gapA: 1.6, cut: true }),
        lap(6, 110, { p: 9, pit: true, pitT: 31.25 }),
        lap(7, 89.7, { p: 0, gapA: 1.8 }), // position unknown: no places counted either side
        lap(8, 89.5, { p: 7, gapA: 3, cut: true }),
      ],
      { consistency: 0.21 },
    );
    expect(text(r, "cut")).toBe("2 laps were not valid because you left the track (lap 5, 8).");
    expect(text(r, "traffic")).toBe(
      "With a car less than 1 s ahead you were 0.40 s per lap slower: work on passing or keep out of the dirty air.",
    );
    expect(text(r, "coast")).toBe("8% of the lap with no pedal: brake later or get back on the throttle sooner.");
    expect(text(r, "consistent")).toBe("Very consistent: ± 0.21 s on clean laps.");
    expect(text(r, "places")).toBe("On track you gained 3 and lost 0 places.");
    expect(text(r, "pit")).toBe("31.3 s on pit road.");
    expect(insights(r).find((i) => i.key === "cut")!.es).toBe("2 vueltas no fueron válidas por salirte de la pista (vuelta 5, 8).");
    // One cut lap, and a report whose consistency is absent (no clean laps) is not "very consistent".
    const one = report([lap(1, 90), lap(2, 91, { cut: true })]);
    expect(text(one, "cut")).toBe("1 lap was not valid because you left the track (lap 2).");
    expect(keys(one)).not.toContain("consistent");
  });

  it("places incidents at known corners or by the braking points, and kinds by points", () => {
    expect(incKind("", 2)).toBe("loss");
    expect(incKind("", 4)).toBe("contact");
    expect(incKind("", 1)).toBe("off");
    expect(incKind("", 3)).toBe("contact");
    expect(incKind("light", 2)).toBe("light");
    const base = {
      brakes: [{ name: "Me", me: true, d: [300, 1200, 3400], vmin: [20, 25, 30] }],
      incidents: [
        { lap: 2, d: 1230, pts: 2 },
        { lap: 4, d: 1180, pts: 4 }, // 20 m before the braking point: still that corner
        { lap: 5, d: 100, pts: 1 }, // before the first braking point: the last corner, around the line
      ],
    };
    const r = report([lap(1, 90)], base);
    expect(text(r, "incidents")).toBe("6x of your incidents were in corner 2.");
    const known = insights(r, { corners: [{ n: 1, d: 3550 }, { n: 4, d: 1290 }] }).find((i) => i.key === "incidents");
    expect(known!.en).toBe("6x of your incidents were in T4.");
    // A single incident makes no corner remark.
    expect(keys(report([lap(1, 90)], { ...base, incidents: [base.incidents[1]] }))).not.toContain("incidents");
  });

  it("reports a track temperature change of 3 °C or more", () => {
    const r = report([lap(1, 90, { track: 30 }), lap(2, 90, { track: 31.2 }), lap(3, 90, { track: 33.4 })]);
    expect(text(r, "temp")).toBe("Track temperature changed +3°C during the race.");
    expect(keys(report([lap(1, 90, { track: 30 }), lap(2, 90, { track: 34 })]))).not.toContain("temp");
  });

  it("compares braking points with another driver in plain words", () => {
    const me = { name: "Me", pos: 3, best: 0, me: true, d: [300, 1200, 2000, 2600, 3100], vmin: [20, 25, 30, 22, 18] };
    const other = { name: "<b>Ana</b>", pos: 1, best: 0, me: false, d: [312, 1190, 2015, 2602, 3400], vmin: [21.5, 26, 29, 24, 18] };
    const kmh = (ms: number) => Math.round(ms * 3.6) + " km/h";
    const rs = brakeRemarks(me, other, kmh);
    expect(rs.map((r) => [r.corner, r.en])).toEqual([
      [
        1,
        "<b>Ana</b> brakes 12 m later and is 5 km/h faster at the slowest point. Brake a little later (5-10 m more each lap) and come off the brake sooner to carry speed in.",
      ],
      [2, "You brake 10 m later than <b>Ana</b> but are 4 km/h slower in the corner: you go in too fast and lose the exit. Brake earlier and think about the exit."],
      [3, "<b>Ana</b> brakes 15 m later than you. Move your braking point a few metres later each lap until it costs you the exit."],
      [4, "You brake at the same place, but <b>Ana</b> is 7 km/h faster at the slowest point: release the brake sooner and let the car roll through the corner."],
    ]);
    expect(brakeRemarks(me, { ...other, name: "" }, kmh)[0].en.startsWith("They brakes 12 m later")).toBe(true);
  });

  it("keeps what is sound of a damaged report", () => {
    const r = readReport({
      laps: [{ n: 1, t: 90 }, { n: 2, t: "x" }, null, { n: 3, t: 91, s: [30, null, 30] }, { n: 4, t: 89 }],
      brakes: [
        { name: "A", d: [100, 200], vmin: [20] },
        { name: "B", d: [100, NaN], vmin: [20, 21] },
        { name: "C", d: [100], vmin: [20] },
      ],
      incidents: [{ lap: 1, d: 12, pts: 2 }, { d: "far" }],
    })!;
    expect(r.laps.map((l) => l.n)).toEqual([1, 3, 4]);
    expect(r.laps[1].s).toBeUndefined();
    expect(r.brakes.map((b) => b.name)).toEqual(["C"]);
    expect(r.incidents.length).toBe(1);
    expect(readReport({ id: "x" })).toBeNull();
    expect(readReport("[]")).toBeNull();
    expect(() => insights(r)).not.toThrow();
  });

  it("reads a report as the program stores it, members left out filled in, and reads its own reading alike", () => {
    // As the program writes it: zero, false and empty members are left out.
    const stored = {
      id: "r9",
      when: 1700000000000,
      game: "lmu",
      track: "Spa",
      trackId: 12,
      car: "GT3",
      carId: 44,
      start: 5,
      finish: 3,
      field: 20,
      inc: 2,
      pits: 1,
      irChange: 0,
      laps: [{ n: 1, t: 140.2, p: 5, i: 2, full: 0.6 }],
      results: [{ pos: 3, cpos: 2, name: "Me", laps: 1, inc: 2, class: "GT3", classId: 7, me: true }],
      posted: true,
    };
    const r = readReport(stored)!;
    expect([r.game, r.carId, r.posted, r.official, r.subsession, r.dnf, r.best]).toEqual(["lmu", 44, true, false, 0, false, 0]);
    expect(r.laps[0]).toEqual({ n: 1, t: 140.2, p: 5, i: 2, pit: false, cut: false, full: 0.6 });
    expect(r.results[0]).toMatchObject({ class: "GT3", classId: 7, me: true, ir: 0, out: "" });
    expect(readReport(r)).toEqual(r);
  });
});

describe("places on track", () => {
  const P = (start: number, ps: (number | [number, L])[], extra: L = {}) =>
    placesOnTrack(report(ps.map((p, k) => (Array.isArray(p) ? lap(k + 1, 90, { p: p[0], ...p[1] }) : lap(k + 1, 90, { p }))), { start, ...extra }));
  it.each([
    ["a one-lap race from P8 to P9 loses one place at the start", 8, [9], {}, { gained: 0, lost: 1 }],
    ["the start lap counts from the grid, then lap by lap", 8, [6, 7, 5], {}, { gained: 4, lost: 1 }],
    ["no grid place: only between laps", 0, [6, 7], {}, { gained: 0, lost: 1 }],
    ["a pit lap's places are not overtakes", 5, [5, [9, { pit: true }], 8], {}, { gained: 0, lost: 0 }],
    ["a multiclass grid place is the class's: not compared with overall places", 2, [9, 8], { multiclass: true }, { gained: 1, lost: 0 }],
    ["a report joined late still counts the grid against its first lap", 8, [[9, { n: 7 }], [9, { n: 8 }], [9, { n: 9 }]], { pits: 0 }, { gained: 0, lost: 1 }],
    ["…unless a pit stop was made in the laps not seen", 8, [[12, { n: 7 }], [9, { n: 8 }]], { pits: 1 }, { gained: 3, lost: 0 }],
  ] as const)("%s", (_name, start, ps, extra, want) => {
    expect(P(start, ps as unknown as (number | [number, L])[], extra as L)).toEqual(want);
  });
  it("a report's figures and findings use the same count", () => {
    const r = report([lap(1, 95, { p: 9 })], { start: 8 });
    expect(figures(r)).toMatchObject({ gained: 0, lost: 1 });
    expect(text(r, "places")).toBe("On track you gained 0 and lost 1 places.");
  });
});

describe("lap chart axis", () => {
  it("starts below the best lap and labels whole steps, so the best lap is a bar of its own", () => {
    const a = lapAxis([98.2, 98.9, 99.4, 130]); // a pit lap does not stretch the axis
    expect(a.floor).toBeLessThan(98.2);
    expect(a.top).toBeLessThan(130);
    expect(a.ticks.length).toBeGreaterThanOrEqual(3);
    expect(a.ticks[0]).toBe(a.floor);
    const best = (98.2 - a.floor) / (a.top - a.floor);
    expect(best).toBeGreaterThan(0.25); // the best lap fills at least a quarter of the chart
    for (let k = 1; k < a.ticks.length; k++) expect(a.ticks[k]).toBeGreaterThan(a.ticks[k - 1]);
  });
  it("reaches every lap near the best one, however few laps there are", () => {
    for (const times of [[99.0, 99.6], [99.0, 99.6, 101.2], [61.3, 60.8, 62.9, 61.0, 75.0]]) {
      const a = lapAxis(times);
      const near = times.filter((x) => x <= Math.min(...times) * 1.07);
      expect(a.top, String(times)).toBeGreaterThanOrEqual(Math.max(...near));
      expect(a.top, String(times)).toBe(a.ticks[a.ticks.length - 1]);
    }
  });
  it("has ticks for a single lap and none for no lap", () => {
    expect(lapAxis([95.3]).ticks.length).toBeGreaterThanOrEqual(2);
    expect(lapAxis([]).ticks).toEqual([]);
  });
});

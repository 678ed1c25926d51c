// How long the analysis of a long race takes: a 40-lap race of 24 cars, read from its stored form and
// analysed as the race view does it (figures, findings, braking points against every other car).
// Run with: npx vitest bench --run src/analysis/race.bench.ts
import { bench, describe } from "vitest";
import { readReport } from "./report";
import { brakeRemarks, figures, insights } from "./race";

function stored40(): unknown {
  const laps = [];
  for (let n = 1; n <= 40; n++) {
    const t = 91 + Math.sin(n) * 0.6 + (n > 20 ? 0.4 : 0) + (n === 1 ? 4 : 0) + (n === 22 ? 25 : 0);
    laps.push({
      n, t, p: 5 + (n % 3), i: n === 13 ? 2 : 0, pit: n === 22, cut: n === 30,
      f: 2.3 + (n % 5) * 0.02, s: [t / 3 - 0.1, t / 3, t / 3 + 0.1], full: 62 + (n % 4), brk: 14, coast: 2.5,
      vmax: 71 + (n % 3) * 0.2, gapA: 1.2 + n * 0.01, gapB: 0.8, track: 31 + n * 0.05, wet: 0,
      ...(n === 22 ? { pitT: 24.6 } : {}),
    });
  }
  const corners = [420, 880, 1190, 1420, 1610, 1820, 2050, 2230, 2960, 3300];
  const brakes = [];
  const results = [];
  for (let c = 0; c < 24; c++) {
    brakes.push({ name: `Driver ${c} <b>`, pos: c + 1, best: 90 + c * 0.1, me: c === 5, d: corners.map((d, k) => d - 60 - ((c * 7 + k) % 20)), vmin: corners.map((_, k) => 20 + k + (c % 4) * 0.3) });
    results.push({ pos: c + 1, cpos: c + 1, name: `Driver ${c}`, car: "Demo GT", class: "GT", ir: 1500 + c * 40, laps: 40, best: 90 + c * 0.1, inc: c % 5, out: "Running", me: c === 5, irChange: c === 5 ? 23 : 0 });
  }
  const incidents = [{ lap: 13, d: 1200, pts: 2, kind: "offtrack" }, { lap: 30, d: 2950, pts: 1, kind: "offtrack" }];
  return {
    id: "bench", when: Date.now(), track: "Vantor Demo Circuit", trackId: 9001, car: "Demo GT", start: 9, finish: 6, field: 24,
    inc: 3, best: 90.4, fieldBest: 90, avg: 91.3, consistency: 0.4, pits: 1, fuelUsed: 93, ir: 1700, irChange: 23, sof: 1890,
    dnf: false, multiclass: false, trackLen: 3602, laps, results, brakes, incidents,
  };
}

const stored = JSON.stringify(stored40());
const speed = (ms: number) => Math.round(ms * 3.6) + " km/h";

describe("race analysis", () => {
  bench("a 40-lap race of 24 cars: read, figures, findings and braking against each car", () => {
    const r = readReport(JSON.parse(stored))!;
    figures(r);
    insights(r);
    const me = r.brakes.find((b) => b.me)!;
    for (const b of r.brakes) if (b !== me) brakeRemarks(me, b, speed);
  });
});

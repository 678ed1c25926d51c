// The lap analyzer's figures: two laps' traces over distance, the time delta between them, and the
// braking table that pairs their braking zones.
import { BIN, brakeZones, lapSeries, type PageLap, type Zone } from "./laps";

export interface Traces {
  x: number[]; // distance, m
  speed: [(number | null)[], (number | null)[]];
  throttle: [(number | null)[], (number | null)[]];
  brake: [(number | null)[], (number | null)[]];
  gear: [(number | null)[], (number | null)[]];
  delta: (number | null)[]; // A's lap clock minus B's at the same distance, s
}

/** Both laps bin by bin over the longer of the two; a lap without a row there has null. */
export function traces(A: PageLap, B: PageLap): Traces {
  const sA = lapSeries(A);
  const sB = lapSeries(B);
  const n = Math.max(sA.length, sB.length);
  const out: Traces = { x: [], speed: [[], []], throttle: [[], []], brake: [[], []], gear: [[], []], delta: [] };
  for (let i = 0; i < n; i++) {
    out.x.push(i * BIN);
    const a = sA[i];
    const b = sB[i];
    out.speed[0].push(a ? a[0] : null);
    out.speed[1].push(b ? b[0] : null);
    out.throttle[0].push(a ? a[2] : null);
    out.throttle[1].push(b ? b[2] : null);
    out.brake[0].push(a ? a[3] : null);
    out.brake[1].push(b ? b[3] : null);
    out.gear[0].push(a ? a[4] : null);
    out.gear[1].push(b ? b[4] : null);
    out.delta.push(a && b ? a[1] - b[1] : null);
  }
  return out;
}

export interface BrakeRow {
  a: Zone | null;
  b: Zone | null;
  diff: number | null; // A's braking start − B's, m (positive: A brakes later)
}

/**
 * The braking table: every zone of both laps (scan of at most 80 bins, no minimum speed drop), zones
 * that start less than 80 m apart paired, in order of distance.
 */
export function brakeTable(A: PageLap, B: PageLap): BrakeRow[] {
  const zA = brakeZones(lapSeries(A), 80, -1);
  const zB = brakeZones(lapSeries(B), 80, -1);
  const rows: BrakeRow[] = [];
  const used = new Set<number>();
  for (const a of zA) {
    let best = -1;
    let bd = Infinity;
    zB.forEach((b, k) => {
      const d = Math.abs(a.i - b.i) * BIN;
      if (!used.has(k) && d < 80 && d < bd) {
        bd = d;
        best = k;
      }
    });
    if (best >= 0) {
      used.add(best);
      rows.push({ a, b: zB[best], diff: (a.i - zB[best].i) * BIN });
    } else rows.push({ a, b: null, diff: null });
  }
  zB.forEach((b, k) => {
    if (!used.has(k)) rows.push({ a: null, b, diff: null });
  });
  return rows.sort((x, y) => (x.a ?? x.b)!.i - (y.a ?? y.b)!.i);
}

/** The difference of two braking starts as the table shows it: "≈ 0 m" below 3 m. */
export function diffText(diff: number | null, dist: (m: number) => number, unit: string): string {
  if (diff == null) return "—";
  if (Math.abs(diff) < 3) return "≈ 0 " + unit;
  const v = Math.round(dist(Math.abs(diff)));
  return (diff > 0 ? "+" : "−") + v + " " + unit;
}

// The delta bar: time gained or lost against a reference lap, with a trend arrow.

export type DeltaSrc = "best" | "session" | "optimal" | "sessopt" | "own";

const VARS: Record<Exclude<DeltaSrc, "own">, string> = {
  best: "LapDeltaToBestLap",
  session: "LapDeltaToSessionBestLap",
  optimal: "LapDeltaToOptimalLap",
  sessopt: "LapDeltaToSessionOptimalLap",
};

export function deltaVars(src: DeltaSrc): string[] {
  if (src === "own") return ["LapCurrentLapTime", "LapDist"];
  return [VARS[src], VARS[src] + "_OK"];
}

/**
 * The delta of a source: the simulation's value while its `_OK` companion is not false, or for "own" the
 * current lap clock minus the clock of the page's best lap at the same distance, from 20 m into the lap.
 */
export function deltaOf(
  src: DeltaSrc,
  T: Record<string, unknown>,
  ownAt?: (d: number) => number | null,
): number | null {
  if (src === "own") {
    const d = T.LapDist;
    const c = T.LapCurrentLapTime;
    if (typeof d !== "number" || typeof c !== "number" || d < 20 || !ownAt) return null;
    const r = ownAt(d);
    return r == null ? null : c - r;
  }
  const name = VARS[src] ?? VARS.best;
  if (T[name + "_OK"] === false) return null;
  const v = T[name];
  return typeof v === "number" && Number.isFinite(v) ? v : null;
}

/** Bar fill: −1..1 of the range, negative (left) is good. */
export function deltaFill(v: number, range: number): number {
  const r = range > 0 ? range : 1;
  return Math.max(-1, Math.min(1, v / r));
}

/** Keeps recent values to tell the trend against the value 600 ms earlier. */
export class Trend {
  private buf: { t: number; v: number }[] = [];
  push(now: number, v: number | null): -1 | 0 | 1 {
    if (v == null) {
      this.buf.length = 0;
      return 0;
    }
    this.buf.push({ t: now, v });
    while (this.buf.length > 1 && this.buf[1].t <= now - 600) this.buf.shift();
    const old = this.buf[0];
    if (old.t > now - 600) return 0;
    const ch = v - old.v;
    if (Math.abs(ch) < 0.005) return 0;
    return ch > 0 ? 1 : -1;
  }
}

// Per-session trackers fed by every frame: pit stops per car and the starting grid.
import { toNum, type Sess } from "../app/session";

/** Counts entries onto pit road per car since the session number last changed. */
export class PitCounter {
  stops: number[] = [];
  private prev: boolean[] = [];
  private session = NaN;
  frame(session: number, onPit: unknown): void {
    if (session !== this.session) {
      this.session = session;
      this.stops = [];
      this.prev = [];
      if (Array.isArray(onPit)) this.prev = onPit.map((v) => v === true);
      return;
    }
    if (!Array.isArray(onPit)) return;
    for (let i = 0; i < onPit.length; i++) {
      const now = onPit[i] === true;
      if (now && this.prev[i] === false) this.stops[i] = (this.stops[i] ?? 0) + 1;
      this.prev[i] = now;
    }
  }
}

/** Starting grid: qualifying results of the session text, else the positions when racing first began. */
export class Grid {
  private fromRace = new Map<number, number>();
  private session = NaN;
  private recorded = false;
  frame(session: number, state: number, pos: unknown): void {
    if (session !== this.session) {
      this.session = session;
      this.recorded = false;
      this.fromRace.clear();
    }
    if (!this.recorded && state === 4 && Array.isArray(pos)) {
      pos.forEach((p, i) => {
        if (typeof p === "number" && p > 0) this.fromRace.set(i, p);
      });
      this.recorded = true;
    }
  }
  private qualS: Sess | null = null;
  private qual = new Map<number, number>();
  gridOf(S: Sess, idx: number): number | null {
    if (S !== this.qualS) {
      this.qualS = S;
      this.qual.clear();
      const rs = S?.QualifyResultsInfo?.Results;
      if (Array.isArray(rs))
        for (const r of rs) {
          const i = toNum(r?.CarIdx, -1);
          if (i >= 0 && r.Position != null && !this.qual.has(i)) this.qual.set(i, toNum(r.Position, 0) + 1);
        }
    }
    return this.qual.get(idx) ?? this.fromRace.get(idx) ?? null;
  }
}

/** Places gained: grid − position; "=" when 0. */
export function placesText(grid: number | null, pos: number): string {
  if (grid == null || !(pos > 0)) return "";
  const g = grid - pos;
  if (g === 0) return "=";
  return g > 0 ? "+" + g : "−" + Math.abs(g);
}

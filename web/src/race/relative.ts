// The relative table: cars around the player by estimated time on track.

export interface RelInput {
  idxs: number[]; // field car indices
  player: number;
  estTime: ArrayLike<number | null>; // CarIdxEstTime
  pct: ArrayLike<number | null>; // CarIdxLapDistPct
  lap: ArrayLike<number | null>; // CarIdxLap
  lapTime: number; // estimated lap time L
  ahead: number;
  behind: number;
}

export interface RelRow {
  idx: number;
  gap: number; // seconds, positive = ahead
  lapDiff: number; // total distance difference in laps
  mark: "ahead" | "behind" | ""; // a lap ahead or behind
  player: boolean;
}

const n0 = (v: number | null | undefined) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

/** Wraps a time gap into −L/2..L/2. */
export function wrapGap(g: number, L: number): number {
  if (!(L > 0)) return g;
  while (g > L / 2) g -= L;
  while (g < -L / 2) g += L;
  return g;
}

export function relative(inp: RelInput): RelRow[] {
  const me = inp.player;
  const myPct = inp.pct[me];
  if (typeof myPct !== "number" || myPct < 0) return [];
  const myTotal = n0(inp.lap[me]) + myPct;
  const myEst = n0(inp.estTime[me]);
  const rows: RelRow[] = [];
  for (const idx of inp.idxs) {
    if (idx === me) continue;
    const p = inp.pct[idx];
    if (typeof p !== "number" || p < 0) continue;
    const g = wrapGap(n0(inp.estTime[idx]) - myEst, inp.lapTime);
    const lapDiff = n0(inp.lap[idx]) + p - myTotal;
    rows.push({ idx, gap: g, lapDiff, mark: lapDiff > 0.5 ? "ahead" : lapDiff < -0.5 ? "behind" : "", player: false });
  }
  const ahead = rows.filter((r) => r.gap > 0).sort((a, b) => a.gap - b.gap).slice(0, Math.max(0, inp.ahead));
  const behind = rows.filter((r) => r.gap <= 0).sort((a, b) => b.gap - a.gap).slice(0, Math.max(0, inp.behind));
  ahead.reverse(); // nearest last, just above the player
  return [...ahead, { idx: me, gap: 0, lapDiff: 0, mark: "", player: true }, ...behind];
}

/** The gap column: "−" and |g| for cars ahead, "+" and |g| behind, "—" for the player. */
export function gapText(r: RelRow): string {
  if (r.player) return "—";
  return (r.gap > 0 ? "−" : "+") + Math.abs(r.gap).toFixed(1);
}

// The radar: cars near the player along the track and cars alongside.

export const CAR_LEN = 4.6;
export const CAR_W = 1.9;

export interface RadarInput {
  idxs: number[];
  player: number;
  pct: ArrayLike<number | null>;
  surface: ArrayLike<number | null>;
  carLeftRight: number;
  trackLen: number;
  range: number;
}

export type Level = "bad" | "warn" | "ok";

export interface RadarCar {
  idx: number;
  d: number; // metres along the track, positive = ahead
  side: "L" | "R" | "C";
  level: Level;
}

export interface RadarModel {
  cars: RadarCar[];
  glowL: boolean;
  glowR: boolean;
  busy: boolean;
  label: { d: number; ahead: boolean } | null; // the nearest car in line
}

/** Lap-fraction difference brought into −0.5..0.5. */
export function wrapPct(x: number): number {
  x = x % 1;
  if (x > 0.5) x -= 1;
  if (x < -0.5) x += 1;
  return x;
}

function levelOf(d: number, alongside: boolean): Level {
  if (alongside || Math.abs(d) < 1.2 * CAR_LEN) return "bad";
  if (Math.abs(d) < 10) return "warn";
  return "ok";
}

export function radar(inp: RadarInput): RadarModel {
  const me = inp.player;
  const myPct = inp.pct[me];
  const clr = inp.carLeftRight | 0;
  const out: RadarModel = { cars: [], glowL: false, glowR: false, busy: clr >= 2, label: null };
  if (typeof myPct !== "number" || myPct < 0) return out;
  const near: { idx: number; d: number }[] = [];
  for (const idx of inp.idxs) {
    if (idx === me) continue;
    const p = inp.pct[idx];
    if (typeof p !== "number" || p < 0 || inp.surface[idx] !== 3) continue;
    const d = wrapPct(p - myPct) * inp.trackLen;
    if (Math.abs(d) < inp.range + 6) near.push({ idx, d });
  }
  near.sort((a, b) => Math.abs(a.d) - Math.abs(b.d));
  // Sides from the simulation's left/right indicator: 2 left, 3 right, 4 both, 5 two left, 6 two right.
  let sides: ("L" | "R")[] = [];
  if (clr === 2) sides = ["L"];
  else if (clr === 3) sides = ["R"];
  else if (clr === 4) sides = ["L", "R"];
  else if (clr === 5) sides = ["L", "L"];
  else if (clr === 6) sides = ["R", "R"];
  out.glowL = sides.includes("L");
  out.glowR = sides.includes("R");
  const beside = near.filter((c) => Math.abs(c.d) < 5.5).slice(0, sides.length);
  const used = new Set<number>();
  beside.forEach((c, i) => {
    used.add(c.idx);
    out.cars.push({ idx: c.idx, d: c.d, side: sides[i], level: "bad" });
  });
  for (const c of near) {
    if (used.has(c.idx)) continue;
    out.cars.push({ idx: c.idx, d: c.d, side: "C", level: levelOf(c.d, false) });
    if (Math.abs(c.d) < inp.range) out.busy = true;
  }
  const inLine = out.cars.filter((c) => c.side === "C");
  if (inLine.length) out.label = { d: Math.abs(inLine[0].d), ahead: inLine[0].d > 0 };
  return out;
}

/** Hides the radar 1.5 s after it became clear; never while layout editing is on. */
export class RadarHider {
  visible = true;
  private clearSince: number | null = null;
  update(now: number, busy: boolean, autohide: boolean, editing: boolean): boolean {
    if (!autohide || editing || busy) {
      this.clearSince = null;
      this.visible = true;
    } else {
      if (this.clearSince == null) this.clearSince = now;
      if (now - this.clearSince >= 1500) this.visible = false;
    }
    return this.visible;
  }
}

// Live rating estimates and strength of field.

export const B = 1600 / Math.LN2;

/** Chance that a driver rated a finishes ahead of one rated b. */
export function chance(a: number, b: number): number {
  const ea = Math.exp(-a / B);
  const eb = Math.exp(-b / B);
  return ((1 - ea) * eb) / ((1 - eb) * ea + (1 - ea) * eb);
}

export interface RatedEntry {
  idx: number;
  classId: number;
  ir: number;
}

/**
 * Estimated rating change of every rated driver from the live order. `pos(idx)` and `cpos(idx)` give the
 * overall and class positions (0 = unknown, ranked last). Classes with fewer than two rated drivers get nothing.
 */
export function ratingChanges(
  drivers: RatedEntry[],
  pos: (idx: number) => number,
  cpos: (idx: number) => number,
  multiClass: boolean,
): Map<number, number> {
  const out = new Map<number, number>();
  const byClass = new Map<number, RatedEntry[]>();
  for (const d of drivers) {
    if (!(d.ir > 0)) continue;
    const l = byClass.get(d.classId);
    if (l) l.push(d);
    else byClass.set(d.classId, [d]);
  }
  const rankKey = (idx: number) => {
    let p = multiClass ? cpos(idx) : pos(idx) || cpos(idx);
    if (!(p > 0)) p = 999;
    return p;
  };
  for (const list of byClass.values()) {
    const n = list.length;
    if (n < 2) continue;
    const ranked = list.map((d, i) => ({ d, i, k: rankKey(d.idx) })).sort((a, b) => a.k - b.k || a.i - b.i);
    ranked.forEach((r, i) => {
      const p = i + 1;
      let e = -0.5;
      for (const o of list) e += chance(r.d.ir, o.ir);
      const change = ((n - p - e - (n / 2 - p) / 100) * 200) / n;
      out.set(r.d.idx, Math.round(change));
    });
  }
  return out;
}

/** Strength of field over the given ratings (those above 0); null when there is none. */
export function strengthOfField(ratings: number[]): number | null {
  const rs = ratings.filter((r) => r > 0);
  if (rs.length === 0) return null;
  let sum = 0;
  for (const r of rs) sum += Math.exp(-r / B);
  return Math.round(B * Math.log(rs.length / sum));
}

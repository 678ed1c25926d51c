// The standings: the field in race order with gaps and intervals.

export interface StdInput {
  idxs: number[];
  classOf: (idx: number) => number;
  player: number;
  pos: ArrayLike<number | null>;
  cpos: ArrayLike<number | null>;
  f2: ArrayLike<number | null>;
  myClass: boolean;
  multiClass: boolean;
}

export interface StdRow {
  idx: number;
  gap: string;
  int: string;
}

const n0 = (v: number | null | undefined) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

export function standings(inp: StdInput): StdRow[] {
  let idxs = inp.idxs.slice();
  const byClass = inp.myClass && inp.multiClass;
  if (byClass) {
    const c = inp.classOf(inp.player);
    idxs = idxs.filter((i) => inp.classOf(i) === c);
  }
  const key = (i: number) => {
    const p = n0(byClass ? inp.cpos[i] : inp.pos[i]);
    return p > 0 ? p : 9999;
  };
  idxs.sort((a, b) => key(a) - key(b) || a - b);
  return idxs.map((idx, k) => {
    const f = inp.f2[idx];
    let gap = "";
    if (k === 0) gap = "Leader";
    else if (typeof f === "number" && f > 0) gap = "+" + f.toFixed(1);
    let int = "";
    if (k > 0) {
      const above = inp.f2[idxs[k - 1]];
      const aboveKnown = typeof above === "number" && (k - 1 === 0 || above > 0);
      if (aboveKnown && typeof f === "number" && f > 0) int = "+" + (f - (above as number)).toFixed(1);
    }
    return { idx, gap, int };
  });
}

/**
 * Rows the widget shows: the first `top` and those within `around` of the player; null marks a skipped run.
 */
export function visibleRows<T extends { idx: number }>(rows: T[], player: number, top: number, around: number): (T | null)[] {
  const me = rows.findIndex((r) => r.idx === player);
  const out: (T | null)[] = [];
  let skipped = false;
  rows.forEach((r, i) => {
    const show = i < top || (me >= 0 && Math.abs(i - me) <= around);
    if (show) {
      if (skipped) out.push(null);
      skipped = false;
      out.push(r);
    } else skipped = true;
  });
  if (skipped && out.length > 0) out.push(null);
  return out;
}

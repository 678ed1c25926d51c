// Tables that fit their box: columns give way by importance when the width is short (licence and
// rating first, never the gap, the name or the position), and rows give way when the height is short.
import { visibleRows } from "./standings";

/** Width a column needs, in CSS pixels with the cell padding (13 px text). */
export const COL_WIDTH: Record<string, number> = {
  pos: 30, cpos: 32, num: 44, name: 110, car: 96, lic: 52, ir: 46, irc: 46, laps: 34, last: 72, best: 72, gap: 58, int: 52, pit: 34, pgain: 42, tyre: 34, inc: 38,
};

/** The order in which columns are left out when the table is too wide. */
export const GIVE_WAY = ["lic", "ir", "irc", "car", "tyre", "inc", "pit", "pgain", "int", "cpos", "laps", "best", "last", "num"];

/** The columns of `cols` that fit `width`, in their order; the gap, the name and the position always stay. */
export function fitColumns(cols: string[], width: number): string[] {
  if (!(width > 0)) return cols;
  const need = (cs: string[]) => cs.reduce((a, c) => a + (COL_WIDTH[c] ?? 50), 0);
  let out = cols.slice();
  for (const drop of GIVE_WAY) {
    if (need(out) <= width) break;
    out = out.filter((c) => c !== drop);
  }
  return out;
}

/** The standings rows for a box of `maxRows` rows: fewer leaders first, then fewer cars around. */
export function fitRows<T extends { idx: number }>(rows: T[], player: number, top: number, around: number, maxRows: number): (T | null)[] {
  let tp = top;
  let ar = around;
  let out = visibleRows(rows, player, tp, ar);
  while (out.length > maxRows && (tp > 1 || ar > 0)) {
    if (tp > 1) tp--;
    else ar--;
    out = visibleRows(rows, player, tp, ar);
  }
  return out;
}

/** The relative rows for a box of `maxRows` rows: the farthest car behind, then ahead, gives way in turn; the player stays. */
export function fitAround<T extends { player: boolean }>(rows: T[], maxRows: number): T[] {
  const me = rows.findIndex((r) => r.player);
  if (me < 0) return rows.slice(0, Math.max(1, maxRows));
  let lo = 0;
  let hi = rows.length;
  while (hi - lo > Math.max(1, maxRows)) {
    if (hi - 1 - me >= me - lo && hi - 1 > me) hi--;
    else lo++;
  }
  return rows.slice(lo, hi);
}

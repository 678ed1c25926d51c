// The screen editor's arithmetic: screens and overlay windows drawn to scale, and what a drag does to a
// window's rectangle. Rectangles are [left, top, width, height] in screen pixels, as the server gives them.

export type Rect = [number, number, number, number];

export interface ScreenInfo {
  virtual: Rect;
  screens: Rect[];
  available: boolean;
}

/** The smallest window the move route accepts. */
export const MIN_W = 80;
export const MIN_H = 40;

function isRect(v: unknown): v is Rect {
  return Array.isArray(v) && v.length === 4 && v.every((n) => typeof n === "number" && Number.isFinite(n));
}

/** Reads /api/overlay/screen; a missing or odd answer gives one 1920 by 1080 screen, marked unavailable. */
export function parseScreens(j: unknown): ScreenInfo {
  const o = (j && typeof j === "object" ? j : {}) as Record<string, unknown>;
  const virtual = isRect(o.virtual) && o.virtual[2] > 0 && o.virtual[3] > 0 ? o.virtual : null;
  const screens = Array.isArray(o.screens) ? o.screens.filter(isRect).filter((r) => r[2] > 0 && r[3] > 0) : [];
  if (!virtual) return { virtual: [0, 0, 1920, 1080], screens: [[0, 0, 1920, 1080]], available: false };
  return { virtual, screens: screens.length ? screens : [virtual], available: o.available !== false };
}

/** The factor that fits the whole desktop into `maxW` by `maxH` picture pixels. */
export function fitScale(virtual: Rect, maxW: number, maxH: number): number {
  if (virtual[2] <= 0 || virtual[3] <= 0) return 1;
  return Math.max(0.01, Math.min(maxW / virtual[2], maxH / virtual[3]));
}

/**
 * The window's rectangle after a drag of `dx`, `dy` picture pixels at scale `k`: "move" shifts it (at
 * least 40 pixels of it stay on the desktop), "size" changes its width and height (not below the
 * smallest size). Whole pixels.
 */
export function dragRect(start: Rect, dx: number, dy: number, k: number, mode: "move" | "size", virtual: Rect): Rect {
  const [x, y, w, h] = start;
  if (mode === "size") {
    return [x, y, Math.max(MIN_W, Math.round(w + dx / k)), Math.max(MIN_H, Math.round(h + dy / k))];
  }
  const keep = 40;
  const [vx, vy, vw, vh] = virtual;
  const nx = Math.min(Math.max(Math.round(x + dx / k), vx - w + keep), vx + vw - keep);
  const ny = Math.min(Math.max(Math.round(y + dy / k), vy), vy + vh - keep);
  return [nx, ny, w, h];
}

/** The move route's address for a rectangle. */
export function moveURL(widget: string, r: Rect): string {
  return (
    `/api/overlay/move?w=${encodeURIComponent(widget)}` +
    `&x=${Math.round(r[0])}&y=${Math.round(r[1])}&width=${Math.max(MIN_W, Math.round(r[2]))}&height=${Math.max(MIN_H, Math.round(r[3]))}`
  );
}

export interface EditorItem {
  widget: string;
  rect: Rect;
  open: boolean;
}

/** The windows the editor shows: open ones where they are, and the saved places of the others. */
export function editorItems(rects: Record<string, unknown>, positions: Record<string, unknown> | undefined): EditorItem[] {
  const out: EditorItem[] = [];
  for (const [w, r] of Object.entries(rects ?? {})) if (isRect(r)) out.push({ widget: w, rect: r, open: true });
  for (const [w, r] of Object.entries(positions ?? {}))
    if (isRect(r) && !out.some((i) => i.widget === w)) out.push({ widget: w, rect: r, open: false });
  return out.sort((a, b) => (a.widget < b.widget ? -1 : a.widget > b.widget ? 1 : 0));
}

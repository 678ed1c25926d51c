// The overlays view's logic, apart from its drawing: the program's list of overlay windows, the screen
// editor's arithmetic (screens and windows drawn to scale, what a drag does to a window's rectangle, the
// gesture from pointer down to the move it asks for), and what an action tells the user. Rectangles are
// [left, top, width, height] in screen pixels, as the server gives them.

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

/** What /api/overlay/list says: the open windows, their rectangles, and whether windows can show. */
export interface ListAnswer {
  open: string[];
  rects: Record<string, unknown>;
  supported: boolean;
}

/** Reads /api/overlay/list; anything odd in it is left out. */
export function parseList(j: unknown): ListAnswer {
  const o = (j && typeof j === "object" ? j : {}) as Record<string, unknown>;
  return {
    open: Array.isArray(o.open) ? o.open.filter((v): v is string => typeof v === "string") : [],
    rects: o.rects && typeof o.rects === "object" && !Array.isArray(o.rects) ? (o.rects as Record<string, unknown>) : {},
    supported: o.supported === true,
  };
}

/** Where a screen rectangle sits in the picture of scale `k` (at least 6 pixels each way, to be seen). */
export function pictureBox(r: Rect, virtual: Rect, k: number): { left: number; top: number; width: number; height: number } {
  return {
    left: (r[0] - virtual[0]) * k,
    top: (r[1] - virtual[1]) * k,
    width: Math.max(6, r[2] * k),
    height: Math.max(6, r[3] * k),
  };
}

export type DragMode = "move" | "size";

/**
 * One drag in the editor's picture: pointer down on a window (to move it) or on its grip (to size it),
 * moves that give the rectangle to draw meanwhile, and a pointer up that gives the rectangle to ask the
 * program for, or null when the drag ended where it started.
 */
export class EditorDrag {
  private d: { widget: string; start: Rect; x: number; y: number; mode: DragMode } | null = null;

  constructor(private view: () => { k: number; virtual: Rect }) {}

  get active(): boolean {
    return this.d != null;
  }

  down(item: EditorItem, mode: DragMode, x: number, y: number): { widget: string; rect: Rect } {
    this.d = { widget: item.widget, start: item.rect, x, y, mode };
    return { widget: item.widget, rect: item.rect };
  }

  /** The rectangle to draw while dragging; null without a drag. */
  move(x: number, y: number): { widget: string; rect: Rect } | null {
    const d = this.d;
    if (!d) return null;
    const { k, virtual } = this.view();
    return { widget: d.widget, rect: dragRect(d.start, x - d.x, y - d.y, k, d.mode, virtual) };
  }

  /** Ends the drag: the window and its new rectangle, or null when nothing changed. */
  up(x: number, y: number): { widget: string; rect: Rect } | null {
    const got = this.move(x, y);
    const start = this.d?.start;
    this.d = null;
    if (!got || !start || got.rect.every((n, i) => n === start[i])) return null;
    return got;
  }
}

/**
 * What an action of the windows card tells beside its row: the program's refusal, or, for an open that
 * went through on a PC whose windows cannot show, that it will not be seen; null when there is nothing
 * to say.
 */
export function actionNote(url: string, error: string, supported: boolean): { kind: "refused"; error: string } | { kind: "noScreen" } | null {
  if (error) return { kind: "refused", error };
  if (url.includes("/open") && !supported) return { kind: "noScreen" };
  return null;
}

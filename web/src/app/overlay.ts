// Overlay mode: which widgets an overlay address asks for and how the page behaves inside a window.

export interface OverlayAddress {
  widgets: string[];
  preview: boolean;
  clear: boolean; // bg=transparent
  win: boolean;
  scale: number;
  fl: boolean;
}

const NAME = /^[a-z]{2,12}$/;

function splitNames(s: string, sep: string): string[] {
  const out: string[] = [];
  for (const part of s.split(sep)) {
    const n = part.trim().toLowerCase();
    if (NAME.test(n) && !out.includes(n)) out.push(n);
  }
  return out;
}

/** Reads an overlay address: `?overlay=relative,radar` or `#overlay-map-radar`. Null when the page is no overlay. */
export function parseOverlay(search: string, hash: string): OverlayAddress | null {
  const q = new URLSearchParams(search);
  let widgets: string[] = [];
  const ov = q.get("overlay");
  if (ov != null) widgets = splitNames(ov, ",");
  else {
    const h = hash.replace(/^#/, "");
    if (h.startsWith("overlay-")) widgets = splitNames(decodeURIComponent(h.slice(8)), "-");
  }
  if (widgets.length === 0) return null;
  const sc = Number(q.get("scale"));
  return {
    widgets,
    preview: q.get("preview") === "1",
    clear: q.get("bg") === "transparent",
    win: q.get("win") === "1",
    scale: Number.isFinite(sc) && sc >= 0.25 && sc <= 4 ? sc : 1,
    fl: q.get("fl") === "1",
  };
}

export function overlayTitle(ov: OverlayAddress): string {
  return "Vantor overlay · " + ov.widgets.join("+");
}

/** Height of the track map's canvas inside an overlay window. */
export function overlayMapHeight(innerHeight: number, scale: number): number {
  return Math.max(200, Math.floor(innerHeight / scale) - 70);
}

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** Window rectangle in device pixels (CSS pixels times the device pixel ratio, rounded). */
export function deviceRect(screenX: number, screenY: number, outerW: number, outerH: number, dpr: number): Rect {
  return {
    x: Math.round(screenX * dpr),
    y: Math.round(screenY * dpr),
    width: Math.round(outerW * dpr),
    height: Math.round(outerH * dpr),
  };
}

type Post = (url: string) => Promise<unknown>;

/**
 * Sends window rectangles one request at a time; while one is in flight only the newest pending
 * rectangle is kept and sent when the previous answers.
 */
export class MovePoster {
  private busy = false;
  private pending: Rect | null = null;
  private last = "";
  constructor(private widget: string, private post: Post) {}

  send(r: Rect): void {
    const key = `${r.x},${r.y},${r.width},${r.height}`;
    if (key === this.last && !this.busy) return;
    this.pending = r;
    this.pump();
  }

  private pump(): void {
    if (this.busy || !this.pending) return;
    const r = this.pending;
    this.pending = null;
    this.busy = true;
    this.last = `${r.x},${r.y},${r.width},${r.height}`;
    const url =
      `/api/overlay/move?w=${encodeURIComponent(this.widget)}` +
      `&x=${r.x}&y=${r.y}&width=${r.width}&height=${r.height}`;
    this.post(url)
      .catch(() => {})
      .finally(() => {
        this.busy = false;
        if (this.pending && `${this.pending.x},${this.pending.y},${this.pending.width},${this.pending.height}` === this.last)
          this.pending = null;
        this.pump();
      });
  }
}

export function visibleURL(widget: string, on: boolean): string {
  return `/api/overlay/visible?w=${encodeURIComponent(widget)}&on=${on ? 1 : 0}`;
}

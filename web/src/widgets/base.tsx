// Shared pieces of the live widgets: frame subscriptions, canvases and small display helpers.
import type { ComponentChildren, FunctionComponent, RefObject } from "preact";
import { useEffect, useLayoutEffect, useReducer, useRef } from "preact/hooks";
import { app, events } from "../app/state";
import type { Emitter } from "../app/emitter";

export interface WidgetDef {
  id: string;
  cfg?: string; // key of its settings in `ui`
  vars: string[] | ((ui: (k: string) => Record<string, unknown>) => string[]);
  Comp: FunctionComponent<{ id: string }>;
  hidden?: boolean; // hidden by default
  gated?: boolean; // switched off in this build
}

/** Re-renders the component on every drawn frame. */
export function useFrame(): number {
  const [, tick] = useReducer((n: number) => n + 1, 0);
  useEffect(() => events.frame.on(() => tick(1)), []);
  return app.frameNo;
}

/** Re-renders on the given page events. */
export function useEvents(...es: Emitter<void>[]): void {
  const [, tick] = useReducer((n: number) => n + 1, 0);
  useEffect(() => {
    const offs = es.map((e) => e.on(() => tick(1)));
    return () => offs.forEach((f) => f());
  }, []);
}

/** What a hot element shows: its text (into its first text node), its whole class and style, each when given. */
export interface Hot {
  text?: string;
  cls?: string;
  css?: string; // its whole inline style (an element given no style by Preact)
  tf?: string; // its transform alone, written after `css`
}

const cssShown = new WeakMap<HTMLElement, string>();

/** Writes `h` into the element where it shows something else. */
function writeHot(el: HTMLElement, h: Hot): void {
  if (h.cls !== undefined && el.className !== h.cls) el.className = h.cls;
  if (h.css !== undefined && cssShown.get(el) !== h.css) {
    el.style.cssText = h.css;
    cssShown.set(el, h.css);
  }
  if (h.tf !== undefined && el.style.transform !== h.tf) el.style.transform = h.tf;
  if (h.text === undefined) return;
  const n = el.firstChild;
  if (n && n.nodeType === 3) {
    if ((n as Text).data !== h.text) (n as Text).data = h.text;
  } else if (!n) el.textContent = h.text;
}

/**
 * A figure of a `Stat` written by `useHot`: its value is the first text of the value box (marked
 * `data-h`), and with `hotCls` the box of the whole figure is marked before it, for its class.
 */
export function HotStat(props: { label: string; unit?: string; cls?: string; hotCls?: boolean }) {
  return (
    <div class={"stat " + (props.cls ?? "")} data-h={props.hotCls ? "" : undefined}>
      <span class="sl">{props.label}</span>
      <span class="sv" data-h="">
        {""}
        {props.unit ? <small> {props.unit}</small> : null}
      </span>
    </div>
  );
}

/**
 * A widget whose structure is rendered by Preact but whose changing figures are written straight into
 * the page. `compute` gives the widget's model for this frame, `keyOf` what of it is structure (rows,
 * their order, columns, settings), `hotOf` the figures, in the order of the elements marked `data-h`
 * under the returned root, the root first when it is marked (their text and class are written again after each render). A frame whose structure is as
 * rendered writes only the figures that changed; another structure renders the widget again.
 */
export function useHot<M>(compute: () => M, keyOf: (m: M) => string, hotOf: (m: M) => Hot[]): [M, RefObject<HTMLDivElement>] {
  const [, tick] = useReducer((n: number) => n + 1, 0);
  const root = useRef<HTMLDivElement>(null);
  const fns = useRef({ compute, keyOf, hotOf });
  fns.current = { compute, keyOf, hotOf };
  const st = useRef({ key: "", els: [] as HTMLElement[] });
  const m = compute();
  const key = keyOf(m);
  const write = (hs: Hot[]) => {
    const els = st.current.els;
    const n = Math.min(els.length, hs.length);
    for (let i = 0; i < n; i++) writeHot(els[i], hs[i]);
  };
  useLayoutEffect(() => {
    st.current.key = key;
    const el = root.current;
    st.current.els = el ? Array.from(el.querySelectorAll<HTMLElement>("[data-h]")) : [];
    if (el?.hasAttribute("data-h")) st.current.els.unshift(el);
    write(hotOf(m));
  });
  useEffect(
    () =>
      events.frame.on(() => {
        const f = fns.current;
        const mm = f.compute();
        if (f.keyOf(mm) !== st.current.key) tick(1);
        else write(f.hotOf(mm));
      }),
    [],
  );
  return [m, root];
}

export type Draw = (ctx: CanvasRenderingContext2D, w: number, h: number) => void;

let prefsGen = 0;
events.prefs.on(() => prefsGen++);

/** Folds a number into a running hash (FNV-1a style); `x` is rounded to an integer first. */
export function mix(h: number, x: number): number {
  return Math.imul(h ^ (Math.round(x) | 0), 16777619) >>> 0;
}

/** A hash of the numbers of `a` (scaled by `k` before rounding); what is not a number counts as -1. */
export function mixAll(h: number, a: readonly unknown[], k = 1): number {
  for (let i = 0; i < a.length; i++) {
    const v = a[i];
    h = mix(h, typeof v === "number" ? v * k : typeof v === "boolean" ? (v ? 1 : 0) : -1);
  }
  return h;
}

/** What a live canvas paints from: a hash of its inputs at the canvas's size (see `LiveCanvas`). */
export type Inputs = (w: number, h: number) => number;

/**
 * A canvas drawn on frames (and on resize) without re-rendering the component. The static part (`bg`)
 * is drawn once into an offscreen canvas and copied each frame until `bgKey` (or the size or theme)
 * changes. With `inputs` the canvas is painted only when that hash of what it shows changes: a frame
 * that moves nothing it draws costs nothing. Its size comes from a ResizeObserver, so that painting
 * never reads layout right after the frame's renders wrote to the page.
 */
export function LiveCanvas(props: {
  draw: Draw;
  height: number;
  class?: string;
  label?: string;
  bg?: Draw;
  bgKey?: () => string | number;
  inputs?: Inputs;
}) {
  const ref = useRef<HTMLCanvasElement>(null);
  const drawRef = useRef(props);
  drawRef.current = props;
  const size = useRef({ w: 0, h: 0, dpr: 1 });
  const cache = useRef<{ key: string; c: HTMLCanvasElement | null }>({ key: "", c: null });
  useLayoutEffect(() => {
    const c = ref.current!;
    // The box's size as laid out, read when it changes (and once at the start), never per frame.
    let boxW = c.clientWidth;
    let boxH = c.clientHeight;
    // What the canvas shows now: its inputs' hash, size, settings generation and background key (a NaN hash paints anew).
    const shown = { stamp: NaN, w: 0, h: 0, dpr: 0, gen: -1, bg: "" };
    const paint = () => {
      const s = size.current;
      const w = boxW;
      const h = boxH;
      const dpr = window.devicePixelRatio || 1;
      // A hidden canvas has no size: nothing to paint (a radius from its size would be negative).
      if (w <= 0 || h <= 0) return;
      const p = drawRef.current;
      const stamp = p.inputs ? p.inputs(w, h) : NaN;
      const bgk = p.bg && p.bgKey ? String(p.bgKey()) : "";
      if (shown.stamp === stamp && shown.w === w && shown.h === h && shown.dpr === dpr && shown.gen === prefsGen && shown.bg === bgk) return;
      const ctx = c.getContext("2d");
      if (!ctx) return;
      if (w !== s.w || h !== s.h || dpr !== s.dpr) {
        s.w = w;
        s.h = h;
        s.dpr = dpr;
        c.width = Math.max(1, Math.round(w * dpr));
        c.height = Math.max(1, Math.round(h * dpr));
      }
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      ctx.clearRect(0, 0, c.width, c.height);
      if (p.bg) {
        const key = `${c.width}x${c.height}:${prefsGen}:${bgk}`;
        const cc = cache.current;
        if (cc.key !== key || !cc.c) {
          cc.c = cc.c ?? document.createElement("canvas");
          cc.c.width = c.width;
          cc.c.height = c.height;
          const bctx = cc.c.getContext("2d")!;
          bctx.setTransform(dpr, 0, 0, dpr, 0, 0);
          bctx.clearRect(0, 0, w, h);
          p.bg(bctx, w, h);
          cc.key = key;
        }
        ctx.drawImage(cc.c, 0, 0);
      }
      ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
      p.draw(ctx, w, h);
      // Without inputs (NaN never equals itself) every frame paints.
      shown.stamp = stamp;
      shown.w = w;
      shown.h = h;
      shown.dpr = dpr;
      shown.gen = prefsGen;
      shown.bg = bgk;
    };
    const resized = () => {
      boxW = c.clientWidth;
      boxH = c.clientHeight;
      paint();
    };
    // Changed settings or a new session (drivers, classes, colours) change what the same inputs draw.
    const anew = () => {
      shown.stamp = NaN;
      paint();
    };
    const off = events.frame.on(paint);
    const offP = events.prefs.on(resized);
    const offC = events.config.on(anew);
    const offS = events.session.on(anew);
    const ro = typeof ResizeObserver !== "undefined" ? new ResizeObserver(resized) : null;
    ro?.observe(c);
    paint();
    return () => {
      off();
      offP();
      offC();
      offS();
      ro?.disconnect();
    };
  }, []);
  return (
    <canvas
      ref={ref}
      class={"lc " + (props.class ?? "")}
      style={{ height: props.height + "px" }}
      role="img"
      aria-label={props.label}
    />
  );
}

/** Theme colours read from the style sheet (cached until the theme changes). */
let colorCache: Record<string, string> | null = null;
events.prefs.on(() => (colorCache = null));
export function col(name: string): string {
  if (!colorCache) colorCache = {};
  let v = colorCache[name];
  if (v === undefined) {
    v = getComputedStyle(document.documentElement).getPropertyValue("--" + name).trim() || "#888";
    colorCache[name] = v;
  }
  return v;
}

export function Stat(props: { label: string; value: ComponentChildren; unit?: string; cls?: string }) {
  return (
    <div class={"stat " + (props.cls ?? "")}>
      <span class="sl">{props.label}</span>
      <span class="sv">
        {props.value}
        {props.unit ? <small> {props.unit}</small> : null}
      </span>
    </div>
  );
}

/** A filled bar; the fill is a scale, so that a moving value repaints the bar without a layout. */
export function Bar(props: { v: number; cls: string; label?: string; vertical?: boolean }) {
  const p = Math.max(0, Math.min(1, props.v)) * 100;
  return (
    <div class={"bar " + props.cls + (props.vertical ? " vert" : "")} title={props.label}>
      <i style={props.vertical ? { height: "100%", transformOrigin: "bottom", transform: `scaleY(${p / 100})` } : { transformOrigin: "left", transform: `scaleX(${p / 100})` }} />
    </div>
  );
}

/** Marks components that draw from their properties alone (`keepUnchanged` may keep them as they were). */
export function pure<C>(c: C): C {
  (c as { pure?: boolean }).pure = true;
  return c;
}
pure(Stat);
pure(Bar);

export const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : null);

// ---- keeping what did not change ----

type VN = { type: unknown; props: Record<string, unknown>; key: unknown; ref: unknown; constructor: unknown };
const isVNode = (v: unknown): v is VN => typeof v === "object" && v !== null && "props" in v && "type" in v && (v as VN).constructor === undefined;

function sameValue(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (isVNode(a)) return isVNode(b) && keepSame(a, b);
  if (Array.isArray(a)) return Array.isArray(b) && keepChildren(a, b);
  if (typeof a === "object" && a !== null && typeof b === "object" && b !== null) {
    // A style object: the same keys with the same values.
    const ka = Object.keys(a);
    if (ka.length !== Object.keys(b).length) return false;
    for (const k of ka) if ((a as Record<string, unknown>)[k] !== (b as Record<string, unknown>)[k]) return false;
    return true;
  }
  return false;
}

/** Compares two child lists; each child of `a` equal to the one of `b` at its place is replaced by it. */
function keepChildren(a: unknown[], b: unknown[]): boolean {
  let same = a.length === b.length;
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i++) {
    const x = a[i];
    const y = b[i];
    if (x === y) continue;
    if (isVNode(x) && isVNode(y) && keepSame(x, y)) a[i] = y;
    else if (Array.isArray(x) && Array.isArray(y) && keepChildren(x, y)) a[i] = y;
    else same = false;
  }
  return same;
}

/**
 * Whether the new element `a` shows exactly what the old `b` shows (type, key, ref, every property; a
 * handler only when it is the same function). Parts of `a` equal to those of `b` are replaced by them:
 * Preact skips an element it is given again, so an unchanged part costs no comparison with the page.
 */
function keepSame(a: VN, b: VN): boolean {
  if (a.type !== b.type || a.key !== b.key || a.ref !== b.ref) return false;
  // A component may read the page's state itself: kept only when it draws from its properties alone.
  if (typeof a.type === "function" && !(a.type as { pure?: boolean }).pure) return false;
  const pa = a.props;
  const pb = b.props;
  let same = true;
  let count = 0;
  for (const k in pa) {
    count++;
    if (k === "children") continue;
    if (!(k in pb) || !sameValue(pa[k], pb[k])) same = false;
  }
  for (const _ in pb) count--;
  if (count !== 0) same = false;
  const ca = pa.children;
  const cb = pb.children;
  if (ca !== cb) {
    if (isVNode(ca) && isVNode(cb)) {
      if (keepSame(ca, cb)) pa.children = cb;
      else same = false;
    } else if (Array.isArray(ca) && Array.isArray(cb)) {
      if (!keepChildren(ca, cb)) same = false;
    } else same = false;
  }
  return same;
}

/**
 * A widget drawn on every frame that hands Preact, from what it renders, the parts that did not change
 * since the last frame as they were: Preact compares with the page only the figures that moved, and a
 * frame that changes nothing the widget shows costs no comparison at all.
 */
export function keepUnchanged<P>(C: FunctionComponent<P>): FunctionComponent<P> {
  const K = (props: P) => {
    const last = useRef<unknown>(null); // before the widget's own hooks, which may end its render early
    const out = C(props as P & { children?: ComponentChildren }) as unknown;
    const prev = last.current;
    if (isVNode(out) && isVNode(prev) && keepSame(out, prev)) return prev as ReturnType<FunctionComponent>;
    last.current = out;
    return out as ReturnType<FunctionComponent>;
  };
  return K;
}

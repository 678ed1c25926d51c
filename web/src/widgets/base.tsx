// Shared pieces of the live widgets: frame subscriptions, canvases and small display helpers.
import type { ComponentChildren, FunctionComponent } from "preact";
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

export type Draw = (ctx: CanvasRenderingContext2D, w: number, h: number) => void;

let prefsGen = 0;
events.prefs.on(() => prefsGen++);

/**
 * A canvas drawn on every frame (and on resize) without re-rendering the component. The static part (`bg`)
 * is drawn once into an offscreen canvas and copied each frame until `bgKey` (or the size or theme) changes.
 */
export function LiveCanvas(props: {
  draw: Draw;
  height: number;
  class?: string;
  label?: string;
  bg?: Draw;
  bgKey?: () => string | number;
}) {
  const ref = useRef<HTMLCanvasElement>(null);
  const drawRef = useRef(props);
  drawRef.current = props;
  const size = useRef({ w: 0, h: 0, dpr: 1 });
  const cache = useRef<{ key: string; c: HTMLCanvasElement | null }>({ key: "", c: null });
  useLayoutEffect(() => {
    const c = ref.current!;
    const paint = () => {
      const ctx = c.getContext("2d");
      if (!ctx) return;
      const s = size.current;
      const w = c.clientWidth;
      const h = c.clientHeight;
      const dpr = window.devicePixelRatio || 1;
      // A hidden canvas has no size: nothing to paint (a radius from its size would be negative).
      if (w <= 0 || h <= 0) return;
      if (w !== s.w || h !== s.h || dpr !== s.dpr) {
        s.w = w;
        s.h = h;
        s.dpr = dpr;
        c.width = Math.max(1, Math.round(w * dpr));
        c.height = Math.max(1, Math.round(h * dpr));
      }
      const p = drawRef.current;
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      ctx.clearRect(0, 0, c.width, c.height);
      if (p.bg) {
        const key = `${c.width}x${c.height}:${prefsGen}:${p.bgKey ? p.bgKey() : ""}`;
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
    };
    const off = events.frame.on(paint);
    const offP = events.prefs.on(paint);
    const ro = typeof ResizeObserver !== "undefined" ? new ResizeObserver(paint) : null;
    ro?.observe(c);
    paint();
    return () => {
      off();
      offP();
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

export function Bar(props: { v: number; cls: string; label?: string; vertical?: boolean }) {
  const p = Math.max(0, Math.min(1, props.v)) * 100;
  return (
    <div class={"bar " + props.cls + (props.vertical ? " vert" : "")} title={props.label}>
      <i style={props.vertical ? { height: p + "%" } : { width: p + "%" }} />
    </div>
  );
}

export const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : null);

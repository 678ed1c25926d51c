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

/** A canvas drawn on every frame (and on resize) without re-rendering the component. */
export function LiveCanvas(props: { draw: Draw; height: number; class?: string; label?: string }) {
  const ref = useRef<HTMLCanvasElement>(null);
  const drawRef = useRef(props.draw);
  drawRef.current = props.draw;
  const size = useRef({ w: 0, h: 0, dpr: 1 });
  useLayoutEffect(() => {
    const c = ref.current!;
    const paint = () => {
      const ctx = c.getContext("2d");
      if (!ctx) return;
      const s = size.current;
      const w = c.clientWidth;
      const h = c.clientHeight;
      const dpr = window.devicePixelRatio || 1;
      if (w !== s.w || h !== s.h || dpr !== s.dpr) {
        s.w = w;
        s.h = h;
        s.dpr = dpr;
        c.width = Math.max(1, Math.round(w * dpr));
        c.height = Math.max(1, Math.round(h * dpr));
      }
      ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
      ctx.clearRect(0, 0, w, h);
      drawRef.current(ctx, w, h);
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

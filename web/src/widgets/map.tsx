// The track map widget: the circuit outline built from the driver's clean laps, the ideal and best lines
// with their braking points, the driver's own line and every car, with labels that never pile up.
import { useEffect, useRef, useState } from "preact/hooks";
import { app, events } from "../app/state";
import { t } from "../app/i18n";
import { load, save } from "../app/storage";
import { overlayMapHeight } from "../app/overlay";
import { arr } from "../race/live";
import type { Line, MapRecord } from "../maps/trackmap";
import { col, LiveCanvas, mix, mixAll, num, useEvents } from "./base";
import { NoSimData, useNoSimData } from "./nodata";

export interface Layers {
  ideal: boolean;
  best: boolean;
  own: boolean;
  brakes: boolean;
  cars: boolean;
  pos: boolean;
  rot: number; // quarter turns
  mirror: boolean;
  color: boolean; // speed and braking colouring
}

export const LAYER_DEFAULTS: Layers = { ideal: true, best: false, own: true, brakes: true, cars: true, pos: true, rot: 0, mirror: false, color: false };

let cached: { L: Layers; key: string } | null = null;
events.prefs.on(() => (cached = null));

/** The map layers (web storage `gn.maplayers`), read once per change. */
export function layers(): Layers {
  if (cached) return cached.L;
  const v = load<Partial<Layers>>("maplayers", {});
  const L = { ...LAYER_DEFAULTS, ...(v && typeof v === "object" ? v : {}) };
  L.rot = ((Math.round(Number(L.rot)) % 4) + 4) % 4 || 0;
  cached = { L, key: JSON.stringify(L) };
  return L;
}

function layersKey(): string {
  layers();
  return cached!.key;
}

function setLayers(patch: Partial<Layers>): void {
  save("maplayers", { ...layers(), ...patch });
  cached = null;
  events.prefs.emit();
}

// The state of the map, for the browser tests.
(globalThis as any).__vtMap = () => {
  const m = app.race.map;
  return {
    key: m.key, laps: m.map?.laps ?? 0, N: m.map?.N ?? 0, from: m.from, problem: m.problem, sampled: m.current.count,
    bad: m.current.bad, why: m.current.why, late: m.current.late, lap: m.current.n, start: m.current.startPct, own: m.laps.length,
  };
};

// The map key depends on the source (demo or a game) as well as the track.
events.status.on(() => app.race.map.onSession(app.S, app.race.trackLen));

/** Maps outline coordinates to the canvas: rotation by quarter turns, mirroring, fitted with a margin. */
export class Projection {
  s = 1;
  ox = 0;
  oy = 0;
  cx = 0;
  cy = 0;
  constructor(
    private rot: number,
    private mirror: boolean,
  ) {}

  private turn(x: number, y: number, out: Float64Array): void {
    if (this.mirror) x = -x;
    switch (this.rot) {
      case 1:
        out[0] = -y;
        out[1] = x;
        break;
      case 2:
        out[0] = -x;
        out[1] = -y;
        break;
      case 3:
        out[0] = y;
        out[1] = -x;
        break;
      default:
        out[0] = x;
        out[1] = y;
    }
  }

  fit(xs: ArrayLike<number>, ys: ArrayLike<number>, w: number, h: number, pad: number): void {
    const p = new Float64Array(2);
    let x0 = Infinity, x1 = -Infinity, y0 = Infinity, y1 = -Infinity;
    for (let i = 0; i < xs.length; i++) {
      this.turn(xs[i], ys[i], p);
      if (p[0] < x0) x0 = p[0];
      if (p[0] > x1) x1 = p[0];
      if (p[1] < y0) y0 = p[1];
      if (p[1] > y1) y1 = p[1];
    }
    this.s = Math.min((w - pad * 2) / Math.max(1, x1 - x0), (h - pad * 2) / Math.max(1, y1 - y0));
    this.ox = (w - (x1 - x0) * this.s) / 2 - x0 * this.s;
    this.oy = (h - (y1 - y0) * this.s) / 2 - y0 * this.s;
    this.cy = h;
  }

  private tmp = new Float64Array(2);
  /** Canvas position of an outline point (y grows upwards on the map, downwards on the canvas). */
  P(x: number, y: number, out: Float64Array): Float64Array {
    this.turn(x, y, this.tmp);
    out[0] = this.ox + this.tmp[0] * this.s;
    out[1] = this.cy - (this.oy + this.tmp[1] * this.s);
    return out;
  }
}

function speedColor(v: number, vmin: number, vmax: number, brake: number): string {
  if (brake > 0.12) return `rgb(${Math.round(200 + 55 * Math.min(1, brake))},60,60)`;
  const f = Math.max(0, Math.min(1, (v - vmin) / Math.max(1, vmax - vmin)));
  return `hsl(${Math.round(30 + f * 150)},80%,55%)`;
}

function drawLine(ctx: CanvasRenderingContext2D, pr: Projection, l: Line, color: string, width: number, colored: boolean): void {
  const p = new Float64Array(2);
  const n = l.x.length;
  ctx.lineWidth = width;
  ctx.lineJoin = "round";
  if (!colored) {
    ctx.strokeStyle = color;
    ctx.beginPath();
    for (let i = 0; i <= n; i++) {
      pr.P(l.x[i % n], l.y[i % n], p);
      if (i) ctx.lineTo(p[0], p[1]);
      else ctx.moveTo(p[0], p[1]);
    }
    ctx.stroke();
    return;
  }
  let vmin = Infinity, vmax = -Infinity;
  for (const v of l.v) {
    if (v < vmin) vmin = v;
    if (v > vmax) vmax = v;
  }
  const q = new Float64Array(2);
  for (let i = 0; i < n; i++) {
    pr.P(l.x[i], l.y[i], p);
    pr.P(l.x[(i + 1) % n], l.y[(i + 1) % n], q);
    ctx.strokeStyle = speedColor(l.v[i], vmin, vmax, l.b[i]);
    ctx.beginPath();
    ctx.moveTo(p[0], p[1]);
    ctx.lineTo(q[0], q[1]);
    ctx.stroke();
  }
}

/** Draws the static part: outline, ideal and best lines, braking points, start line. */
export function drawMapBase(ctx: CanvasRenderingContext2D, m: MapRecord, pr: Projection, L: Layers): void {
  const p = new Float64Array(2);
  drawLine(ctx, pr, { x: m.x, y: m.y, v: [], b: [], th: [], t: [] }, col("track"), 9, false);
  if (L.best && m.best) drawLine(ctx, pr, m.best, col("info"), 2, false);
  if (L.ideal && m.ideal) drawLine(ctx, pr, m.ideal, col("good"), L.color ? 3 : 2, L.color);
  const line = L.ideal && m.ideal ? m.ideal : m.best;
  if (L.brakes && line) {
    ctx.font = "bold 9px system-ui, sans-serif";
    ctx.textAlign = "center";
    ctx.textBaseline = "middle";
    line.brakes.forEach((b, k) => {
      pr.P(line.x[b.i], line.y[b.i], p);
      ctx.fillStyle = col("bad");
      ctx.beginPath();
      ctx.arc(p[0], p[1], 5.5, 0, Math.PI * 2);
      ctx.fill();
      ctx.fillStyle = "#fff";
      ctx.fillText(String(k + 1), p[0], p[1] + 0.5);
    });
  }
  // The start and finish line across the outline.
  pr.P(m.x[0], m.y[0], p);
  const q = new Float64Array(2);
  pr.P(m.x[1 % m.N], m.y[1 % m.N], q);
  const a = Math.atan2(q[1] - p[1], q[0] - p[0]) + Math.PI / 2;
  ctx.strokeStyle = col("fg");
  ctx.lineWidth = 2;
  ctx.beginPath();
  ctx.moveTo(p[0] - Math.cos(a) * 8, p[1] - Math.sin(a) * 8);
  ctx.lineTo(p[0] + Math.cos(a) * 8, p[1] + Math.sin(a) * 8);
  ctx.stroke();
}

const MAX_LABELS = 64;
/** Boxes held per frame: the corner numbers, every car's dot and every label. */
const MAX_BOXES = MAX_LABELS * 4;

/**
 * Greedy label placement: each label takes the first free spot around its car that lies wholly inside
 * the canvas, or is left out.
 */
export class LabelPlacer {
  private boxes = new Float64Array(MAX_BOXES * 4);
  private n = 0;
  private w = Infinity;
  private h = Infinity;
  /** Starts a frame on a canvas of w×h. */
  reset(w = Infinity, h = Infinity): void {
    this.n = 0;
    this.w = w;
    this.h = h;
  }
  /** Reserves a box (a car's dot, a corner number); false when full. */
  reserve(x: number, y: number, w: number, h: number): boolean {
    if (this.n >= MAX_BOXES) return false;
    const o = this.n * 4;
    this.boxes[o] = x;
    this.boxes[o + 1] = y;
    this.boxes[o + 2] = x + w;
    this.boxes[o + 3] = y + h;
    this.n++;
    return true;
  }
  free(x: number, y: number, w: number, h: number): boolean {
    if (x < 0 || y < 0 || x + w > this.w || y + h > this.h) return false;
    for (let i = 0; i < this.n; i++) {
      const o = i * 4;
      if (x < this.boxes[o + 2] && x + w > this.boxes[o] && y < this.boxes[o + 3] && y + h > this.boxes[o + 1]) return false;
    }
    return true;
  }
  /** Places a label of size w×h next to the point (x, y); the top-left corner, or null. */
  place(x: number, y: number, w: number, h: number, gap: number, out: Float64Array): Float64Array | null {
    for (let k = 0; k < 4; k++) {
      // Each spot is moved inside the canvas; the dots reserved first keep it off its own car.
      const sx = Math.max(0, Math.min(this.w - w, k === 0 ? x + gap : k === 1 ? x - gap - w : x - w / 2));
      const sy = Math.max(0, Math.min(this.h - h, k < 2 ? y - h / 2 : k === 2 ? y - gap - h : y + gap));
      if (this.free(sx, sy, w, h) && this.reserve(sx, sy, w, h)) {
        out[0] = sx;
        out[1] = sy;
        return out;
      }
    }
    return null;
  }
}

export function MapW() {
  useEvents(events.prefs, events.session);
  const noData = useNoSimData();
  const [h, setH] = useState(app.OV ? 200 : 280);
  const [, force] = useState(0);
  const box = useRef<HTMLDivElement>(null);
  const maps = app.race.map;
  // Redraw the controls when the map itself changes (a new lap, a new track, a message).
  const seen = useRef(maps.version);
  useEffect(
    () =>
      events.frame.on(() => {
        if (seen.current !== app.race.map.version) {
          seen.current = app.race.map.version;
          force((n) => n + 1);
        }
      }),
    [],
  );
  useEffect(() => {
    if (!app.OV) return;
    // In an overlay the map takes the height that the window leaves after the other widgets.
    const fit = () => {
      let others = 0;
      const me = box.current?.closest(".widget");
      me?.parentElement?.querySelectorAll(":scope > .widget").forEach((el) => {
        if (el !== me) others += (el as HTMLElement).offsetHeight + 6;
      });
      setH(Math.max(others ? 120 : 200, overlayMapHeight(window.innerHeight, app.OV!.scale) - others));
    };
    fit();
    const ro = typeof ResizeObserver !== "undefined" ? new ResizeObserver(fit) : null;
    box.current?.closest(".widget")?.parentElement?.querySelectorAll(":scope > .widget").forEach((el) => ro?.observe(el));
    window.addEventListener("resize", fit);
    return () => {
      window.removeEventListener("resize", fit);
      ro?.disconnect();
    };
  }, []);

  const L = layers();
  const proj = useRef<{ key: string; pr: Projection } | null>(null);
  const projection = (w: number, hh: number): Projection | null => {
    const m = app.race.map.map;
    if (!m) return null;
    const key = `${w}x${hh}:${app.race.map.version}:${L.rot}:${L.mirror}`;
    if (!proj.current || proj.current.key !== key) {
      const pr = new Projection(L.rot, L.mirror);
      pr.fit(m.x, m.y, w, hh, 16);
      proj.current = { key, pr };
    }
    return proj.current.pr;
  };
  const bg = (ctx: CanvasRenderingContext2D, w: number, hh: number) => {
    const m = app.race.map.map;
    const pr = projection(w, hh);
    if (m && pr) drawMapBase(ctx, m, pr, L);
  };
  const labels = useRef(new LabelPlacer());
  const pt = useRef(new Float64Array(2));
  const lab = useRef(new Float64Array(2));
  const xy = useRef<[number, number]>([0, 0]);
  const order = useRef(new Int32Array(64));
  const gaps = useRef(new Float64Array(64));
  const draw = (ctx: CanvasRenderingContext2D, w: number, hh: number) => {
    const r = app.race;
    const tm = r.map;
    const pr = projection(w, hh);
    const pct = arr(app.T, "CarIdxLapDistPct");
    const surf = arr(app.T, "CarIdxTrackSurface");
    const posArr = arr(app.T, "CarIdxPosition");
    const p = pt.current;
    if (!pr) {
      // No outline yet: the cars along a strip of the lap.
      const y = hh / 2;
      ctx.strokeStyle = col("track");
      ctx.lineWidth = 6;
      ctx.beginPath();
      ctx.moveTo(12, y);
      ctx.lineTo(w - 12, y);
      ctx.stroke();
      for (const d of r.field) {
        const f = num(pct[d.idx]);
        if (f == null || f < 0) continue;
        const me = d.idx === r.player;
        ctx.fillStyle = me ? col("accent") : d.classColor || col("car");
        ctx.beginPath();
        ctx.arc(12 + f * (w - 24), y + (me ? 0 : -10), me ? 7 : 4, 0, Math.PI * 2);
        ctx.fill();
      }
      return;
    }
    if (L.own && tm.current.count > 1 && !tm.current.bad) {
      const s = tm.current;
      ctx.strokeStyle = col("accent");
      ctx.lineWidth = 1.5;
      ctx.globalAlpha = 0.8;
      ctx.beginPath();
      const step = Math.max(1, Math.floor(s.count / 800));
      for (let i = 0; i < s.count; i += step) {
        pr.P(s.at(i, 1), s.at(i, 2), p);
        if (i) ctx.lineTo(p[0], p[1]);
        else ctx.moveTo(p[0], p[1]);
      }
      ctx.stroke();
      ctx.globalAlpha = 1;
    }
    if (!L.cars) return;
    const lp = labels.current;
    lp.reset(w, hh);
    // The corner numbers drawn with the outline keep their place: no label covers them.
    const line = tm.map && (L.ideal && tm.map.ideal ? tm.map.ideal : tm.map.best);
    if (L.brakes && line) {
      for (const b of line.brakes) {
        pr.P(line.x[b.i], line.y[b.i], p);
        lp.reserve(p[0] - 6, p[1] - 6, 12, 12);
      }
    }
    ctx.font = "bold 10px system-ui, sans-serif";
    ctx.textBaseline = "top";
    ctx.textAlign = "left";
    // Dots first (the player's last, on top), each reserving its place, then the labels around them.
    const dot = (idx: number, me: boolean) => {
      const f = num(pct[idx]);
      if (f == null || f < 0 || !tm.at(f, xy.current)) return false;
      pr.P(xy.current[0], xy.current[1], p);
      const d = r.driver(idx);
      const rad = me ? 7 : 5;
      ctx.beginPath();
      ctx.arc(p[0], p[1], rad, 0, Math.PI * 2);
      ctx.fillStyle = me ? col("accent") : surf[idx] === 1 || surf[idx] === 2 ? col("muted") : d?.classColor || col("car");
      ctx.fill();
      if (me) {
        ctx.strokeStyle = col("fg");
        ctx.lineWidth = 2;
        ctx.stroke();
      }
      lp.reserve(p[0] - rad, p[1] - rad, rad * 2, rad * 2);
      return true;
    };
    for (const d of r.field) if (d.idx !== r.player) dot(d.idx, false);
    dot(r.player, true);
    if (!L.pos) return;
    // Labels: the player first, then the cars nearest on track to the player (sorted in place, in
    // buffers kept between frames).
    const mine = num(pct[r.player]) ?? 0;
    const ord = order.current;
    const gap = gaps.current;
    let k = 0;
    for (const d of r.field) {
      const f = num(pct[d.idx]);
      if (f == null || f < 0 || k >= ord.length) continue;
      let g = Math.abs(f - mine);
      if (g > 0.5) g = 1 - g;
      if (d.idx === r.player) g = -1;
      let j = k++;
      while (j > 0 && gap[j - 1] > g) {
        gap[j] = gap[j - 1];
        ord[j] = ord[j - 1];
        j--;
      }
      gap[j] = g;
      ord[j] = d.idx;
    }
    for (let i = 0; i < k; i++) {
      const idx = ord[i];
      const d = r.driver(idx);
      const f = num(pct[idx]);
      if (!d || f == null || !tm.at(f, xy.current)) continue;
      pr.P(xy.current[0], xy.current[1], p);
      const pos = num(posArr[idx]);
      const text = pos != null && pos > 0 ? "P" + pos : d.num;
      const tw = ctx.measureText(text).width + 4;
      const at = lp.place(p[0], p[1], tw, 12, idx === r.player ? 9 : 7, lab.current);
      if (!at) continue;
      ctx.fillStyle = idx === r.player ? col("accent") : col("fg");
      ctx.fillText(text, at[0] + 2, at[1]);
    }
  };
  // What the cars and the own line are drawn from: the cars' places on the lap (to a ten-thousandth),
  // their surfaces and positions, and how far the own line has grown.
  const inputs = () => {
    const T = app.T;
    let k = mix(mix(mix(1, app.race.player), app.race.field.length), app.race.map.current.count);
    k = mixAll(k, arr(T, "CarIdxLapDistPct"), 1e4);
    k = mixAll(k, arr(T, "CarIdxTrackSurface"));
    return mixAll(k, arr(T, "CarIdxPosition"));
  };
  const m = maps.map;
  // How far the first whole clean lap has come (a lap joined mid-way counts on into the next), or null
  // when this lap cannot give the outline.
  const done = maps.progress();
  return (
    <div class="mapw" ref={box}>
      <LiveCanvas
        draw={draw}
        bg={bg}
        bgKey={() => `${app.race.map.version}:${layersKey()}`}
        inputs={inputs}
        height={h}
        label={t("w.map")}
      />
      {!m && noData && <NoSimData />}
      {!m && !noData && (
        <div class="muted small maphint">
          {done == null ? t("l.mapNotClean") : `${t("l.mapDrawing")} ${Math.round(done * 100)} %`}
        </div>
      )}
      {maps.problem && <div class="warn small">{t("l.mapProblem")}: {maps.problem}</div>}
      {m && !app.OV && (
        <div class="muted small">
          {m.community ? t("l.mapCommunity") : `${t("l.mapLaps")} ${m.laps}`}
          {m.ideal ? ` · ${t("l.ideal")} ${m.ideal.time.toFixed(3)}` : ""}
        </div>
      )}
      {!app.OV && <MapLayers />}
    </div>
  );
}

function MapLayers() {
  const L = layers();
  const box = (k: keyof Layers, label: string) => (
    <label key={k}>
      <input type="checkbox" checked={L[k] === true} onChange={(e) => setLayers({ [k]: (e.target as HTMLInputElement).checked })} /> {label}
    </label>
  );
  return (
    <details class="maplayers small">
      <summary>{t("l.mapLayers")}</summary>
      <div class="row wrap">
        {box("ideal", t("l.mapIdeal"))}
        {box("best", t("l.mapBest"))}
        {box("own", t("l.mapOwn"))}
        {box("brakes", t("l.mapBrakes"))}
        {box("cars", t("l.mapCars"))}
        {box("pos", t("l.mapPositions"))}
        {box("mirror", t("l.mapMirror"))}
        {box("color", t("l.mapColor"))}
        <button type="button" onClick={() => setLayers({ rot: (L.rot + 1) % 4 })}>
          ⟳ {t("l.mapRotate")}
        </button>
        <button
          type="button"
          onClick={() => {
            if (confirm(t("l.mapRedrawAsk"))) {
              app.race.map.redraw();
              events.prefs.emit();
            }
          }}
        >
          {t("l.mapRedraw")}
        </button>
      </div>
    </details>
  );
}

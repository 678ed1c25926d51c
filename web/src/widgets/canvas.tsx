// Widgets drawn on a canvas: radar, g-g, inputs with trace, lap compare (the track map has its own file).
import { useEffect, useRef, useState } from "preact/hooks";
import { app, events } from "../app/state";
import { t } from "../app/i18n";
import { speedOf, speedUnit } from "../app/units";
import { overlayVisible, ui } from "../app/boot";
import { arr } from "../race/live";
import { CAR_LEN, CAR_W, radar, RadarHider } from "../race/radar";
import { lapSeries, type Row } from "../coach/laps";
import { Bar, col, LiveCanvas, mix, mixAll, num, useFrame } from "./base";

// ---- radar ----
let radarCache: { frame: number; range: number; m: ReturnType<typeof radar> } | null = null;
function radarNow(range: number) {
  if (radarCache && radarCache.frame === app.frameNo && radarCache.range === range) return radarCache.m;
  const r = app.race;
  const m = radar({
    idxs: r.field.map((d) => d.idx),
    player: r.player,
    pct: arr(app.T, "CarIdxLapDistPct"),
    surface: arr(app.T, "CarIdxTrackSurface"),
    carLeftRight: num(app.T.CarLeftRight) ?? 0,
    trackLen: r.trackLen,
    range,
  });
  radarCache = { frame: app.frameNo, range, m };
  return m;
}

export function RadarW(props: { id: string }) {
  const cfg = ui("radar");
  const range = Number(cfg.range) || 20;
  const hider = useRef(new RadarHider());
  const [visible, setVisible] = useState(true);
  const shown = useRef(true);
  useEffect(
    () =>
      events.frame.on(() => {
        const m = radarNow(range);
        const v = hider.current.update(performance.now(), m.busy, cfg.autohide !== false, app.editing || !!app.OV?.preview);
        if (v !== shown.current) {
          shown.current = v;
          setVisible(v);
          if (app.OV) overlayVisible(props.id, v);
        }
      }),
    [range, cfg.autohide],
  );
  const draw = (ctx: CanvasRenderingContext2D, w: number, h: number) => {
    const m = radarNow(range);
    const cx = w / 2;
    const cy = h / 2;
    const R = Math.min(w, h) / 2 - 4;
    const k = R / (range + 6); // px per metre
    const glow = (left: boolean) => {
      const g = ctx.createLinearGradient(left ? cx - R : cx + R, 0, cx, 0);
      g.addColorStop(0, "rgba(255,60,60,0.55)");
      g.addColorStop(1, "rgba(255,60,60,0)");
      ctx.fillStyle = g;
      ctx.beginPath();
      ctx.arc(cx, cy, R, left ? Math.PI / 2 : -Math.PI / 2, left ? (3 * Math.PI) / 2 : Math.PI / 2);
      ctx.fill();
    };
    if (m.glowL) glow(true);
    if (m.glowR) glow(false);
    const carRect = (x: number, y: number, fill: string) => {
      ctx.fillStyle = fill;
      ctx.fillRect(x - (CAR_W * k) / 2, y - (CAR_LEN * k) / 2, CAR_W * k, CAR_LEN * k);
    };
    carRect(cx, cy, col("accent"));
    for (const c of m.cars) {
      const x = c.side === "L" ? cx - CAR_W * k * 1.4 : c.side === "R" ? cx + CAR_W * k * 1.4 : cx;
      const y = cy - c.d * k;
      carRect(x, y, c.level === "bad" ? col("bad") : c.level === "warn" ? col("warn") : col("car"));
    }
    ctx.fillStyle = col("fg");
    ctx.font = "bold 13px system-ui, sans-serif";
    ctx.textAlign = "center";
    if (m.label) ctx.fillText((m.label.ahead ? "▲ " : "▼ ") + m.label.d.toFixed(1) + " m", cx, h - 8);
    else if (!m.cars.length) ctx.fillText(t("l.clear"), cx, h - 8);
  };
  // The cars around, the side glows and the label: all the radar draws (a clear radar stays as it is).
  const inputs = () => {
    const m = radarNow(range);
    let h = mix(mix(mix(1, m.cars.length), m.glowL ? 1 : 0), m.glowR ? 1 : 0);
    for (const c of m.cars) h = mix(mix(mix(h, c.side === "L" ? 1 : c.side === "R" ? 2 : 0), c.d * 10), c.level === "bad" ? 2 : c.level === "warn" ? 1 : 0);
    if (m.label) h = mix(mix(h, m.label.ahead ? 1 : 2), m.label.d * 10);
    return h;
  };
  const dish = (ctx: CanvasRenderingContext2D, w: number, h: number) => {
    const cx = w / 2;
    const cy = h / 2;
    const R = Math.min(w, h) / 2 - 4;
    ctx.beginPath();
    ctx.arc(cx, cy, R, 0, Math.PI * 2);
    ctx.fillStyle = col("panel2");
    ctx.fill();
    ctx.strokeStyle = col("muted");
    ctx.globalAlpha = 0.4;
    ctx.beginPath();
    ctx.arc(cx, cy, (range * R) / (range + 6), 0, Math.PI * 2);
    ctx.stroke();
    ctx.globalAlpha = 1;
  };
  return (
    <div class={"radar" + (visible ? "" : " radar-hidden")} data-radar={visible ? "busy" : "clear"}>
      <LiveCanvas draw={draw} bg={dish} bgKey={() => range} inputs={inputs} height={200} label={t("w.radar")} />
    </div>
  );
}

// ---- g-g ----
export function GGW() {
  const draw = (ctx: CanvasRenderingContext2D, w: number, h: number) => {
    const cx = w / 2;
    const cy = h / 2;
    const R = Math.min(w, h) / 2 - 6;
    const G = 2.5; // g at the outer ring
    const tr = app.race.gg.buf;
    const n = tr.length;
    for (let i = Math.max(0, n - 90); i < n; i++) {
      const [lat, lon] = tr[i];
      ctx.globalAlpha = (i - (n - 90)) / 90;
      ctx.fillStyle = col("accent");
      ctx.fillRect(cx + (lat / G) * R - 1.5, cy - (lon / G) * R - 1.5, 3, 3);
    }
    ctx.globalAlpha = 1;
    if (n) {
      const [lat, lon] = tr[n - 1];
      ctx.beginPath();
      ctx.arc(cx + (lat / G) * R, cy - (lon / G) * R, 5, 0, Math.PI * 2);
      ctx.fillStyle = col("fg");
      ctx.fill();
      ctx.font = "11px system-ui, sans-serif";
      ctx.fillText(`${Math.abs(lat).toFixed(2)} g lat · ${lon.toFixed(2)} g long`, 6, h - 6);
    }
  };
  const grid = (ctx: CanvasRenderingContext2D, w: number, h: number) => {
    const cx = w / 2;
    const cy = h / 2;
    const R = Math.min(w, h) / 2 - 6;
    ctx.strokeStyle = col("grid");
    for (let g = 1; g <= 2; g++) {
      ctx.beginPath();
      ctx.arc(cx, cy, (g / 2.5) * R, 0, Math.PI * 2);
      ctx.stroke();
    }
    ctx.beginPath();
    ctx.moveTo(cx - R, cy);
    ctx.lineTo(cx + R, cy);
    ctx.moveTo(cx, cy - R);
    ctx.lineTo(cx, cy + R);
    ctx.stroke();
  };
  // The points shown (the last 90) to a hundredth of a g; a point repeated in place adds nothing.
  const inputs = () => {
    const tr = app.race.gg.buf;
    let h = 1;
    let px = NaN;
    let py = NaN;
    for (let i = Math.max(0, tr.length - 90); i < tr.length; i++) {
      const x = Math.round(tr[i][0] * 100);
      const y = Math.round(tr[i][1] * 100);
      if (x === px && y === py) continue;
      h = mix(mix(h, x), y);
      px = x;
      py = y;
    }
    return h;
  };
  return <LiveCanvas draw={draw} bg={grid} inputs={inputs} height={200} label={t("w.gg")} />;
}

// ---- inputs ----
export function InputsW() {
  useFrame();
  const cfg = ui("inp");
  const T = app.T;
  const th = num(T.Throttle) ?? 0;
  const br = num(T.Brake) ?? 0;
  const cl = 1 - (num(T.Clutch) ?? 1); // 1 = pedal released in the simulation
  const steer = num(T.SteeringWheelAngle) ?? 0;
  const bars = (cfg.bars as string[]) ?? [];
  const vals: Record<string, number> = { throttle: th, brake: br, clutch: cl };
  const abs = T.BrakeABSactive === true;
  const vertical = cfg.vertical !== false;
  const traceSec = Number(cfg.traceSec) || 12;
  const ch = (cfg.traceCh as string[]) ?? ["throttle", "brake"];
  const draw = (ctx: CanvasRenderingContext2D, w: number, h: number) => {
    const buf = app.race.trace.buf;
    const n = buf.length;
    if (!n) return;
    const tEnd = buf[n - 1][0];
    const line = (k: number, c: string) => {
      ctx.strokeStyle = c;
      ctx.lineWidth = 1.5;
      ctx.beginPath();
      let started = false;
      for (let i = 0; i < n; i++) {
        const s = buf[i];
        const age = tEnd - s[0];
        if (age > traceSec) continue;
        const x = w - (age / traceSec) * w;
        const v = k === 4 ? 0.5 + s[4] / 6 : k === 3 ? 1 - s[3] : s[k];
        const y = h - 2 - v * (h - 4);
        if (started) ctx.lineTo(x, y);
        else {
          ctx.moveTo(x, y);
          started = true;
        }
      }
      ctx.stroke();
    };
    if (ch.includes("throttle")) line(1, col("good"));
    if (ch.includes("brake")) line(2, col("bad"));
    if (ch.includes("clutch")) line(3, col("info"));
    if (ch.includes("wheel")) line(4, col("muted"));
  };
  // The trace moves with the newest sample's time and values.
  const inputs = () => {
    const buf = app.race.trace.buf;
    const s = buf[buf.length - 1];
    return s ? mixAll(mix(1, buf.length ? 1 : 0), s, 1000) : 0;
  };
  const spd = num(T.Speed);
  const g = num(T.Gear);
  return (
    <div class="inputs">
      <div class="inrow">
        <div class={"inbars" + (vertical ? " v" : "")}>
          {bars.map((b) => (
            <div key={b} class="inbar">
              <Bar v={vals[b] ?? 0} cls={b + (b === "brake" && abs ? " abs" : "")} vertical={vertical} label={b} />
              {cfg.values !== false && <small>{Math.round((vals[b] ?? 0) * 100)}</small>}
            </div>
          ))}
        </div>
        {cfg.wheel !== false && (
          <div class="wheel" title={(cfg.wheelDeg ? Math.round((steer * 180) / Math.PI) + "°" : "")}>
            <div class="wheelrim" style={{ transform: `rotate(${-steer}rad)` }}>
              <i />
            </div>
            {cfg.wheelDeg ? <small>{Math.round((steer * 180) / Math.PI)}°</small> : null}
          </div>
        )}
        <div class="ingear">
          {cfg.gear !== false && <div class="big lv">{g == null ? "—" : g < 0 ? "R" : g === 0 ? "N" : g}</div>}
          {cfg.speed !== false && (
            <div class="muted lv">
              {spd != null ? Math.round(speedOf(spd)) : "—"} {speedUnit()}
            </div>
          )}
          {cfg.abs !== false && <div class={"abs-tag" + (abs ? " on" : "")}>ABS</div>}
        </div>
      </div>
      {cfg.trace !== false && <LiveCanvas draw={draw} inputs={inputs} height={Number(cfg.traceH) || 110} label="trace" />}
    </div>
  );
}

// ---- lap compare ----
export function CompareW() {
  const vmaxNow = () => {
    const r = app.race;
    let v = 0;
    for (const l of [r.laps.best(), r.laps.last()]) if (l && l.vmax > v) v = l.vmax;
    if (!v && r.laps.cur) v = Math.ceil(r.laps.cur.vmax / 10) * 10;
    return Math.max(10, v) * 1.05;
  };
  const plot = (ctx: CanvasRenderingContext2D, w: number, h: number, rows: (Row | undefined)[], maxBin: number, c: string, lw: number, vmax: number) => {
    const L = app.race.trackLen;
    ctx.strokeStyle = c;
    ctx.lineWidth = lw;
    ctx.beginPath();
    let started = false;
    const step = Math.max(1, Math.floor(maxBin / w));
    for (let i = 0; i <= maxBin; i += step) {
      const row = rows[i];
      if (!row) {
        started = false;
        continue;
      }
      const x = ((i * 5) / L) * w;
      const y = h - 4 - (Math.min(row[0], vmax) / vmax) * (h - 8);
      if (started) ctx.lineTo(x, y);
      else {
        ctx.moveTo(x, y);
        started = true;
      }
    }
    ctx.stroke();
  };
  const bg = (ctx: CanvasRenderingContext2D, w: number, h: number) => {
    const r = app.race;
    const vmax = vmaxNow();
    const best = r.laps.best();
    const last = r.laps.last();
    ctx.strokeStyle = col("grid");
    ctx.strokeRect(0.5, 0.5, w - 1, h - 1);
    if (best) plot(ctx, w, h, lapSeries(best), best.maxBin, col("good"), 1.5, vmax);
    if (last && last !== best) plot(ctx, w, h, lapSeries(last), last.maxBin, col("info"), 1, vmax);
    ctx.fillStyle = col("muted");
    ctx.font = "11px system-ui, sans-serif";
    ctx.fillText(`${Math.round(speedOf(vmax))} ${speedUnit()}`, 4, 12);
  };
  const draw = (ctx: CanvasRenderingContext2D, w: number, h: number) => {
    const cur = app.race.laps.cur;
    if (cur && cur.maxBin >= 0) plot(ctx, w, h, cur.bins, cur.maxBin, col("accent"), 2, vmaxNow());
    const pd = num(app.T.LapDistPct);
    if (pd != null && pd >= 0) {
      ctx.fillStyle = col("fg");
      ctx.fillRect(pd * w, 0, 1, h);
    }
  };
  const key = () => `${app.race.laps.version}:${vmaxNow()}:${app.race.trackLen}`;
  // The current lap's line grows a bin at a time; the position mark moves by half pixels.
  const inputs = (w: number) => {
    const cur = app.race.laps.cur;
    const pd = num(app.T.LapDistPct);
    return mix(mix(mix(1, cur ? cur.maxBin : -2), cur ? cur.bins.length : 0), pd != null && pd >= 0 ? pd * w * 2 : -1);
  };
  return (
    <div>
      <LiveCanvas draw={draw} bg={bg} bgKey={key} inputs={inputs} height={150} label={t("w.compare")} />
      <div class="legend small">
        <span class="lg good">{t("l.best")}</span> <span class="lg info">{t("l.last")}</span>{" "}
        <span class="lg accent">{t("l.current")}</span>
      </div>
    </div>
  );
}

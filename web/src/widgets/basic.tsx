// Widgets that show numbers and bars: flags, dash, timing, delta bar, boost, stats, fuel, pit, engine, tyres,
// telemetry picks, incidents and mini-sectors.
import { useMemo, useRef, useState } from "preact/hooks";
import { app, events } from "../app/state";
import { t } from "../app/i18n";
import {
  clock,
  distOf,
  distUnit,
  fix,
  getUnits,
  fuelOf,
  fuelUnit,
  lapTime,
  pressOf,
  pressUnit,
  signed,
  speedOf,
  speedUnit,
  tempOf,
  tempUnit,
} from "../app/units";
import { setUI, ui } from "../app/boot";
import { toNum, incidentLimit } from "../app/session";
import { deltaFill, deltaOf, Trend, type DeltaSrc } from "../race/delta";
import { lapsLeft, pitPlan, rejoinPosition, tankSize, type FuelUse } from "../coach/fuel";
import { relative } from "../race/relative";
import { arr } from "../race/live";
import { NSEC } from "../coach/sectors";
import { Bar, HotStat, num, pure, Stat, useEvents, useFrame, useHot, type Hot } from "./base";
import { NoSimData, useNoSimData } from "./nodata";
import "../coach/book";

const T = () => app.T;

// ---- flag ----
const FLAGS: [number, string, string][] = [
  [0x0001, "chequered", "flag.chequered"],
  [0x0010, "red", "flag.red"],
  [0x10000, "black", "flag.black"],
  [0x0008 | 0x0100 | 0x4000 | 0x8000, "yellow", "flag.yellow"],
  [0x0020, "blue", "flag.blue"],
  [0x0002, "white", "flag.white"],
  [0x0004, "green", "flag.green"],
];

export function flagOf(flags: number): [string, string] {
  for (const [bit, cls, key] of FLAGS) if (flags & bit) return [cls, key];
  return ["none", "flag.none"];
}

export function FlagW() {
  useFrame();
  const f = num(T().SessionFlags) ?? 0;
  const [cls, key] = flagOf(f);
  const total = num(T().SessionLapsTotal);
  // After the flag the sims count the cool-down lap as one more: the race itself has no more laps.
  const raw = num(T().Lap);
  const lap = raw != null && total != null && total < 32000 ? Math.min(raw, total) : raw;
  const st = num(T().SessionTime);
  return (
    <div class={"flag f-" + cls}>
      <span class="flagchip" />
      <b class="big">{t(key)}</b>
      <span class="muted">
        {t("l.lap")} {lap ?? "—"}
        {total != null && total < 32000 ? " / " + total : ""} · {st != null ? clock(st) : "—"}
      </span>
    </div>
  );
}

// ---- dash ----
function gearText(g: number | null): string {
  if (g == null) return "—";
  if (g < 0) return "R";
  if (g === 0) return "N";
  return String(g);
}

export function shiftLights(rpm: number, first: number, last: number, n = 10): number {
  if (!(last > first)) return 0;
  return Math.max(0, Math.min(n, Math.round(((rpm - first) / (last - first)) * n)));
}

export function DashW() {
  useEvents(events.prefs, events.session);
  const [, root] = useHot(
    () => {
      const tt = T();
      const rpm = num(tt.RPM) ?? 0;
      const di = app.S?.DriverInfo ?? {};
      const first = num(tt.PlayerCarSLFirstRPM) || toNum(di.DriverCarSLFirstRPM, 0) || 0.7 * (toNum(di.DriverCarRedLine, 7500) || 7500);
      const last = num(tt.PlayerCarSLLastRPM) || toNum(di.DriverCarSLLastRPM, 0) || 0.92 * (toNum(di.DriverCarRedLine, 7500) || 7500);
      const blink = num(tt.PlayerCarSLBlinkRPM) || toNum(di.DriverCarSLBlinkRPM, 0) || last * 1.03;
      const lit = shiftLights(rpm, first, last);
      const spd = num(tt.Speed);
      const hot: Hot[] = [{ cls: "dash" + (rpm >= blink ? " blink" : "") }];
      for (let i = 0; i < 10; i++) hot.push({ cls: i < lit ? (i < 4 ? "on g" : i < 8 ? "on y" : "on r") : "" });
      hot.push({ text: gearText(num(tt.Gear)) }, { text: spd != null ? String(Math.round(speedOf(spd))) : "—" }, { text: String(Math.round(rpm)) });
      return hot;
    },
    () => "",
    (h) => h,
  );
  const leds = [];
  for (let i = 0; i < 10; i++) leds.push(<i key={i} data-h="" />);
  return (
    <div class="dash" data-h="" ref={root}>
        <div class="leds">{leds}</div>
        <div class="dashrow">
          <div class="gear" data-h="">
            {""}
          </div>
          <div>
            <div class="big lv" data-h="">
              {""} <small>{speedUnit()}</small>
            </div>
            <div class="muted lv" data-h="">
              {""} rpm
            </div>
          </div>
        </div>
    </div>
  );
}

// ---- timing ----
export function TimingW() {
  useEvents(events.prefs);
  const [, root] = useHot(
    () => {
      const tt = T();
      const d = deltaOf("best", tt);
      return [
        { text: lapTime(num(tt.LapCurrentLapTime)) },
        { cls: "stat " + (d == null ? "" : d <= 0 ? "good" : "bad") },
        { text: d == null ? "—" : signed(d, 2) },
        { text: lapTime(num(tt.LapBestLapTime)) },
        { text: lapTime(num(tt.LapLastLapTime)) },
        { text: String(num(tt.Lap) ?? "—") },
        { text: "P" + (num(tt.PlayerCarPosition) ?? "—") },
      ] as Hot[];
    },
    () => "",
    (h) => h,
  );
  return (
    <div class="grid2" ref={root}>
      <HotStat label={t("l.current")} cls="big" />
      <HotStat label={t("l.delta")} hotCls />
      <HotStat label={t("l.bestSim")} />
      <HotStat label={t("l.last")} />
      <HotStat label={t("l.lap")} />
      <HotStat label={t("l.position")} />
    </div>
  );
}

// ---- delta bar ----
export function DeltaW() {
  useEvents(events.config, events.prefs);
  const cfg = ui("delta");
  const src = (String(cfg.src) as DeltaSrc) || "best";
  const range = Number(cfg.range) || 1;
  const trend = useRef(new Trend());
  const [, root] = useHot(
    () => {
      const d = deltaOf(src, T(), app.race.ownAt);
      const dir = trend.current.push(performance.now(), d);
      const fill = d == null ? 0 : deltaFill(d, range);
      const left = fill < 0;
      return [
        {
          cls: left ? "good" : "bad",
          // Half the track, scaled to the delta: a moving delta repaints without a layout.
          css: left ? "right: 50%; width: 50%; transform-origin: right" : "left: 50%; width: 50%; transform-origin: left",
          tf: `scaleX(${left ? -fill : fill})`,
        },
        { cls: "big lv dval " + (d == null ? "" : d <= 0 ? "good" : "bad"), text: d == null ? "—" : signed(d, 2) },
        { text: dir > 0 ? "▲" : dir < 0 ? "▼" : "" },
      ] as Hot[];
    },
    () => "",
    (h) => h,
  );
  return (
    <div class="deltabar" ref={root}>
      <div class="dtrack">
        <i data-h="" />
        <span class="mid" />
      </div>
      <div data-h="">
        {""}{" "}
        <span class="trend" data-h="">
          {""}
        </span>
      </div>
    </div>
  );
}

// ---- boost ----
export function boostPresent(): boolean {
  const tt = T();
  return tt.DRS_Status != null || tt.P2P_Status != null || tt.EnergyERSBatteryPct != null;
}

export function BoostW() {
  useFrame();
  const tt = T();
  const drs = num(tt.DRS_Status);
  const p2p = tt.P2P_Status;
  const ers = num(tt.EnergyERSBatteryPct);
  if (!boostPresent())
    return <div class={"boost-none muted" + (ui("boost").autohide !== false ? " autohide" : "")}>{t("l.noData")}</div>;
  const drsTxt = ["—", "DRS ·", "DRS", "DRS ●"][drs ?? 0] ?? "—";
  return (
    <div class="grid3">
      {drs != null && <Stat label={t("l.drs")} value={drsTxt} cls={drs === 3 ? "good" : drs === 2 ? "warn" : ""} />}
      {p2p != null && (
        <Stat label={t("l.p2p")} value={(p2p === true ? "● " : "") + (num(tt.P2P_Count) ?? "—")} cls={p2p === true ? "good" : ""} />
      )}
      {ers != null && <Stat label={t("l.hybrid")} value={Math.round(ers * 100) + "%"} />}
    </div>
  );
}

// ---- stats ----
export function StatsW() {
  useFrame();
  const s = app.race.stats;
  const l = app.race.lastStats;
  const pc = (a: number, n: number) => (n > 0 ? Math.round((a / n) * 100) + "%" : "—");
  const row = (label: string, k: "full" | "braking" | "coasting" | "slip") => (
    <tr>
      <th>{label}</th>
      <td>{pc(s[k], s.frames)}</td>
      <td class="muted">{l ? pc(l[k], l.frames) : "—"}</td>
    </tr>
  );
  return (
    <table class="tbl small">
      <thead>
        <tr>
          <th />
          <th>{t("l.current")}</th>
          <th>{t("l.last")}</th>
        </tr>
      </thead>
      <tbody>
        {row(t("l.fullThrottle"), "full")}
        {row(t("l.braking"), "braking")}
        {row(t("l.coasting"), "coasting")}
        {row(t("l.slip"), "slip")}
      </tbody>
    </table>
  );
}

// ---- fuel ----
export function fuelFigures() {
  const tt = T();
  const r = app.race;
  const fuel = num(tt.FuelLevel);
  const src = r.fuelUse();
  const use = src ? src.use : null;
  const tank = tankSize(tt, app.S);
  const left = lapsLeft(tt, r.estLap);
  return { fuel, use, src, tank, left };
}

/** Says where the fuel-per-lap figure comes from, so that a driver knows how far to trust it. */
export function FuelSourceNote(props: { src: FuelUse | null }) {
  const s = props.src;
  let text: string;
  if (!s) text = t("l.fuelMeasuring");
  else if (s.source === "laps") text = t("l.fuelFromLaps").replace("{n}", String(s.laps));
  else if (s.source === "book") text = t("l.fuelFromBook");
  else text = t("l.fuelFromSession").replace("{n}", s.laps.toFixed(1));
  return <div class="muted small fuelsrc">{text}</div>;
}

export function FuelW() {
  useFrame();
  if (useNoSimData()) return <NoSimData />;
  const { fuel, use, src, tank, left } = fuelFigures();
  const lapsOf = fuel != null && use ? fuel / use : null;
  let toAdd: number | null = null;
  if (left && use && fuel != null) {
    const frac = num(T().LapDistPct) ?? 0;
    toAdd = Math.max(0, (left.laps - frac) * use - fuel);
  }
  return (
    <div>
      <div class="grid2">
        <Stat label={t("l.fuel")} value={fix(fuel != null ? fuelOf(fuel) : null, 1)} unit={fuelUnit()} cls="big" />
        <Stat label={t("l.perLap")} value={fix(use != null ? fuelOf(use) : null, 2)} unit={fuelUnit()} />
        <Stat label={t("l.lapsOfFuel")} value={fix(lapsOf, 1)} />
        <Stat label={t("l.toAdd")} value={fix(toAdd != null ? fuelOf(Math.min(toAdd, tank)) : null, 1)} unit={fuelUnit()} />
        <Stat label={t("l.lapsLeft")} value={left ? (left.est ? "~" : "") + left.laps : "—"} />
        <Stat label={t("l.tank")} value={fix(fuelOf(tank), 0)} unit={fuelUnit()} />
      </div>
      <FuelSourceNote src={src} />
    </div>
  );
}

/**
 * Where the car rejoins after a stop: its position plus the cars of the relative list that are behind by
 * less than the pit loss, never past the last place of the field; and the car it comes out near.
 */
export function rejoin(loss: number): { pos: number | null; near: string | null } {
  const tt = T();
  const r = app.race;
  const rows = relative({
    idxs: r.field.map((d) => d.idx),
    player: r.player,
    estTime: arr(tt, "CarIdxEstTime"),
    pct: arr(tt, "CarIdxLapDistPct"),
    lap: arr(tt, "CarIdxLap"),
    lapTime: r.estLap,
    ahead: 0,
    behind: 64,
  });
  const pos = num(tt.PlayerCarPosition) ?? 0;
  let n = 0;
  let near: string | null = null;
  for (const row of rows) {
    if (row.player) continue;
    const gap = -row.gap + Math.max(0, -Math.round(row.lapDiff)) * r.estLap;
    if (gap < loss) {
      n++;
      near = r.driver(row.idx)?.name ?? null;
    }
  }
  return { pos: rejoinPosition(pos, n, r.field.length), near };
}

// ---- pit ----
export function PitW() {
  useFrame();
  if (useNoSimData()) return <NoSimData />;
  const cfg = ui("pit");
  const loss = Number(cfg.loss) || 25;
  const margin = Number(cfg.margin) || 0.3;
  const { fuel, use, src, tank, left } = fuelFigures();
  const tt = T();
  const plan = fuel != null && use ? pitPlan(fuel, use, tank, left?.laps ?? null, num(tt.LapDistPct) ?? 0, num(tt.Lap) ?? 0, margin) : null;
  const rj = rejoin(loss);
  return (
    <div>
      <div class="grid2">
        <Stat
          label={t("l.window")}
          value={plan && plan.stops > 0 ? `${t("l.lap")} ${plan.windowOpen}–${plan.windowClose}` : plan ? t("l.noStop") : "—"}
        />
        <Stat label={t("l.stops")} value={plan ? String(plan.stops) : "—"} />
        <Stat label={t("l.toAdd")} value={fix(plan ? fuelOf(plan.toAdd) : null, 1)} unit={fuelUnit()} />
        <Stat label={t("l.rejoin")} value={rj.pos != null ? "P" + rj.pos : "—"} />
        <Stat label={t("l.lapsOfFuel")} value={fix(plan ? plan.lapsOfFuel : null, 2)} />
        <Stat label={t("l.lapsLeft")} value={left ? (left.est ? "~" : "") + left.laps : "—"} />
      </div>
      <FuelSourceNote src={src} />
      <div class="muted small">
        {rj.near ? `${t("l.rejoin")} ${t("l.near")} ` : ""}
        {rj.near ? <b>{rj.near}</b> : null}
        {" · "}
        {t("l.pitLoss")}{" "}
        <input
          type="number"
          min={5}
          max={180}
          step={1}
          value={loss}
          class="tiny"
          aria-label={t("l.pitLoss")}
          onChange={(e) => {
            const v = Math.max(5, Math.min(180, Math.round(Number((e.target as HTMLInputElement).value) || 25)));
            setUI("pit", { loss: v });
          }}
        />{" "}
        s
      </div>
    </div>
  );
}

// ---- engine ----
export function EngineW() {
  useEvents(events.prefs);
  const [, root] = useHot(
    () => {
      const tt = T();
      const tv = (v: unknown) => fix(num(v) != null ? tempOf(num(v)!) : null, 0);
      return [
        { text: tv(tt.WaterTemp) },
        { text: tv(tt.OilTemp) },
        { text: fix(num(tt.OilPress), 2) },
        { text: fix(num(tt.Voltage), 1) },
        { text: fix(num(tt.RPM), 0) },
        { text: tv(tt.TrackTempCrew) },
      ] as Hot[];
    },
    () => "",
    (h) => h,
  );
  return (
    <div class="grid2" ref={root}>
      <HotStat label={t("l.water")} unit={tempUnit()} />
      <HotStat label={t("l.oil")} unit={tempUnit()} />
      <HotStat label={t("l.oilPress")} unit="bar" />
      <HotStat label={t("l.voltage")} unit="V" />
      <HotStat label={t("l.rpm")} />
      <HotStat label={t("l.track")} unit={tempUnit()} />
    </div>
  );
}

// ---- tyres ----
export const CORNERS = ["LF", "RF", "LR", "RR"] as const;
export const TYRE_VARS = CORNERS.flatMap((c) => [
  c + "tempCL",
  c + "tempCM",
  c + "tempCR",
  c + "wearL",
  c + "wearM",
  c + "wearR",
  c + "coldPressure",
  c + "pressure",
  c + "brakeLinePress",
]);

/** Brake-line pressure (bar in the telemetry) in the user's unit. */
export function brakeLineText(bar: number | null): string {
  if (bar == null) return "—";
  return getUnits() === "imperial" ? Math.round(bar * 14.5038) + "" : bar.toFixed(1);
}
export const brakeLineUnit = () => (getUnits() === "imperial" ? "psi" : "bar");

function tempClass(c: number | null): string {
  if (c == null) return "";
  if (c < 65) return "cold";
  if (c > 100) return "hot";
  return "ok";
}

export function Tyre(props: { c: string; big?: boolean }) {
  const tt = T();
  const c = props.c;
  const temps = ["tempCL", "tempCM", "tempCR"].map((k) => num(tt[c + k]));
  const wear = ["wearL", "wearM", "wearR"].map((k) => num(tt[c + k]));
  const press = num(tt[c + "pressure"]) ?? num(tt[c + "coldPressure"]);
  const bl = num(tt[c + "brakeLinePress"]);
  return (
    <div class="tyre">
      <b>{c}</b>
      <div class="temps" title={tempUnit()}>
        {temps.map((x, i) => (
          <span key={i} class={tempClass(x)}>
            {x == null ? "—" : Math.round(tempOf(x))}
          </span>
        ))}
        <small class="muted">{tempUnit()}</small>
      </div>
      <div class="muted small">
        {t("l.wear")} {wear.map((w) => (w == null ? "—" : Math.round(w * 100))).join(" ")}%
      </div>
      {props.big && (
        <div class="muted small">
          {t("l.press")} {fix(press != null ? pressOf(press) : null, 1)} {pressUnit()} · {t("l.brakeLine")} {brakeLineText(bl)} {brakeLineUnit()}
        </div>
      )}
    </div>
  );
}

export function TyresW() {
  useFrame();
  return (
    <div class="tyres">
      {CORNERS.map((c) => (
        <Tyre key={c} c={c} />
      ))}
      <div class="muted small span2">
        {t("l.brakeLine")} {CORNERS.map((c) => brakeLineText(num(T()[c + "brakeLinePress"]))).join(" / ")} {brakeLineUnit()}
      </div>
    </div>
  );
}

// ---- telemetry picks ----
export function fmtValue(v: unknown): string {
  if (v == null) return "—";
  if (typeof v === "number") return Number.isInteger(v) ? String(v) : v.toFixed(3);
  if (typeof v === "boolean") return v ? "true" : "false";
  if (Array.isArray(v)) return "[" + v.slice(0, 8).map(fmtValue).join(", ") + (v.length > 8 ? ", …" : "") + "]";
  return String(v);
}

/**
 * A telemetry value as a driver reads it: fractions that the simulation labels "%" as percent, speeds,
 * temperatures, pressures, fuel and distances in the user's units; anything else as it comes.
 */
export function telValue(v: unknown, unit: string): { text: string; unit: string } {
  const n = typeof v === "number" && Number.isFinite(v) ? v : null;
  if (n == null) return { text: fmtValue(v), unit };
  switch (unit) {
    case "%":
      return Math.abs(n) <= 1.0001 ? { text: (n * 100).toFixed(1), unit: "%" } : { text: n.toFixed(1), unit: "%" };
    case "m/s":
      return { text: speedOf(n).toFixed(1), unit: speedUnit() };
    case "C":
    case "°C":
      return { text: tempOf(n).toFixed(1), unit: tempUnit() };
    case "kPa":
      return { text: pressOf(n).toFixed(1), unit: pressUnit() };
    case "bar":
      return { text: brakeLineText(n), unit: brakeLineUnit() };
    case "l":
    case "L":
      return { text: fuelOf(n).toFixed(2), unit: fuelUnit() };
    case "m":
      return { text: distOf(n).toFixed(1), unit: distUnit() };
    case "rad":
      return { text: ((n * 180) / Math.PI).toFixed(1), unit: "°" };
    default:
      return { text: fmtValue(v), unit };
  }
}

export function TelemetryW() {
  useEvents(events.schema, events.config, events.prefs);
  const [pick, setPick] = useState("");
  const vars = (ui("tel").vars as string[]) ?? [];
  const schema = app.SCHEMA ?? [];
  const units = useMemo(() => new Map(schema.map((h) => [h.name, h.unit ?? ""])), [app.SCHEMA]);
  // The values are written into the page on each frame; their units are the table's structure.
  const [vals, root] = useHot(
    () => vars.map((n) => telValue(T()[n], units.get(n) ?? "")),
    (vs) => vars.join(",") + "|" + vs.map((v) => v.unit).join(","),
    (vs) => vs.map((v) => ({ text: v.text })),
  );
  // The variable names to pick from change with the schema only: the same element is not compared
  // again on every frame.
  const names = useMemo(
    () => (
      <datalist id="vt-varnames">
        {schema.slice(0, 400).map((h) => (
          <option key={h.name} value={h.name} />
        ))}
      </datalist>
    ),
    [app.SCHEMA],
  );
  return (
    <div ref={root}>
      <table class="tbl small">
        <tbody>
          {vars.map((n, i) => {
            const v = vals[i];
            return (
            <tr key={n}>
              <th>{n}</th>
              <td class="num" data-h="">
                  {""}
                </td>
              <td class="muted">{v.unit}</td>
              <td>
                <button
                  class="x"
                  title={t("l.remove")}
                  aria-label={t("l.remove") + " " + n}
                  onClick={() => setUI("tel", { vars: vars.filter((x) => x !== n) })}
                >
                  ×
                </button>
              </td>
            </tr>
            );
          })}
        </tbody>
      </table>
      <form
        class="row"
        onSubmit={(e) => {
          e.preventDefault();
          const n = pick.trim();
          if (/^[A-Za-z0-9_]{1,64}$/.test(n) && !vars.includes(n)) setUI("tel", { vars: [...vars, n] });
          setPick("");
        }}
      >
        <input
          list="vt-varnames"
          value={pick}
          placeholder={t("l.pick")}
          aria-label={t("l.pick")}
          onInput={(e) => setPick((e.target as HTMLInputElement).value)}
        />
        <button type="submit">{t("l.add")}</button>
        {names}
      </form>
    </div>
  );
}

// ---- incidents ----
export function IncidentsW() {
  useFrame();
  const tt = T();
  const c = num(tt.PlayerCarMyIncidentCount);
  const lim = incidentLimit(app.S);
  const list = app.race.incidents.slice(-8).reverse();
  const since = app.race.cleanSince();
  return (
    <div>
      <div class={"big " + (lim > 0 && c != null && c >= lim - 4 ? "bad" : "")}>
        {c ?? "—"}x{lim > 0 ? " / " + lim : ""}
      </div>
      <div class="muted small">
        {t("l.clean")} {since != null ? clock(since) : "—"}
      </div>
      {list.length === 0 ? (
        <div class="muted">{c != null && c > 0 ? t("l.noNewIncidents") : t("l.noIncidents")}</div>
      ) : (
        <table class="tbl small">
          <tbody>
            {list.map((i, k) => (
              <tr key={k}>
                <td>+{i.add}x</td>
                <td>
                  {t("l.lap")} {i.lap}
                </td>
                <td>{Math.round(i.pct * 100)}%</td>
                <td class="muted">{i.total}x</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </div>
  );
}

// ---- mini-sectors ----
export function SectorsW() {
  useFrame();
  const ms = app.race.sectors;
  const pct = num(T().LapDistPct) ?? -1;
  const curSec = pct >= 0 ? Math.floor(pct * NSEC) : -1;
  const ideal = ms.ideal();
  const cells = [];
  for (let i = 0; i < NSEC; i++)
    cells.push(<i key={i} class={"sec " + (ms.colors[i] || "") + (i === curSec ? " cur" : "")} title={fix(ms.cur[i], 3)} />);
  return (
    <div>
      <div class="sectors">{cells}</div>
      <div class="row muted small">
        <span>
          {t("l.ideal")} <b>{lapTime(ideal)}</b>
        </span>
        <span title={t("l.bestHereHint")}>
          {t("l.bestHere")} <b>{lapTime(ms.bestLapTime)}</b>
        </span>
        <span>S{curSec + 1}</span>
      </div>
    </div>
  );
}

export const BOOST_VARS = ["DRS_Status", "P2P_Status", "P2P_Count", "EnergyERSBatteryPct"];
export { deltaOf };

// Header and footer items of the relative and standings tables.
import type { Sess } from "../app/session";
import { currentSession, incidentLimit, toNum } from "../app/session";
import { clock, lapTime, signed } from "../app/units";
import { lapsLeft } from "../coach/fuel";
import { deltaOf } from "./delta";
import type { Race } from "./live";
import { arr } from "./live";

export const WETNESS = ["", "wet.1", "wet.2", "wet.3", "wet.4", "wet.5", "wet.6", "wet.7"];

export interface Item {
  key: string;
  text: string;
  hi?: boolean;
}

const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : null);

function sessionName(S: Sess, T: Record<string, unknown>): string {
  const s = currentSession(S, T);
  if (!s) return "";
  return String(s.SessionName ?? s.SessionType ?? "");
}

/** The text of one item; `tr` translates keys such as wetness names. */
export function itemText(
  key: string,
  race: Race,
  tr: (k: string) => string,
  fmt: { temp: (c: number) => string },
): Item {
  const T = race.T;
  const S = race.S;
  switch (key) {
    case "session":
      return { key, text: sessionName(S, T) };
    case "timeleft": {
      const r = num(T.SessionTimeRemain);
      return { key, text: r != null && r >= 0 && r < 600000 ? clock(r) : "" };
    }
    case "lapsleft": {
      const l = lapsLeft(T, race.estLap);
      return { key, text: l ? (l.est ? "~" : "") + l.laps + " " + tr("l.left") : "" };
    }
    case "lap": {
      const lap = num(T.Lap);
      const tot = num(T.SessionLapsTotal);
      return { key, text: lap == null ? "" : tr("l.lap") + " " + lap + (tot != null && tot < 32000 ? " / " + tot : "") };
    }
    case "pos": {
      const p = num(T.PlayerCarPosition);
      return { key, text: p ? "P" + p + " / " + race.field.length : "" };
    }
    case "cpos": {
      const p = num(T.PlayerCarClassPosition);
      return { key, text: p ? "PC" + p : "" };
    }
    case "sof": {
      const s = race.sof();
      return { key, text: s == null ? "" : "SoF " + s };
    }
    case "irc": {
      const v = race.irc.get(race.player);
      return { key, text: v == null ? "" : "iR " + (v > 0 ? "+" : v < 0 ? "−" : "") + Math.abs(v), hi: v != null && v < 0 };
    }
    case "inc": {
      const c = num(T.PlayerCarMyIncidentCount);
      const lim = incidentLimit(S);
      return { key, text: c == null ? "" : c + "x" + (lim > 0 ? " / " + lim : ""), hi: lim > 0 && c != null && c >= lim - 4 };
    }
    case "fuel": {
      const f = num(T.FuelLevel);
      const use = race.fuelUse()?.use;
      return { key, text: f != null && use ? (f / use).toFixed(1) + " " + tr("l.laps").toLowerCase() : "" };
    }
    case "best":
      return { key, text: lapTime(num(T.LapBestLapTime)) };
    case "last":
      return { key, text: lapTime(num(T.LapLastLapTime)) };
    case "delta": {
      const d = deltaOf("best", T);
      return { key, text: d == null ? "" : signed(d, 2) };
    }
    case "tracktemp": {
      const v = num(T.TrackTempCrew) ?? num(T.TrackTemp);
      return { key, text: v == null ? "" : fmt.temp(v) };
    }
    case "airtemp": {
      const v = num(T.AirTemp);
      return { key, text: v == null ? "" : fmt.temp(v) };
    }
    case "wet": {
      const w = num(T.TrackWetness);
      return { key, text: w != null && w >= 1 && w <= 7 ? tr(WETNESS[w]) : "" };
    }
    case "clock": {
      const d = new Date();
      return { key, text: String(d.getHours()).padStart(2, "0") + ":" + String(d.getMinutes()).padStart(2, "0") };
    }
    case "simtime": {
      const s = num(T.SessionTimeOfDay);
      if (s == null) return { key, text: "" };
      const h = Math.floor(s / 3600) % 24;
      const m = Math.floor((s % 3600) / 60);
      return { key, text: String(h).padStart(2, "0") + ":" + String(m).padStart(2, "0") };
    }
    case "cars":
      return { key, text: String(race.field.length) };
    default:
      return { key, text: "" };
  }
}

/** Pit stops, places gained and other per-car facts for the table columns. */
export function carFacts(race: Race, idx: number) {
  const T = race.T;
  const pos = num(arr(T, "CarIdxPosition")[idx]) ?? 0;
  return {
    pos,
    cpos: num(arr(T, "CarIdxClassPosition")[idx]) ?? 0,
    laps: num(arr(T, "CarIdxLapCompleted")[idx]),
    last: num(arr(T, "CarIdxLastLapTime")[idx]),
    best: num(arr(T, "CarIdxBestLapTime")[idx]),
    pit: arr(T, "CarIdxOnPitRoad")[idx] as unknown as boolean | null,
    stops: race.pits.stops[idx] ?? 0,
    tyre: num(arr(T, "CarIdxTireCompound")[idx]),
    grid: race.grid.gridOf(race.S, idx),
  };
}

export { toNum };

// The session-info text: parsed as YAML, and the few facts the live widgets take from it.
import { parse } from "yaml";

export type Sess = Record<string, any>;

/** Parses the session text; an empty object when it does not parse. */
export function parseSession(text: unknown): Sess {
  if (typeof text !== "string" || text.trim() === "") return {};
  try {
    const v = parse(text, { strict: false, uniqueKeys: false, prettyErrors: false, maxAliasCount: 0 });
    return v && typeof v === "object" && !Array.isArray(v) ? (v as Sess) : {};
  } catch {
    return {};
  }
}

export interface Driver {
  idx: number;
  name: string;
  abbrev: string;
  num: string;
  classId: number;
  classShort: string;
  classColor: string;
  car: string;
  carShort: string;
  ir: number;
  lic: string;
  licColor: string;
  inc: number;
  userId: number;
}

function truthy(v: unknown): boolean {
  return v === true || v === 1 || v === "1";
}

export function toNum(v: unknown, fallback = 0): number {
  if (typeof v === "number" && Number.isFinite(v)) return v;
  if (typeof v === "string") {
    const n = parseFloat(v);
    if (Number.isFinite(n)) return n;
  }
  return fallback;
}

/** A colour written as 0xRRGGBB (read by YAML as a number or a text) → "#rrggbb". */
export function colorOf(v: unknown): string {
  let n: number | null = null;
  if (typeof v === "number") n = v;
  else if (typeof v === "string" && /^0x[0-9a-f]+$/i.test(v.trim())) n = parseInt(v.trim().slice(2), 16);
  if (n == null || !Number.isFinite(n)) return "";
  return "#" + (n & 0xffffff).toString(16).padStart(6, "0");
}

const str = (v: unknown) => (v == null ? "" : String(v));

/** The field: drivers who are neither spectators nor the pace car and have a user name. */
export function fieldOf(S: Sess): Driver[] {
  const ds = S?.DriverInfo?.Drivers;
  if (!Array.isArray(ds)) return [];
  const out: Driver[] = [];
  for (const d of ds) {
    if (!d || typeof d !== "object") continue;
    if (truthy(d.IsSpectator) || truthy(d.CarIsPaceCar)) continue;
    const name = str(d.UserName).trim();
    if (!name) continue;
    out.push({
      idx: toNum(d.CarIdx, -1),
      name,
      abbrev: str(d.AbbrevName) || name,
      num: str(d.CarNumber),
      classId: toNum(d.CarClassID, 0),
      classShort: str(d.CarClassShortName),
      classColor: colorOf(d.CarClassColor),
      car: str(d.CarScreenName),
      carShort: str(d.CarScreenNameShort) || str(d.CarScreenName),
      ir: toNum(d.IRating, 0),
      lic: str(d.LicString),
      licColor: colorOf(d.LicColor),
      inc: toNum(d.CurDriverIncidentCount, 0),
      userId: toNum(d.UserID, 0),
    });
  }
  return out.filter((d) => d.idx >= 0);
}

export function playerIdx(S: Sess, T: Record<string, unknown>): number {
  const p = T.PlayerCarIdx;
  if (typeof p === "number" && p >= 0) return p;
  return toNum(S?.DriverInfo?.DriverCarIdx, -1);
}

/** Estimated lap time: the session's estimate, else the best lap, else 100 s. */
export function estLapTime(S: Sess, T: Record<string, unknown>): number {
  const e = toNum(S?.DriverInfo?.DriverCarEstLapTime, 0);
  if (e > 0) return e;
  const b = T.LapBestLapTime;
  if (typeof b === "number" && b > 0) return b;
  return 100;
}

/** Track length in metres from the session text, else from the lap distance, else 4000 m. */
export function trackLength(S: Sess, T: Record<string, unknown>): number {
  const tl = S?.WeekendInfo?.TrackLength;
  if (tl != null) {
    const m = /^\s*([0-9]+(?:\.[0-9]+)?)\s*(km|mi)\b/i.exec(String(tl));
    if (m) {
      const v = parseFloat(m[1]);
      if (v > 0) return m[2].toLowerCase() === "mi" ? v * 1609.34 : v * 1000;
    }
  }
  const d = T.LapDist;
  const p = T.LapDistPct;
  if (typeof d === "number" && typeof p === "number" && d > 50 && p > 0.05) return d / p;
  return 4000;
}

export function numClasses(S: Sess, field: Driver[]): number {
  const n = toNum(S?.WeekendInfo?.NumCarClasses, 0);
  if (n > 0) return n;
  return new Set(field.map((d) => d.classId)).size;
}

export function currentSession(S: Sess, T: Record<string, unknown>): Sess | null {
  const num = typeof T.SessionNum === "number" ? T.SessionNum : toNum(S?.SessionInfo?.CurrentSessionNum, -1);
  const ss = S?.SessionInfo?.Sessions;
  if (!Array.isArray(ss)) return null;
  return ss.find((s: Sess) => toNum(s?.SessionNum, -2) === num) ?? null;
}

export function incidentLimit(S: Sess): number {
  const v = S?.WeekendInfo?.WeekendOptions?.IncidentLimit;
  const n = toNum(v, 0);
  return n > 0 ? n : 0;
}

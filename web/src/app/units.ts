// Unit conversion and number formatting. Telemetry arrives in metres, seconds, m/s, litres, kPa and °C.
import { load, save } from "./storage";

export type Units = "metric" | "imperial";
let units: Units = load<Units>("units", "metric") === "imperial" ? "imperial" : "metric";

export function getUnits(): Units {
  return units;
}
export function setUnits(u: Units): void {
  units = u;
  save("units", u);
}

export const speedUnit = () => (units === "imperial" ? "mph" : "km/h");
export const speedOf = (ms: number) => (units === "imperial" ? ms * 2.236936 : ms * 3.6);
export const tempUnit = () => (units === "imperial" ? "°F" : "°C");
export const tempOf = (c: number) => (units === "imperial" ? (c * 9) / 5 + 32 : c);
export const fuelUnit = () => (units === "imperial" ? "gal" : "L");
export const fuelOf = (l: number) => (units === "imperial" ? l * 0.264172 : l);
export const pressUnit = () => (units === "imperial" ? "psi" : "kPa");
export const pressOf = (kpa: number) => (units === "imperial" ? kpa * 0.145038 : kpa);
export const distUnit = () => (units === "imperial" ? "ft" : "m");
export const distOf = (m: number) => (units === "imperial" ? m * 3.28084 : m);

export function num(v: unknown): number | null {
  return typeof v === "number" && Number.isFinite(v) ? v : null;
}

export function fix(v: number | null | undefined, d = 1): string {
  return v == null || !Number.isFinite(v) ? "—" : v.toFixed(d);
}

/** Lap time as m:ss.mmm (or s.mmm below a minute); "—" when unknown. */
export function lapTime(s: number | null | undefined): string {
  if (s == null || !Number.isFinite(s) || s <= 0) return "—";
  const m = Math.floor(s / 60);
  const r = s - m * 60;
  return m > 0 ? `${m}:${r.toFixed(3).padStart(6, "0")}` : r.toFixed(3);
}

/** h:mm:ss or m:ss. */
export function clock(s: number): string {
  s = Math.max(0, Math.floor(s));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const ss = String(s % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${ss}` : `${m}:${ss}`;
}

/** A difference with its sign; one that rounds to nothing reads "±0", so it is never taken for a value. */
export function signedOrZero(v: number, d = 1): string {
  const s = signed(v, d);
  return Number(s) === 0 ? "±" + s : s;
}

/** A signed number with a real minus sign. */
export function signed(v: number, d = 1): string {
  const a = Math.abs(v).toFixed(d);
  if (Number(a) === 0) return a;
  return (v < 0 ? "−" : "+") + a;
}

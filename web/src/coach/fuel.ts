// Fuel figures, laps left in the race and the pit stop calculator.
import { toNum, type Sess } from "../app/session";

type F = Record<string, unknown>;
const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : null);

/** Fuel per lap: the mean of the last five logged uses, else from the fuel flow and the last lap time. */
export function fuelPerLap(log: number[], T: F, S: Sess): number | null {
  if (log.length) {
    const l = log.slice(-5);
    return l.reduce((a, b) => a + b, 0) / l.length;
  }
  const flow = num(T.FuelUsePerHour);
  const last = num(T.LapLastLapTime);
  if (flow == null || last == null || !(flow > 0) || !(last > 0)) return null;
  const dens = toNum(S?.DriverInfo?.DriverCarFuelKgPerLtr, 0) || 0.75;
  return ((flow / dens) * last) / 3600;
}

export function tankSize(T: F, S: Sess): number {
  const m = toNum(S?.DriverInfo?.DriverCarFuelMaxLtr, 0);
  if (m > 0) return m;
  const f = num(T.FuelLevel);
  const p = num(T.FuelLevelPct);
  if (f != null && p != null && p > 0) return f / p;
  return 45;
}

/** Laps left in the race, and whether it is an estimate from the time remaining. */
export function lapsLeft(T: F, estLap: number): { laps: number; est: boolean } | null {
  const ex = num(T.SessionLapsRemainEx);
  if (ex != null && ex >= 0 && ex < 32000) return { laps: ex, est: false };
  const rem = num(T.SessionTimeRemain);
  if (rem == null || !(rem > 0) || !(rem < 600000)) return null;
  const pos = T.CarIdxPosition;
  let leader = -1;
  if (Array.isArray(pos)) leader = pos.indexOf(1);
  const arr = (n: string) => (Array.isArray(T[n]) ? (T[n] as unknown[]) : []);
  let lt = leader >= 0 ? num(arr("CarIdxLastLapTime")[leader]) : null;
  if (!(lt != null && lt > 0)) lt = leader >= 0 ? num(arr("CarIdxBestLapTime")[leader]) : null;
  if (!(lt != null && lt > 0)) lt = estLap;
  const pct = leader >= 0 ? num(arr("CarIdxLapDistPct")[leader]) : null;
  const toLine = (1 - (pct != null && pct >= 0 ? pct : 0)) * lt;
  return { laps: 1 + Math.max(0, Math.ceil((rem - toLine) / lt)), est: true };
}

export interface PitPlan {
  lapsOfFuel: number;
  tankLaps: number;
  stops: number;
  windowOpen: number | null;
  windowClose: number | null;
  toAdd: number;
}

/**
 * Plans the stops: fuel left, fuel per lap, tank size, laps left in the race, the fraction of the current
 * lap driven and the current lap number.
 */
export function pitPlan(
  fuel: number,
  use: number,
  tank: number,
  left: number | null,
  lapFrac: number,
  lap: number,
  margin: number,
): PitPlan | null {
  if (!(use > 0)) return null;
  const lapsOfFuel = fuel / use;
  const tankLaps = tank / use;
  const plan: PitPlan = { lapsOfFuel, tankLaps, stops: 0, windowOpen: null, windowClose: null, toAdd: 0 };
  if (left == null) return plan;
  const needed = left - lapFrac - lapsOfFuel;
  if (needed > 0.000001) {
    plan.stops = Math.ceil(needed / tankLaps - 0.000001);
    plan.windowOpen = lap + Math.max(0, Math.ceil(left - plan.stops * tankLaps));
    plan.windowClose = lap + Math.floor(lapsOfFuel);
    // Fuel left when the car stops at the end of the window; the rest of the race is shared between the stops.
    const fuelThen = Math.max(0, fuel - Math.floor(lapsOfFuel) * use);
    const remaining = Math.max(0, left - lapFrac - Math.floor(lapsOfFuel));
    const share = (remaining / plan.stops) * use;
    plan.toAdd = Math.max(0, Math.min(tank - fuelThen, share + margin * use - fuelThen));
  }
  return plan;
}

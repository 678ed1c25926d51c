// Fuel figures, laps left in the race and the pit stop calculator.
import { toNum, type Sess } from "../app/session";

type F = Record<string, unknown>;
const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : null);

/** Where a fuel-per-lap figure comes from. */
export type FuelSource = "laps" | "book" | "session";

export interface FuelUse {
  use: number;
  source: FuelSource;
  laps: number; // laps behind the figure
}

/**
 * Fuel used over the distance this page has watched the car drive: from the first frame (or the last
 * refuel) to now, divided by the laps covered. It settles within a lap instead of following the momentary
 * fuel flow, which jumps with every throttle change.
 */
export class FuelTracker {
  private fuel0: number | null = null;
  private dist0 = 0;
  used = 0;
  laps = 0;

  frame(T: F): void {
    const fuel = num(T.FuelLevel);
    const lap = num(T.LapCompleted);
    const pct = num(T.LapDistPct);
    if (fuel == null || lap == null || pct == null || pct < 0 || T.IsOnTrack !== true) return;
    const dist = lap + pct;
    // A refuel, a reset or pit road starts the measurement again.
    if (this.fuel0 == null || fuel > this.fuel0 - this.used + 0.1 || dist < this.dist0 || T.OnPitRoad === true) {
      this.fuel0 = fuel;
      this.dist0 = dist;
      this.used = 0;
      this.laps = 0;
      return;
    }
    this.used = this.fuel0 - fuel;
    this.laps = dist - this.dist0;
  }

  reset(): void {
    this.fuel0 = null;
    this.used = 0;
    this.laps = 0;
  }
}

/**
 * Fuel per lap, steady and with its source: the mean of the last five laps this page logged; else the
 * track book's average for this car and track; else the fuel used over at least half a lap watched. Never
 * the momentary fuel flow, so the figure does not jump while the first lap is driven.
 */
export function fuelPerLap(log: number[], book: number | null, tracker: FuelTracker | null): FuelUse | null {
  if (log.length) {
    const l = log.slice(-5);
    return { use: l.reduce((a, b) => a + b, 0) / l.length, source: "laps", laps: l.length };
  }
  if (book != null && book > 0) return { use: book, source: "book", laps: 0 };
  if (tracker && tracker.laps >= 0.5 && tracker.used > 0) return { use: tracker.used / tracker.laps, source: "session", laps: tracker.laps };
  return null;
}

/** The simulation's momentary estimate (fuel flow times the last lap): shown only as a hint, never planned with. */
export function flowPerLap(T: F, S: Sess): number | null {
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
  if (!(lt > 0)) return null;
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

/**
 * Where the car rejoins after a stop: its position plus the cars that are behind by less than the pit
 * loss, never past the last place of the field (a car level with the driver counts as behind, so the sum
 * alone can pass the field size).
 */
export function rejoinPosition(pos: number, behindWithinLoss: number, fieldSize: number): number | null {
  if (!(pos > 0)) return null;
  return Math.min(pos + Math.max(0, behindWithinLoss), Math.max(pos, fieldSize));
}

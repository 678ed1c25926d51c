// Shift beeps at the shift point, and the shift points estimated from the car's own pull per gear.
import { load, save } from "../app/storage";

export interface ShiftSettings {
  on: boolean;
  mode: "ir" | "custom" | "est";
  lead: number; // s
  pitch: number; // Hz
  vol: number;
  custom: Record<string, number>; // gear → rpm
}

export const SHIFT_DEFAULTS: ShiftSettings = { on: false, mode: "ir", lead: 0.1, pitch: 1500, vol: 0.7, custom: {} };

/** The shift settings of a car (web storage `gn.shift`, keyed by the car's path name or identifier). */
export function shiftSettings(car: string): ShiftSettings {
  const all = load<Record<string, Partial<ShiftSettings>>>("shift", {});
  const s = all && typeof all === "object" ? all[car] : undefined;
  const out = { ...SHIFT_DEFAULTS, ...(s && typeof s === "object" ? s : {}) };
  if (!["ir", "custom", "est"].includes(out.mode)) out.mode = "ir";
  if (!(out.lead >= 0 && out.lead <= 1)) out.lead = SHIFT_DEFAULTS.lead;
  if (!(out.pitch >= 100 && out.pitch <= 5000)) out.pitch = SHIFT_DEFAULTS.pitch;
  if (!(out.vol >= 0 && out.vol <= 1)) out.vol = SHIFT_DEFAULTS.vol;
  if (!out.custom || typeof out.custom !== "object") out.custom = {};
  return out;
}

export function setShiftSettings(car: string, patch: Partial<ShiftSettings>): void {
  const all = { ...load<Record<string, Partial<ShiftSettings>>>("shift", {}) };
  all[car] = { ...shiftSettings(car), ...patch };
  save("shift", all);
}

/** Beeps once per gear at the target rpm, or when the rising rpm will reach it within the lead time. */
export class ShiftBeep {
  private lastRpm: number | null = null;
  private lastT = 0;
  private rate = 0;
  private gear = 0;
  private armed = true;

  /** One frame; returns true when the beep should sound now. */
  frame(t: number, rpm: number, gear: number, throttle: number, target: number | null, topGear: number, lead: number): boolean {
    if (this.lastRpm != null && t > this.lastT) {
      const r = (rpm - this.lastRpm) / (t - this.lastT);
      this.rate = this.rate / 2 + r / 2;
    }
    this.lastRpm = rpm;
    this.lastT = t;
    if (gear !== this.gear) {
      this.gear = gear;
      this.armed = true;
    }
    if (target == null || !(target > 0)) return false;
    if (rpm < target - 500) this.armed = true;
    if (!this.armed || gear < 1 || gear >= topGear || throttle < 0.6) return false;
    if (rpm >= target || (this.rate > 0 && rpm + this.rate * lead >= target)) {
      this.armed = false;
      return true;
    }
    return false;
  }
}

interface Band {
  sum: number;
  n: number;
}

/** Shift points estimated from samples taken flat out: where the next gear pulls harder at the same speed. */
export class ShiftEstimator {
  ratio = new Map<number, { sum: number; n: number; maxRpm: number }>();
  pull = new Map<number, Map<number, Band>>(); // gear → 100-rpm band → pull

  /** One frame's values; taken only flat out in a forward gear, off pit road. */
  sample(throttle: number, brake: number, clutch: number, steer: number, speed: number, rpm: number, gear: number, longAccel: number, pit: boolean): void {
    if (throttle < 0.97 || brake > 0.02 || clutch < 0.95 || Math.abs(steer) > 0.35) return;
    if (speed <= 8 || rpm <= 1000 || pit || !(gear >= 1)) return;
    const r = rpm / speed;
    const g = this.ratio.get(gear) ?? { sum: 0, n: 0, maxRpm: 0 };
    g.sum += r;
    g.n++;
    if (rpm > g.maxRpm) g.maxRpm = rpm;
    this.ratio.set(gear, g);
    const ratio = g.sum / g.n;
    const bands = this.pull.get(gear) ?? new Map<number, Band>();
    const k = Math.floor(rpm / 100);
    const b = bands.get(k) ?? { sum: 0, n: 0 };
    b.sum += longAccel / ratio;
    b.n++;
    bands.set(k, b);
    this.pull.set(gear, bands);
  }

  private pullAt(g: number, rpm: number): number | null {
    const bands = this.pull.get(g);
    if (!bands) return null;
    const k = Math.floor(rpm / 100);
    // A band without three samples borrows the nearest band within 300 rpm.
    for (let d = 0; d <= 3; d++) {
      for (const kk of d ? [k - d, k + d] : [k]) {
        const b = bands.get(kk);
        if (b && b.n >= 3) return b.sum / b.n;
      }
    }
    return null;
  }

  /** Estimated shift rpm per gear (gears with enough samples in it and the next one). */
  estimate(): Record<number, number> {
    const out: Record<number, number> = {};
    for (const [g, a] of this.ratio) {
      const b = this.ratio.get(g + 1);
      if (!b || a.n < 15 || b.n < 15) continue;
      const rg = a.sum / a.n;
      const rn = b.sum / b.n;
      let comparisons = 0;
      let found: number | null = null;
      for (let R = Math.ceil((a.maxRpm * 0.6) / 50) * 50; R <= a.maxRpm; R += 50) {
        const p = this.pullAt(g, R);
        const q = this.pullAt(g + 1, (R * rn) / rg);
        if (p == null || q == null) continue;
        comparisons++;
        if (p * rg <= q * rn) {
          found = R;
          break;
        }
      }
      if (found != null) out[g] = found;
      else if (comparisons >= 5) out[g] = Math.round(a.maxRpm / 50) * 50;
    }
    return out;
  }
}

/** The rpm to beep at in a gear: custom, estimated, or the simulation's shift light. */
export function shiftTarget(
  mode: ShiftSettings["mode"],
  gear: number,
  custom: Record<string, number>,
  est: Record<number, number>,
  slShift: number | null,
  sessShift: number,
  redLine: number,
): number | null {
  if (mode === "custom") {
    const v = Number(custom[String(gear)]);
    return v > 0 ? v : null;
  }
  if (mode === "est") return est[gear] ?? null;
  if (slShift != null && slShift > 0) return slShift;
  if (sessShift > 0) return sessShift;
  return 0.94 * (redLine > 0 ? redLine : 7500);
}

const fnum = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : null);

/** The key of the player's car for its shift settings: the car's path name, else its identifier. */
export function carKey(S: Record<string, any>, player: number): string {
  const ds = S?.DriverInfo?.Drivers;
  if (Array.isArray(ds)) {
    const d = ds.find((x: any) => x && Number(x.CarIdx) === player);
    if (d) {
      if (typeof d.CarPath === "string" && d.CarPath.trim()) return d.CarPath.trim();
      if (d.CarID != null) return "car" + String(d.CarID);
    }
  }
  return "";
}

/** Shift beeps and the shift-point estimate of the player's car, fed with every live frame. */
export class ShiftLive {
  car = "";
  est = new ShiftEstimator();
  private beeper = new ShiftBeep();
  settings: ShiftSettings = SHIFT_DEFAULTS;
  private estimated: Record<number, number> = {};
  private estAt = 0;
  /** Plays a beep (pitch Hz, length ms, volume); null where this screen does not beep. */
  play: ((pitch: number, ms: number, vol: number) => void) | null = null;
  beeps = 0;

  setCar(car: string): void {
    if (car === this.car) return;
    this.car = car;
    this.est = new ShiftEstimator();
    this.estimated = {};
    this.settings = car ? shiftSettings(car) : SHIFT_DEFAULTS;
  }

  reloadSettings(): void {
    this.settings = this.car ? shiftSettings(this.car) : SHIFT_DEFAULTS;
  }

  estimates(): Record<number, number> {
    return this.estimated;
  }

  frame(T: Record<string, unknown>, S: Record<string, any>, now: number): void {
    const rpm = fnum(T.RPM);
    const gear = fnum(T.Gear);
    const speed = fnum(T.Speed);
    if (rpm == null || gear == null || speed == null || T.IsOnTrack !== true) return;
    const throttle = fnum(T.Throttle) ?? 0;
    this.est.sample(throttle, fnum(T.Brake) ?? 0, fnum(T.Clutch) ?? 1, fnum(T.SteeringWheelAngle) ?? 0, speed, rpm, gear, fnum(T.LongAccel) ?? 0, T.OnPitRoad === true);
    if (now - this.estAt > 2000) {
      this.estAt = now;
      this.estimated = this.est.estimate();
    }
    const s = this.settings;
    if (!s.on || !this.play) return;
    const di = S?.DriverInfo ?? {};
    const top = Number(di.DriverCarGearNumForward) || 6;
    const target = shiftTarget(s.mode, gear, s.custom, this.estimated, fnum(T.PlayerCarSLShiftRPM), Number(di.DriverCarSLShiftRPM) || 0, Number(di.DriverCarRedLine) || 0);
    if (this.beeper.frame(now / 1000, rpm, gear, throttle, target, top, s.lead)) {
      this.beeps++;
      this.play(s.pitch, 75, s.vol);
    }
  }
}

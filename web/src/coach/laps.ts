// Laps recorded by this page: one row per 5 m of lap distance, braking zones and lap-clock lookups.

export const BIN = 5;
/** speed (m/s), lap clock at the bin start (s), throttle, brake, gear, steering (rad), rpm */
export type Row = [number, number, number, number, number, number, number];

export interface PageLap {
  n: number;
  time: number;
  fuel?: number;
  bins: (Row | undefined)[];
  vmax: number;
  maxBin: number;
  pit: boolean;
}

interface Rec {
  n: number;
  completed: number;
  fuel0: number | null;
  bins: (Row | undefined)[];
  rows: number;
  maxBin: number;
  vmax: number;
  pit: boolean;
  lastClock: number;
  prev: { d: number; clock: number; bin: number; speed: number } | null;
}

const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : null);

export class LapRecorder {
  laps: PageLap[] = [];
  fuelLog: number[] = [];
  cur: Rec | null = null;
  private pending: { rec: Rec; at: number } | null = null;
  version = 0;

  constructor(private keep = 40) {}

  reset(): void {
    this.laps = [];
    this.fuelLog = [];
    this.cur = null;
    this.pending = null;
    this.version++;
  }

  private start(T: Record<string, unknown>, completed: number): void {
    this.cur = {
      n: num(T.Lap) ?? completed + 1,
      completed,
      fuel0: num(T.FuelLevel),
      bins: [],
      rows: 0,
      maxBin: -1,
      vmax: 0,
      pit: false,
      lastClock: 0,
      prev: null,
    };
  }

  private finish(rec: Rec, T: Record<string, unknown>): void {
    if (rec.maxBin < 0) return;
    const coverage = rec.rows / (rec.maxBin + 1);
    const last = num(T.LapLastLapTime);
    const time = last != null && last > 0 ? last : rec.lastClock;
    if (!(coverage > 0.9) || !(time > 0)) return;
    const f = num(T.FuelLevel);
    const fuel = rec.fuel0 != null && f != null ? rec.fuel0 - f : undefined;
    if (fuel != null && fuel > 0 && !rec.pit) {
      this.fuelLog.push(fuel);
      if (this.fuelLog.length > 50) this.fuelLog.shift();
    }
    this.laps.push({ n: rec.n, time, fuel, bins: rec.bins, vmax: rec.vmax, maxBin: rec.maxBin, pit: rec.pit });
    if (this.laps.length > this.keep) this.laps.shift();
    this.version++;
  }

  /** Called on every live frame. */
  frame(T: Record<string, unknown>, now: number): void {
    if (this.pending && now >= this.pending.at) {
      const p = this.pending;
      this.pending = null;
      this.finish(p.rec, T);
    }
    const d = num(T.LapDist);
    const completed = num(T.LapCompleted);
    if (d == null || completed == null || T.IsOnTrack !== true) return;
    if (!this.cur || this.cur.completed !== completed) {
      const old = this.cur;
      if (old && completed === old.completed + 1 && old.rows > 0) this.pending = { rec: old, at: now + 400 };
      this.start(T, completed);
    }
    const rec = this.cur!;
    const speed = num(T.Speed) ?? 0;
    if (speed > rec.vmax) rec.vmax = speed;
    if (T.OnPitRoad === true) rec.pit = true;
    const clock = num(T.LapCurrentLapTime);
    if (clock == null || d < 0) return;
    if (d < 60 && clock > 8) return;
    if (rec.prev && clock < rec.prev.clock) rec.prev = null;
    rec.lastClock = clock;
    const b = Math.floor(d / BIN);
    if (b >= 12000) return;
    const mk = (sp: number, ck: number): Row => [
      sp,
      ck,
      num(T.Throttle) ?? 0,
      num(T.Brake) ?? 0,
      num(T.Gear) ?? 0,
      num(T.SteeringWheelAngle) ?? 0,
      num(T.RPM) ?? 0,
    ];
    const put = (k: number, row: Row) => {
      if (rec.bins[k]) return;
      rec.bins[k] = row;
      rec.rows++;
      if (k > rec.maxBin) rec.maxBin = k;
    };
    const p = rec.prev;
    if (!p || d < p.d || d - p.d > 150) {
      if (b === 0) put(0, mk(speed, Math.max(0, clock - d / Math.max(speed, 1))));
      else put(b, mk(speed, clock));
    } else {
      for (let k = p.bin + 1; k <= b; k++) {
        const x = k * BIN;
        const f = d > p.d ? (x - p.d) / (d - p.d) : 1;
        put(k, mk(p.speed + (speed - p.speed) * f, p.clock + (clock - p.clock) * f));
      }
    }
    rec.prev = { d, clock, bin: b, speed };
  }

  best(): PageLap | null {
    let b: PageLap | null = null;
    for (const l of this.laps) if (!b || l.time < b.time) b = l;
    return b;
  }

  last(): PageLap | null {
    return this.laps.length ? this.laps[this.laps.length - 1] : null;
  }
}

/** Rows 0..maxBin with a missing row replaced by the last present row before it. */
export function lapSeries(lap: { bins: (Row | undefined)[]; maxBin: number }): (Row | undefined)[] {
  const out: (Row | undefined)[] = new Array(lap.maxBin + 1);
  let lastRow: Row | undefined;
  for (let i = 0; i <= lap.maxBin; i++) {
    const r = lap.bins[i];
    if (r) lastRow = r;
    out[i] = lastRow;
  }
  return out;
}

/** Lap clock at distance d from a lap's rows, or null. */
export function lapTimeAt(rows: (Row | undefined)[], d: number): number | null {
  const i = Math.floor(d / BIN);
  const a = rows[i];
  if (!a) return null;
  const b = rows[i + 1];
  if (!b) return a[1];
  const f = (d - i * BIN) / BIN;
  return a[1] + (b[1] - a[1]) * f;
}

export interface Zone {
  i: number;
  v: number;
  vmin: number;
  imin: number;
  end: number;
}

/** Braking zones of a lap series (speed drop above minDrop m/s; scan of at most maxScan bins). */
export function brakeZones(series: (Row | undefined)[], maxScan = 120, minDrop = 4): Zone[] {
  const zones: Zone[] = [];
  let i = 1;
  while (i < series.length) {
    const r = series[i];
    const p = series[i - 1];
    if (r && p && r[3] > 0.12 && p[3] <= 0.12) {
      let vmin = r[0];
      let imin = i;
      let j = i;
      let scanned = 0;
      while (j < series.length && scanned < maxScan) {
        const s = series[j];
        if (!s) break;
        if (s[2] > 0.6 && s[3] < 0.05) break;
        if (s[0] < vmin) {
          vmin = s[0];
          imin = j;
        }
        j++;
        scanned++;
      }
      if (r[0] - vmin > minDrop || minDrop < 0) zones.push({ i, v: r[0], vmin, imin, end: j });
      i = Math.max(j, i + 1);
    } else i++;
  }
  return zones;
}

// The live race model: what every widget reads, updated on each frame and on each session text.
import {
  estLapTime,
  fieldOf,
  numClasses,
  playerIdx,
  trackLength,
  type Driver,
  type Sess,
} from "../app/session";
import type { Frame } from "../app/stream";
import { LapRecorder, lapSeries, lapTimeAt, type Row } from "../coach/laps";
import { MiniSectors } from "../coach/sectors";
import { FuelTracker, fuelPerLap, type FuelUse } from "../coach/fuel";
import { carKey, ShiftLive } from "../coach/shift";
import { ratingChanges, strengthOfField } from "./rating";
import { Grid, PitCounter } from "./trackers";
import { TrackMaps } from "../maps/live";
import { pageMapIO } from "../maps/io";

const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : null);

export function arr(T: Frame, name: string): (number | null)[] {
  const v = T[name];
  return Array.isArray(v) ? (v as (number | null)[]) : [];
}

export interface Incident {
  lap: number;
  pct: number;
  add: number;
  total: number;
  at: number;
}

export interface LapStats {
  frames: number;
  full: number;
  braking: number;
  coasting: number;
  slip: number;
}

class Ring<T> {
  buf: T[] = [];
  constructor(public max: number) {}
  push(v: T) {
    this.buf.push(v);
    if (this.buf.length > this.max * 1.25) this.buf.splice(0, this.buf.length - this.max);
  }
}

export class Race {
  S: Sess = {};
  T: Frame = {};
  field: Driver[] = [];
  byIdx = new Map<number, Driver>();
  player = -1;
  multiClass = false;
  estLap = 100;
  trackLen = 4000;
  pits = new PitCounter();
  grid = new Grid();
  laps = new LapRecorder();
  sectors = new MiniSectors();
  fuel = new FuelTracker();
  shift = new ShiftLive();
  /** The track book's average fuel per lap for this car and track, once known. */
  bookFuel: number | null = null;
  map = new TrackMaps(pageMapIO);
  incidents: Incident[] = [];
  private lastInc: number | null = null;
  irc = new Map<number, number>();
  private ircAt = -1e9;
  stats: LapStats = { frames: 0, full: 0, braking: 0, coasting: 0, slip: 0 };
  lastStats: LapStats | null = null;
  private statsLap = -1;
  trace = new Ring<[number, number, number, number, number]>(60 * 30); // t, throttle, brake, clutch, steer
  gg = new Ring<[number, number]>(90);
  gapHist = new Ring<{ t: number; gaps: Map<number, number> }>(60 * 10);
  private lastGapAt = -1e9;
  private sessionNum = NaN;
  now = 0;

  onSession(S: Sess): void {
    this.S = S;
    this.field = fieldOf(S);
    this.byIdx = new Map(this.field.map((d) => [d.idx, d]));
    this.multiClass = numClasses(S, this.field) > 1;
    this.ircAt = -1e9;
    this.refresh();
    this.map.onSession(S, this.trackLen);
    this.shift.setCar(carKey(S, this.player));
  }

  private refresh(): void {
    this.player = playerIdx(this.S, this.T);
    this.estLap = estLapTime(this.S, this.T);
    this.trackLen = trackLength(this.S, this.T);
  }

  onFrame(T: Frame, now: number): void {
    this.T = T;
    this.now = now;
    this.refresh();
    const session = num(T.SessionNum) ?? 0;
    if (session !== this.sessionNum) {
      if (!Number.isNaN(this.sessionNum)) {
        this.incidents = [];
        this.lastInc = null;
        this.gapHist.buf = [];
      }
      this.sessionNum = session;
    }
    this.pits.frame(session, T.CarIdxOnPitRoad);
    this.grid.frame(session, num(T.SessionState) ?? 0, T.CarIdxPosition);
    this.laps.frame(T, now);
    this.fuel.frame(T);
    this.shift.frame(T, this.S, now);
    const onTrack = T.IsOnTrack === true;
    this.sectors.frame(num(T.LapDistPct), num(T.SessionTime), onTrack, session);
    this.map.frame(T);
    if (now - this.ircAt >= 1000) {
      this.ircAt = now;
      this.computeIrc();
    }
    this.trackIncidents(T, now);
    this.trackStats(T);
    const st = num(T.SessionTime) ?? now / 1000;
    this.trace.push([st, num(T.Throttle) ?? 0, num(T.Brake) ?? 0, num(T.Clutch) ?? 0, num(T.SteeringWheelAngle) ?? 0]);
    const lat = num(T.LatAccel);
    const lon = num(T.LongAccel);
    if (lat != null && lon != null) this.gg.push([lat / 9.81, lon / 9.81]);
    if (now - this.lastGapAt >= 1000) {
      this.lastGapAt = now;
      this.trackGaps(st);
    }
  }

  private computeIrc(): void {
    const pos = arr(this.T, "CarIdxPosition");
    const cpos = arr(this.T, "CarIdxClassPosition");
    this.irc = ratingChanges(
      this.field,
      (i) => num(pos[i]) ?? 0,
      (i) => num(cpos[i]) ?? 0,
      this.multiClass,
    );
  }

  sof(): number | null {
    const me = this.byIdx.get(this.player);
    const cls = me ? me.classId : this.field[0]?.classId;
    return strengthOfField(this.field.filter((d) => d.classId === cls).map((d) => d.ir));
  }

  /** Seconds of session time since the last incident (or since the page joined). */
  cleanSince(): number | null {
    const st = num(this.T.SessionTime);
    if (st == null) return null;
    if (this.cleanFrom == null) this.cleanFrom = st;
    return Math.max(0, st - this.cleanFrom);
  }
  private cleanFrom: number | null = null;

  private trackIncidents(T: Frame, now: number): void {
    const c = num(T.PlayerCarMyIncidentCount);
    if (c == null) return;
    if (this.lastInc != null && c > this.lastInc) {
      this.cleanFrom = num(T.SessionTime);
      this.incidents.push({ lap: num(T.Lap) ?? 0, pct: num(T.LapDistPct) ?? 0, add: c - this.lastInc, total: c, at: now });
      if (this.incidents.length > 200) this.incidents.shift();
    }
    this.lastInc = c;
  }

  private trackStats(T: Frame): void {
    const lap = num(T.Lap) ?? 0;
    if (lap !== this.statsLap) {
      if (this.stats.frames > 30) this.lastStats = this.stats;
      this.stats = { frames: 0, full: 0, braking: 0, coasting: 0, slip: 0 };
      this.statsLap = lap;
    }
    if (T.IsOnTrack !== true) return;
    const th = num(T.Throttle) ?? 0;
    const br = num(T.Brake) ?? 0;
    const s = this.stats;
    s.frames++;
    if (th > 0.95) s.full++;
    if (br > 0.05) s.braking++;
    if (th < 0.05 && br < 0.05) s.coasting++;
    const vx = num(T.VelocityX) ?? 0;
    const vy = num(T.VelocityY) ?? 0;
    if (vx > 5 && Math.abs(Math.atan2(vy, vx)) > 0.05) s.slip++;
  }

  private trackGaps(st: number): void {
    const est = arr(this.T, "CarIdxEstTime");
    const pct = arr(this.T, "CarIdxLapDistPct");
    const me = this.player;
    const mine = num(est[me]);
    if (mine == null || !(num(pct[me])! >= 0)) return;
    const L = this.estLap;
    const gaps = new Map<number, number>();
    for (const d of this.field) {
      if (d.idx === me) continue;
      const e = num(est[d.idx]);
      const p = num(pct[d.idx]);
      if (e == null || p == null || p < 0) continue;
      let g = e - mine;
      while (g > L / 2) g -= L;
      while (g < -L / 2) g += L;
      gaps.set(d.idx, g);
    }
    this.gapHist.push({ t: st, gaps });
  }

  /** Fuel per lap with its source (laps logged, track book, or the distance watched). */
  fuelUse(): FuelUse | null {
    return fuelPerLap(this.laps.fuelLog, this.bookFuel, this.fuel);
  }

  /** Delta of the "own" source: clock of the page's best lap at distance d. */
  ownAt = (d: number): number | null => {
    const b = this.laps.best();
    if (!b) return null;
    return lapTimeAt(b.bins as (Row | undefined)[], d);
  };

  bestSeries(): (Row | undefined)[] | null {
    const b = this.laps.best();
    return b ? lapSeries(b) : null;
  }

  driver(idx: number): Driver | undefined {
    return this.byIdx.get(idx);
  }
}

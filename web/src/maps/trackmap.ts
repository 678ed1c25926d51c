// Track maps: the circuit outline built from the driver's clean laps, with the best and the estimated
// ideal line and their braking points. Laps are sampled every frame, resampled to N points at equal lap
// fractions, averaged into the outline (up to 8 laps) and kept per track in a track-map record, which
// the program stores for every screen (/api/map).

export type Src = "geo" | "dr";

export interface BrakePt {
  i: number; // point index where braking starts
  v: number; // speed there
  vmin: number; // lowest speed before the throttle returns
}

/** A line of N points: position, speed, brake, throttle and lap clock per point. */
export interface Line {
  x: number[];
  y: number[];
  v: number[];
  b: number[];
  th: number[];
  t: number[];
}

export interface ResLap extends Line {
  n: number;
  N: number;
  time: number;
  brakes: BrakePt[];
  src: Src;
  len: number;
}

export interface MapRecord {
  key: string;
  name: string;
  N: number;
  src: Src;
  geo: { lat: number; lon: number } | null;
  len: number;
  laps: number;
  x: number[];
  y: number[];
  best?: Line & { time: number; brakes: BrakePt[] };
  ideal?: Line & { st: number[]; time: number; brakes: BrakePt[] };
  updated: number;
  community?: boolean;
  commTime?: number;
  ownLaps?: number;
}

export const SECTORS = 40;
export const AVG_LAPS = 8;
export const KEEP_LAPS = 30;

/** Points of a lap or outline for a track length in metres: one per 5 m, 400 to 3000. */
export function pointsFor(len: number): number {
  const n = Number.isFinite(len) && len > 0 ? Math.round(len / 5) : 0;
  return Math.max(400, Math.min(3000, n));
}

/**
 * The map key of a session: "t" and the track identifier ("demo_" for the demo), with the game key and
 * "_" after the prefix for games other than iRacing. Null without a track identifier.
 */
export function mapKey(trackId: unknown, game: string, demo: boolean): string | null {
  const id = typeof trackId === "number" ? trackId : typeof trackId === "string" ? Number(trackId.trim()) : NaN;
  if (!Number.isInteger(id) || id < 0) return null;
  const prefix = demo ? "demo_" : "t";
  const g = (game || "iracing").toLowerCase();
  const gamePart = demo || g === "iracing" ? "" : g.replace(/[^a-z0-9]/g, "") + "_";
  const key = prefix + gamePart + id;
  return /^[A-Za-z0-9_-]{1,64}$/.test(key) ? key : null;
}

// ---- braking points ----

/** Braking points of a line: brake rising above 0.12, scanned up to 400 points for the lowest speed. */
export function brakePoints(l: Pick<Line, "v" | "b" | "th">): BrakePt[] {
  const out: BrakePt[] = [];
  const n = l.b.length;
  let i = 1;
  while (i < n) {
    if (l.b[i] > 0.12 && l.b[i - 1] <= 0.12) {
      let vmin = l.v[i];
      let j = i;
      for (let k = 0; k < 400 && j < n; k++, j++) {
        if (l.th[j] > 0.6 && l.b[j] < 0.05) break;
        if (l.v[j] < vmin) vmin = l.v[j];
      }
      out.push({ i, v: l.v[i], vmin });
      i = Math.max(j, i + 1);
    } else i++;
  }
  return out;
}

// ---- sampling ----

const SAMPLE = 7; // fraction, x, y, speed, throttle, brake, lap clock

/** The samples of one lap in a growing typed array, so that a frame adds numbers without allocating. */
export class LapSamples {
  buf = new Float64Array(SAMPLE * 4096);
  count = 0;
  n = 0; // LapCompleted of the lap
  bad = false;
  why = ""; // what made the lap unusable (for the browser tests' messages)
  late = false; // joined after the line: only the part from startPct on was driven
  spoiled = false; // unusable for another reason (off the track, the pits, a gap in the data...)
  startPct = 0;
  inc0: number | null = null;
  pitAtEnd = false;

  reset(n: number): void {
    this.count = 0;
    this.n = n;
    this.bad = false;
    this.why = "";
    this.late = false;
    this.spoiled = false;
    this.startPct = 0;
    this.inc0 = null;
    this.pitAtEnd = false;
  }

  push(pct: number, x: number, y: number, v: number, th: number, b: number, t: number): void {
    if ((this.count + 1) * SAMPLE > this.buf.length) {
      const nb = new Float64Array(this.buf.length * 2);
      nb.set(this.buf);
      this.buf = nb;
    }
    const o = this.count * SAMPLE;
    const B = this.buf;
    B[o] = pct;
    B[o + 1] = x;
    B[o + 2] = y;
    B[o + 3] = v;
    B[o + 4] = th;
    B[o + 5] = b;
    B[o + 6] = t;
    this.count++;
  }

  at(i: number, k: number): number {
    return this.buf[i * SAMPLE + k];
  }
}

/**
 * Resamples a lap to N points at fractions i / N by linear interpolation; for dead reckoning the
 * closing error (last sample minus first) is spread over the lap by fraction so that the outline closes.
 */
export function resample(s: LapSamples, N: number, src: Src, len: number): ResLap {
  const line: Line = { x: [], y: [], v: [], b: [], th: [], t: [] };
  const c = s.count;
  let ex = 0;
  let ey = 0;
  if (src === "dr" && c > 1) {
    ex = s.at(c - 1, 1) - s.at(0, 1);
    ey = s.at(c - 1, 2) - s.at(0, 2);
  }
  let j = 0;
  for (let i = 0; i < N; i++) {
    const f = i / N;
    while (j < c - 2 && s.at(j + 1, 0) < f) j++;
    const f0 = s.at(j, 0);
    const f1 = s.at(Math.min(j + 1, c - 1), 0);
    let w = f1 > f0 ? (f - f0) / (f1 - f0) : 0;
    w = Math.max(0, Math.min(1, w));
    const val = (k: number) => s.at(j, k) + (s.at(Math.min(j + 1, c - 1), k) - s.at(j, k)) * w;
    line.x.push(val(1) - ex * f);
    line.y.push(val(2) - ey * f);
    line.v.push(val(3));
    line.th.push(val(4));
    line.b.push(val(5));
    line.t.push(val(6));
  }
  const time = c ? s.at(c - 1, 6) : 0;
  return { ...line, n: s.n, N, time, brakes: brakePoints(line), src, len };
}

export interface SampleIn {
  sessionTime: number | null;
  pct: number | null;
  completed: number | null;
  lat: number | null;
  lon: number | null;
  yaw: number | null;
  vx: number | null;
  vy: number | null;
  speed: number;
  throttle: number;
  brake: number;
  clock: number;
  onTrack: boolean; // IsOnTrack and not off the track surface
  offNote?: string; // what said the car was off the track
  pit: boolean;
  incidents: number | null;
}

/**
 * Takes the samples of the driver's laps and hands each finished raw lap on. A lap joined after the line
 * (a page opened mid-lap) cannot go into the map, but its clean part is kept: when the next lap comes
 * back clean to where that one was joined, the two make one whole clean lap of the track, handed to
 * `looped` for the outline.
 */
export class MapSampler {
  cur = new LapSamples();
  private spare = new LapSamples();
  /** The clean part of a lap joined late, waiting for the next lap to reach its start; null when none. */
  head: LapSamples | null = null;
  private headBuf = new LapSamples();
  private last: { t: number; pct: number; yaw: number; vx: number; vy: number } | null = null;
  private x = 0;
  private y = 0;
  origin: { lat: number; lon: number } | null = null;
  src: Src | null = null;

  constructor(
    private finished: (s: LapSamples) => void,
    private looped: (head: LapSamples, rest: LapSamples) => void = () => {},
  ) {}

  /** Forgets the lap in progress (a new track, or the driver asked for a new outline). */
  markBad(why = "reset"): void {
    this.cur.bad = true;
    this.cur.spoiled = true;
    this.cur.why ||= why;
    this.head = null;
  }

  /**
   * How much of a whole clean lap the samples so far hold (0 to 1), counting a lap joined late together
   * with the next; null when the lap in progress cannot give one.
   */
  progress(): number | null {
    const c = this.cur;
    if (c.spoiled) return null;
    if (!c.count) return 0;
    const pct = c.at(c.count - 1, 0);
    if (this.head) return Math.min(1, 1 - this.head.startPct + pct);
    return c.late ? Math.max(0, pct - c.startPct) : pct;
  }

  frame(f: SampleIn): void {
    if (f.sessionTime == null || f.pct == null || f.completed == null) return;
    const geo = f.lat != null && f.lon != null && Math.abs(f.lat) > 0.001;
    const dr = f.yaw != null && f.vx != null;
    if (!geo && !dr) return;
    const src: Src = geo ? "geo" : "dr";
    if (this.src !== src) {
      // Another kind of position data: the lap so far cannot be finished with it.
      this.src = src;
      this.markBad("source");
      this.last = null;
    }
    if (f.completed !== this.cur.n || this.cur.count === 0 && this.last == null) {
      const onward = f.completed === this.cur.n + 1 && this.cur.count > 0;
      this.head = null;
      if (onward) {
        this.cur.pitAtEnd = f.pit;
        const done = this.cur;
        this.cur = this.spare;
        // The clean part of a lap joined late waits for the next lap, in a buffer of its own.
        if (done.late && !done.spoiled && !f.pit && done.count > 1) {
          this.spare = this.headBuf;
          this.headBuf = done;
          this.head = done;
        } else this.spare = done;
        this.finished(done);
      }
      this.cur.reset(f.completed);
      this.cur.startPct = f.pct;
      this.cur.inc0 = f.incidents;
      if (f.pct > 0.03) {
        this.cur.bad = this.cur.late = true;
        this.cur.why = "joined late";
      }
      this.x = 0;
      this.y = 0;
      this.last = null;
    }
    const lap = this.cur;
    const prev = this.last;
    const dt = prev ? f.sessionTime - prev.t : 0;
    // 0.2 s itself passes: session times are sums of frame steps, so a step of exactly 0.2 s may read
    // a hair above it.
    if (prev && (dt < 0 || dt > 0.2 + 1e-6)) this.markBad("time step " + dt.toFixed(2));
    let x: number;
    let y: number;
    if (geo) {
      if (!this.origin) this.origin = { lat: f.lat!, lon: f.lon! };
      x = (f.lon! - this.origin.lon) * Math.cos((this.origin.lat * Math.PI) / 180) * 111320;
      y = (f.lat! - this.origin.lat) * 110540;
    } else {
      if (prev && dt > 0 && dt <= 0.2 + 1e-6) {
        let dy = f.yaw! - prev.yaw;
        while (dy > Math.PI) dy -= 2 * Math.PI;
        while (dy < -Math.PI) dy += 2 * Math.PI;
        const yaw = prev.yaw + dy / 2;
        const vx = (prev.vx + f.vx!) / 2;
        const vy = (prev.vy + (f.vy ?? 0)) / 2;
        this.x += (vx * Math.cos(yaw) - vy * Math.sin(yaw)) * dt;
        this.y += (vx * Math.sin(yaw) + vy * Math.cos(yaw)) * dt;
      }
      x = this.x;
      y = this.y;
    }
    if (!f.onTrack) this.markBad(f.offNote || "off track");
    else if (f.pit) this.markBad("pit road");
    else if (prev && f.pct < prev.pct - 0.02) this.markBad("went back");
    if (!prev || dt > 0) lap.push(f.pct, x, y, f.speed, f.throttle, f.brake, f.clock);
    // Back at the point where the lap joined late began: one whole clean lap of the track is driven.
    const head = this.head;
    if (head && !lap.spoiled && f.pct >= head.startPct + LOOP_OVERLAP) {
      this.head = null;
      this.looped(head, lap);
    }
    if (!prev) this.last = { t: f.sessionTime, pct: f.pct, yaw: f.yaw ?? 0, vx: f.vx ?? 0, vy: f.vy ?? 0 };
    else {
      prev.t = f.sessionTime;
      prev.pct = f.pct;
      prev.yaw = f.yaw ?? 0;
      prev.vx = f.vx ?? 0;
      prev.vy = f.vy ?? 0;
    }
  }
}

/** How far past the joining point the next lap goes before the two are taken as one whole lap. */
const LOOP_OVERLAP = 0.005;

/**
 * One whole lap of the track from the part of a lap joined late (`head`, from its startPct to the line)
 * and the next lap up to that point (`rest`): resampled to N points like a lap, for the outline only (it
 * has no lap time, so it gives no best or ideal line). For dead reckoning, `rest` continues from where
 * `head` ended, and the closing error is spread over the lap from the joining point on.
 */
export function loopLap(head: LapSamples, rest: LapSamples, N: number, src: Src, len: number): ResLap {
  const k = Math.min(N - 1, Math.ceil(head.startPct * N));
  const shift = k / N;
  // The samples in driving order, at fractions from the joining point: head, then rest continuing from
  // where head ended.
  const all = new LapSamples();
  const last = head.count - 1;
  const ox = src === "dr" ? head.at(last, 1) : 0;
  const oy = src === "dr" ? head.at(last, 2) : 0;
  const add = (to: LapSamples, s: LapSamples, i: number, df: number, dx: number, dy: number) =>
    to.push(s.at(i, 0) + df, s.at(i, 1) + dx, s.at(i, 2) + dy, s.at(i, 3), s.at(i, 4), s.at(i, 5), 0);
  for (let i = 0; i < head.count; i++) add(all, head, i, -shift, 0, 0);
  for (let i = 0; i < rest.count; i++) add(all, rest, i, 1 - shift, ox, oy);
  // Cut exactly at fractions 0 and 1, so that the closing error is measured over one lap, no more.
  const loop = new LapSamples();
  const cut = (f: number) => {
    let j = 0;
    while (j < all.count - 2 && all.at(j + 1, 0) < f) j++;
    const f0 = all.at(j, 0), f1 = all.at(j + 1, 0);
    const w = f1 > f0 ? Math.max(0, Math.min(1, (f - f0) / (f1 - f0))) : 0;
    const v = (c: number) => all.at(j, c) + (all.at(j + 1, c) - all.at(j, c)) * w;
    loop.push(f, v(1), v(2), v(3), v(4), v(5), 0);
  };
  cut(0);
  for (let i = 0; i < all.count; i++) if (all.at(i, 0) > 0 && all.at(i, 0) < 1) add(loop, all, i, 0, 0, 0);
  cut(1);
  const r = resample(loop, N, src, len);
  // Point j of the resampled loop lies at lap fraction j / N + shift: turn it back to the lap's own order.
  const turn = (a: number[], by = 0) => a.map((_, i) => a[(i - k + N) % N] - by);
  // Dead reckoning starts every lap at the line: the outline is moved so that it does too, which keeps
  // it in the frame of the own line drawn over it and of the laps averaged into it later.
  const bx = src === "dr" ? r.x[(N - k) % N] : 0;
  const by = src === "dr" ? r.y[(N - k) % N] : 0;
  const line = { x: turn(r.x, bx), y: turn(r.y, by), v: turn(r.v), b: turn(r.b), th: turn(r.th), t: turn(r.t) };
  return { ...line, n: rest.n, N, time: 0, brakes: [], src, len };
}

/** A map whose outline is one lap and nothing else (no best or ideal line yet). */
export function outlineMap(lap: ResLap, meta: MergeMeta): MapRecord {
  return { key: meta.key, name: meta.name, N: lap.N, src: lap.src, geo: lap.src === "geo" ? meta.geo : null, len: lap.len, laps: 1, x: lap.x.slice(), y: lap.y.slice(), updated: meta.now };
}

/** Whether a raw lap may go into the map: not bad, 200 samples or more, from ≤ 3 % to ≥ 97 % of the lap. */
export function lapUsable(s: LapSamples): boolean {
  if (s.bad || s.count < 200) return false;
  return s.at(0, 0) <= 0.03 && s.at(s.count - 1, 0) >= 0.97;
}

// ---- merging ----

function copyLine(l: Line, from = 0, to = l.x.length): Line {
  return {
    x: l.x.slice(from, to),
    y: l.y.slice(from, to),
    v: l.v.slice(from, to),
    b: l.b.slice(from, to),
    th: l.th.slice(from, to),
    t: l.t.slice(from, to),
  };
}

/** Start and end (exclusive) point of sector k of N points cut into 40 sectors of equal point count. */
export function sectorRange(N: number, k: number): [number, number] {
  return [Math.floor((k * N) / SECTORS), Math.floor(((k + 1) * N) / SECTORS)];
}

function sectorTime(l: Line & { time: number }, N: number, k: number): number {
  const [a, b] = sectorRange(N, k);
  const end = b >= N ? l.time : l.t[b];
  return end - l.t[a];
}

/** The ideal lap: per sector the fastest of the recorded laps and the previous ideal's sectors. */
export function idealOf(laps: ResLap[], prev: MapRecord["ideal"] | undefined, N: number): NonNullable<MapRecord["ideal"]> | undefined {
  const cands: { line: Line & { time: number }; st: (k: number) => number }[] = laps
    .filter((l) => l.N === N && l.time > 0)
    .map((l) => ({ line: l, st: (k: number) => sectorTime(l, N, k) }));
  if (prev && prev.x.length === N && prev.st.length === SECTORS) cands.push({ line: prev, st: (k) => prev.st[k] });
  if (!cands.length) return undefined;
  const out: Line = { x: [], y: [], v: [], b: [], th: [], t: [] };
  const st: number[] = [];
  let sum = 0;
  for (let k = 0; k < SECTORS; k++) {
    let best = cands[0];
    let bt = best.st(k);
    for (const c of cands) {
      const t = c.st(k);
      if (t > 0 && (!(bt > 0) || t < bt)) {
        best = c;
        bt = t;
      }
    }
    const [a, b] = sectorRange(N, k);
    const l = best.line;
    for (let i = a; i < b; i++) {
      out.x.push(l.x[i]);
      out.y.push(l.y[i]);
      out.v.push(l.v[i]);
      out.b.push(l.b[i]);
      out.th.push(l.th[i]);
      out.t.push(sum + (l.t[i] - l.t[a]));
    }
    st.push(bt);
    sum += bt;
  }
  return { ...out, st, time: sum, brakes: brakePoints(out) };
}

export interface MergeMeta {
  key: string;
  name: string;
  geo: { lat: number; lon: number } | null;
  now: number;
}

/**
 * Merges a finished lap into the map: the outline is averaged while fewer than 8 laps went in (a
 * community outline of the same point count and source is kept and only counts the own lap), the best
 * lap and the ideal lap are brought up to date from `recorded` (the last laps, this one included).
 */
export function mergeLap(map: MapRecord | null, lap: ResLap, recorded: ResLap[], meta: MergeMeta): MapRecord {
  let m: MapRecord;
  if (map && map.community && map.N === lap.N && map.src === lap.src) {
    m = { ...map, laps: 0, ownLaps: (map.ownLaps ?? 0) + 1 };
  } else if (!map || map.N !== lap.N || map.src !== lap.src) {
    m = { key: meta.key, name: meta.name, N: lap.N, src: lap.src, geo: lap.src === "geo" ? meta.geo : null, len: lap.len, laps: 0, x: lap.x.slice(), y: lap.y.slice(), updated: meta.now };
  } else {
    m = { ...map };
    if (m.laps < AVG_LAPS) {
      const w = m.laps / (m.laps + 1);
      m.x = m.x.map((x, i) => x * w + lap.x[i] * (1 - w));
      m.y = m.y.map((y, i) => y * w + lap.y[i] * (1 - w));
    }
  }
  if (!m.community) m.laps = m.laps + 1;
  let fastest: ResLap | null = null;
  for (const l of recorded) if (l.N === m.N && l.time > 0 && (!fastest || l.time < fastest.time)) fastest = l;
  if (fastest && (!m.best || m.best.x.length !== m.N || fastest.time < m.best.time))
    m.best = { ...copyLine(fastest), time: fastest.time, brakes: fastest.brakes.slice() };
  const ideal = idealOf(recorded, m.ideal, m.N);
  if (ideal) m.ideal = ideal;
  m.updated = meta.now;
  if (!m.name) m.name = meta.name;
  return m;
}

// ---- checking what comes from storage, the server or the community ----

const isObj = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);
const finiteList = (v: unknown, n: number): v is number[] =>
  Array.isArray(v) && v.length === n && v.every((x) => typeof x === "number" && Number.isFinite(x));
const LIMIT = 100000; // metres: no circuit reaches this far from its origin

function coords(v: unknown, n: number): v is number[] {
  return finiteList(v, n) && v.every((x) => Math.abs(x) <= LIMIT);
}

function brakesOK(v: unknown, n: number): v is BrakePt[] {
  return Array.isArray(v) && v.every((p) => isObj(p) && Number.isInteger(p.i) && (p.i as number) >= 0 && (p.i as number) < n && Number.isFinite(p.v) && Number.isFinite(p.vmin));
}

function lineOK(v: unknown, n: number): boolean {
  if (!isObj(v)) return false;
  return coords(v.x, n) && coords(v.y, n) && (["v", "b", "th", "t"] as const).every((k) => finiteList(v[k], n)) && typeof v.time === "number" && v.time > 0 && Number.isFinite(v.time) && brakesOK(v.brakes, n);
}

export interface Checked {
  map: MapRecord | null;
  problem: string | null; // what was wrong, in English, for the message in the view
}

/**
 * Checks a track-map record member by member. A record whose outline is unusable (cut short, values that
 * are not numbers, lists of different lengths) is refused; a best or ideal line with such a fault is
 * dropped and the rest kept.
 */
export function checkMap(v: unknown, key?: string): Checked {
  if (!isObj(v)) return { map: null, problem: "the stored map is not a map" };
  const N = v.N;
  if (!Number.isInteger(N) || (N as number) < 3 || (N as number) > 5000) return { map: null, problem: "the stored map has no point count" };
  const n = N as number;
  if (!coords(v.x, n) || !coords(v.y, n)) return { map: null, problem: "the stored map's outline is damaged" };
  if (v.src !== "geo" && v.src !== "dr") return { map: null, problem: "the stored map has no source" };
  if (key != null && typeof v.key === "string" && v.key !== key) return { map: null, problem: "the stored map belongs to another track" };
  const laps = Number.isInteger(v.laps) && (v.laps as number) >= 0 ? (v.laps as number) : 0;
  const geo = isObj(v.geo) && Number.isFinite(v.geo.lat) && Number.isFinite(v.geo.lon) ? { lat: v.geo.lat as number, lon: v.geo.lon as number } : null;
  if (v.src === "geo" && !geo) return { map: null, problem: "the stored map has no origin" };
  const m: MapRecord = {
    key: typeof v.key === "string" ? v.key : (key ?? ""),
    name: typeof v.name === "string" ? v.name.slice(0, 200) : "",
    N: n,
    src: v.src,
    geo,
    len: typeof v.len === "number" && Number.isFinite(v.len) && v.len > 0 ? v.len : n * 5,
    laps,
    x: v.x as number[],
    y: v.y as number[],
    updated: typeof v.updated === "number" && Number.isFinite(v.updated) ? v.updated : 0,
  };
  if (v.community === true) {
    m.community = true;
    if (typeof v.commTime === "number" && Number.isFinite(v.commTime)) m.commTime = v.commTime;
    if (Number.isInteger(v.ownLaps)) m.ownLaps = v.ownLaps as number;
  }
  let problem: string | null = null;
  if (v.best != null) {
    if (lineOK(v.best, n)) m.best = v.best as MapRecord["best"];
    else problem = "the stored best line was damaged and is left out";
  }
  if (v.ideal != null) {
    if (lineOK(v.ideal, n) && finiteList((v.ideal as Record<string, unknown>).st, SECTORS)) m.ideal = v.ideal as MapRecord["ideal"];
    else problem = "the stored ideal line was damaged and is left out";
  }
  return { map: m, problem };
}

/**
 * A community outline (`/api/trackmap` answer) as a map, when every part of it holds: `n` points, `x`
 * and `y` of exactly that many finite coordinates, a positive length and lap time.
 */
export function communityMap(v: unknown, key: string, name: string): MapRecord | null {
  if (!isObj(v)) return null;
  const n = v.n;
  if (!Number.isInteger(n) || (n as number) < 50 || (n as number) > 5000) return null;
  if (!coords(v.x, n as number) || !coords(v.y, n as number)) return null;
  const time = v.time;
  if (typeof time !== "number" || !Number.isFinite(time) || time <= 0) return null;
  const len = typeof v.len === "number" && Number.isFinite(v.len) && v.len > 0 ? v.len : (n as number) * 5;
  return { key, name, N: n as number, src: "dr", geo: null, len, laps: 0, x: v.x as number[], y: v.y as number[], updated: 0, community: true, commTime: time, ownLaps: 0 };
}

/** Whether a finished lap's outline is offered to the community (iRacing laps of a bridge page only). */
export function offerOutline(p: {
  iracing: boolean;
  bridge: boolean;
  overlay: boolean;
  remote: boolean;
  demo: boolean;
  src: Src;
  time: number;
  clean: boolean;
  sentBest: number | null;
  commTime: number | null;
}): boolean {
  if (!p.iracing || !p.bridge || p.overlay || p.remote || p.demo || p.src !== "dr" || !p.clean) return false;
  if (!(p.time > 10)) return false;
  if (p.sentBest != null && !(p.time < p.sentBest)) return false;
  if (p.commTime != null && !(p.time < p.commTime)) return false;
  return true;
}

/** Rounds a record's numbers for storage (decimetres, centiseconds), so that maps stay small. */
export function compactMap(m: MapRecord): MapRecord {
  const r = (k: number) => (a: number[]) => a.map((x) => Math.round(x * k) / k);
  const line = <T extends Line>(l: T): T => ({ ...l, x: r(10)(l.x), y: r(10)(l.y), v: r(100)(l.v), b: r(100)(l.b), th: r(100)(l.th), t: r(1000)(l.t) });
  const out: MapRecord = { ...m, x: r(10)(m.x), y: r(10)(m.y) };
  if (m.best) out.best = line(m.best);
  if (m.ideal) out.ideal = line(m.ideal);
  return out;
}

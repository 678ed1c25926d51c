// The race report as the program stores it ("races.json", the race notice, /api/races): the page's one
// declaration of its shape, and its reader. The program leaves out members that are zero, false or
// empty; the reader fills them in, so every member below is there once read. It reads defensively,
// since a stored report may be old, cut short or edited by hand: anything that is not what the report
// format says is dropped member by member, so one bad lap never hides the rest of the race.

/** One race lap; the statistics from `full` on are there when the lap recorder measured them. */
export interface RaceLap {
  n: number;
  t: number;
  p: number;
  i: number;
  pit: boolean;
  cut: boolean;
  f?: number;
  s?: [number, number, number];
  full?: number;
  brk?: number;
  coast?: number;
  vmax?: number;
  gapA?: number;
  gapB?: number;
  pitT?: number;
  track?: number;
  wet?: number;
}

export interface IncEvent {
  lap: number;
  d: number;
  pts: number;
  kind: string;
}

export interface CarBrakes {
  name: string;
  pos: number;
  best: number;
  me: boolean;
  d: number[];
  vmin: number[];
}

export interface RaceResult {
  pos: number;
  cpos: number;
  name: string;
  car: string;
  class: string;
  classId: number;
  ir: number;
  laps: number;
  best: number;
  inc: number;
  out: string;
  me: boolean;
  irChange: number;
}

export interface RaceReport {
  id: string;
  when: number;
  /** The simulation ("" for iRacing in reports from before other games). */
  game: string;
  track: string;
  trackId: number;
  car: string;
  carId: number;
  seriesId: number;
  seasonId: number;
  subsession: number;
  official: boolean;
  start: number;
  finish: number;
  field: number;
  inc: number;
  best: number;
  fieldBest: number;
  avg: number;
  consistency: number;
  pits: number;
  fuelUsed: number;
  ir: number;
  irChange: number;
  sof: number;
  dnf: boolean;
  multiclass: boolean;
  laps: RaceLap[];
  results: RaceResult[];
  brakes: CarBrakes[];
  incidents: IncEvent[];
  trackLen: number;
  /** Posted to Discord. */
  posted: boolean;
}

const isObj = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);
const fin = (v: unknown): number | undefined => (typeof v === "number" && Number.isFinite(v) ? v : undefined);
const n0 = (v: unknown) => fin(v) ?? 0;
const str = (v: unknown) => (typeof v === "string" ? v : "");

function lapOf(v: unknown): RaceLap | null {
  if (!isObj(v)) return null;
  const n = fin(v.n);
  const t = fin(v.t);
  if (n == null || t == null) return null;
  const lap: RaceLap = { n, t, p: n0(v.p), i: n0(v.i), pit: v.pit === true, cut: v.cut === true };
  for (const k of ["f", "full", "brk", "coast", "vmax", "gapA", "gapB", "pitT", "track", "wet"] as const) {
    const x = fin(v[k]);
    if (x != null) lap[k] = x;
  }
  if (Array.isArray(v.s) && v.s.length === 3 && v.s.every((x) => fin(x) != null)) lap.s = v.s as [number, number, number];
  return lap;
}

function brakesOf(v: unknown): CarBrakes | null {
  if (!isObj(v) || !Array.isArray(v.d) || !Array.isArray(v.vmin)) return null;
  // Points and speeds belong together: a list of another length, or a value that is not a number,
  // would pair a braking point with the wrong speed, so the car is left out.
  if (v.d.length !== v.vmin.length || !v.d.every((x) => fin(x) != null) || !v.vmin.every((x) => fin(x) != null)) return null;
  return { name: str(v.name), pos: n0(v.pos), best: n0(v.best), me: v.me === true, d: v.d as number[], vmin: v.vmin as number[] };
}

function incOf(v: unknown): IncEvent | null {
  if (!isObj(v)) return null;
  const d = fin(v.d);
  const pts = fin(v.pts);
  if (d == null || pts == null) return null;
  return { lap: n0(v.lap), d, pts, kind: str(v.kind) };
}

function resultOf(v: unknown): RaceResult | null {
  if (!isObj(v)) return null;
  return {
    pos: n0(v.pos),
    cpos: n0(v.cpos),
    name: str(v.name),
    car: str(v.car),
    class: str(v.class),
    classId: n0(v.classId),
    ir: n0(v.ir),
    laps: n0(v.laps),
    best: n0(v.best),
    inc: n0(v.inc),
    out: str(v.out),
    me: v.me === true,
    irChange: n0(v.irChange),
  };
}

function list<T>(v: unknown, f: (x: unknown) => T | null): T[] {
  if (!Array.isArray(v)) return [];
  const out: T[] = [];
  for (const x of v) {
    const y = f(x);
    if (y) out.push(y);
  }
  return out;
}

/** Reads a stored race report; null when it is not one (no laps list). */
export function readReport(v: unknown): RaceReport | null {
  if (!isObj(v) || !Array.isArray(v.laps)) return null;
  return {
    id: str(v.id),
    when: n0(v.when),
    game: str(v.game),
    track: str(v.track),
    trackId: n0(v.trackId),
    car: str(v.car),
    carId: n0(v.carId),
    seriesId: n0(v.seriesId),
    seasonId: n0(v.seasonId),
    subsession: n0(v.subsession),
    official: v.official === true,
    start: n0(v.start),
    finish: n0(v.finish),
    field: n0(v.field),
    inc: n0(v.inc),
    best: n0(v.best),
    fieldBest: n0(v.fieldBest),
    avg: n0(v.avg),
    consistency: n0(v.consistency),
    pits: n0(v.pits),
    fuelUsed: n0(v.fuelUsed),
    ir: n0(v.ir),
    irChange: n0(v.irChange),
    sof: n0(v.sof),
    dnf: v.dnf === true,
    multiclass: v.multiclass === true,
    laps: list(v.laps, lapOf),
    results: list(v.results, resultOf),
    brakes: list(v.brakes, brakesOf),
    incidents: list(v.incidents, incOf),
    trackLen: n0(v.trackLen),
    posted: v.posted === true,
  };
}

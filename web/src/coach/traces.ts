// Laps kept by the program (its lap recorder's traces) turned into the page's own lap rows, after every
// part of them has been checked.
import type { PageLap, Row } from "./laps";

export interface StoredLap {
  lap: PageLap;
  id: string;
  track: string;
  car: string;
  started: number;
  valid: boolean;
  clean: boolean;
  x?: number[];
  y?: number[];
}

const isObj = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);
const fin = (x: unknown): x is number => typeof x === "number" && Number.isFinite(x);

/**
 * Reads one lap as /api/recorded?id= answers it ({lap: {n, time, trace: {bin, d, x, y}}, session}). A
 * trace whose bins are not lists of six numbers is refused with the reason; a path whose length differs
 * from the bins is left out.
 */
export function readStoredLap(v: unknown): { lap: StoredLap | null; problem: string | null } {
  if (!isObj(v) || !isObj(v.lap)) return { lap: null, problem: "the lap could not be read" };
  const l = v.lap;
  const tr = l.trace;
  if (!isObj(tr) || !Array.isArray(tr.d) || tr.d.length < 2) return { lap: null, problem: "the lap has no trace" };
  if (tr.bin !== undefined && tr.bin !== 5) return { lap: null, problem: "the lap's trace uses another bin length" };
  if (!fin(l.time) || l.time <= 0) return { lap: null, problem: "the lap has no time" };
  const bins: (Row | undefined)[] = [];
  let vmax = 0;
  for (const b of tr.d) {
    if (!Array.isArray(b) || b.length !== 6 || !b.every(fin)) return { lap: null, problem: "the lap's trace is damaged" };
    // Stored order: speed, throttle, brake, gear, steering, lap clock.
    bins.push([b[0], b[5], b[1], b[2], b[3], b[4], 0]);
    if (b[0] > vmax) vmax = b[0];
  }
  const s = isObj(v.session) ? v.session : {};
  const out: StoredLap = {
    lap: { n: fin(l.n) ? l.n : 0, time: l.time, fuel: fin(l.fuel) ? l.fuel : undefined, bins, vmax, maxBin: bins.length - 1, pit: l.pit === true },
    id: typeof l.id === "string" ? l.id : "",
    track: typeof s.track === "string" ? s.track + (typeof s.trackConfig === "string" && s.trackConfig ? " · " + s.trackConfig : "") : "",
    car: typeof s.car === "string" ? s.car : "",
    started: fin(s.started) ? s.started : 0,
    valid: l.valid !== false,
    clean: v.clean === true,
  };
  let problem: string | null = null;
  if (tr.x !== undefined || tr.y !== undefined) {
    const n = bins.length;
    if (Array.isArray(tr.x) && Array.isArray(tr.y) && tr.x.length === n && tr.y.length === n && tr.x.every(fin) && tr.y.every(fin)) {
      out.x = tr.x as number[];
      out.y = tr.y as number[];
    } else problem = "the lap's path was damaged and is left out";
  }
  return { lap: out, problem };
}

export interface LapListItem {
  id: string;
  n: number;
  time: number;
  valid: boolean;
  clean: boolean;
  track: string;
  trackId: number;
  car: string;
  started: number;
  kind: string;
}

/** The list of /api/recorded, entries that cannot be read left out. */
export function readLapList(v: unknown): LapListItem[] {
  if (!isObj(v) || !Array.isArray(v.laps)) return [];
  const out: LapListItem[] = [];
  for (const e of v.laps) {
    if (!isObj(e) || typeof e.id !== "string" || !fin(e.time)) continue;
    const s = isObj(e.session) ? e.session : {};
    out.push({
      id: e.id,
      n: fin(e.n) ? e.n : 0,
      time: e.time,
      valid: e.valid !== false,
      clean: e.clean === true,
      track: typeof s.track === "string" ? s.track + (typeof s.trackConfig === "string" && s.trackConfig ? " · " + s.trackConfig : "") : "",
      trackId: fin(s.trackId) ? s.trackId : 0,
      car: typeof s.car === "string" ? s.car : "",
      started: fin(s.started) ? s.started : 0,
      kind: typeof s.kind === "string" ? s.kind : "",
    });
  }
  return out;
}

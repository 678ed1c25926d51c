// The track map of the current session: which map it is, loading it (web storage, the program, the
// community), sampling the driver's laps into it, saving it, and the layers the widget draws.
import {
  checkMap,
  communityMap,
  compactMap,
  KEEP_LAPS,
  lapUsable,
  loopLap,
  MapSampler,
  mapKey,
  mergeLap,
  offerOutline,
  outlineMap,
  pointsFor,
  resample,
  type LapSamples,
  type MapRecord,
  type ResLap,
  type SampleIn,
} from "./trackmap";

/** What the map needs from the page and the network; replaced by the tests. */
export interface MapIO {
  bridge(): boolean;
  overlay(): boolean;
  remote(): boolean;
  demo(): boolean;
  game(): string; // the running simulation's key ("iracing", "acc", ...)
  load(key: string): unknown; // web storage
  store(key: string, m: MapRecord): void;
  forget(key: string): void;
  getServer(key: string): Promise<unknown>; // null when there is none
  postServer(key: string, m: MapRecord): Promise<void>;
  getCommunity(trackId: number): Promise<unknown>;
  postCommunity(body: unknown): Promise<void>;
  later(fn: () => void, ms: number): void;
  now(): number;
}

const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : null);

export class TrackMaps {
  key: string | null = null;
  map: MapRecord | null = null;
  problem: string | null = null;
  /** Where the map came from: web storage, the program, the community, the own laps, or one whole lap of a page opened mid-lap. */
  from: "storage" | "server" | "community" | "laps" | "loop" | null = null;
  version = 0;
  laps: ResLap[] = [];
  trackId = 0;
  name = "";
  len = 4000;
  private sampler: MapSampler;
  private sentBest: number | null = null;
  private commTime: number | null = null;
  private input: SampleIn = {
    sessionTime: null, pct: null, completed: null, lat: null, lon: null, yaw: null, vx: null, vy: null,
    speed: 0, throttle: 0, brake: 0, clock: 0, onTrack: false, pit: false, incidents: null,
  };
  private lastTime = 0;

  constructor(public io: MapIO) {
    this.sampler = new MapSampler(
      (s) => this.finished(s),
      (head, rest) => this.looped(head, rest),
    );
  }

  /** The samples of the lap being driven (the driver's own line). */
  get current(): LapSamples {
    return this.sampler.cur;
  }

  /** How much of a whole clean lap is driven towards the first outline (0 to 1), or null when this lap cannot give one. */
  progress(): number | null {
    return this.sampler.progress();
  }

  /** A new session text: the track, and with it the map, may have changed. */
  onSession(S: Record<string, any>, trackLen: number): void {
    const wk = S?.WeekendInfo ?? {};
    const id = Number(wk.TrackID);
    this.trackId = Number.isInteger(id) ? id : 0;
    const cfg = String(wk.TrackConfigName ?? "").trim();
    this.name = String(wk.TrackDisplayName ?? "").trim() + (cfg ? " · " + cfg : "");
    this.len = trackLen;
    const key = mapKey(wk.TrackID, this.io.game(), this.io.demo());
    if (key !== this.key) this.switchTo(key);
  }

  private switchTo(key: string | null): void {
    this.key = key;
    this.map = null;
    this.from = null;
    this.problem = null;
    this.laps = [];
    this.sentBest = null;
    this.commTime = null;
    this.sampler.markBad();
    this.sampler.origin = null;
    this.version++;
    if (!key) return;
    const stored = this.io.load(key);
    if (stored != null) this.take(stored, key, "storage");
    this.askServer(key);
    if (this.io.bridge() && this.io.game() === "iracing" && !this.io.demo() && this.trackId > 0) {
      this.io
        .getCommunity(this.trackId)
        .then((v) => {
          if (this.key !== key || v == null) return;
          const t = num((v as Record<string, unknown>).time);
          if (t != null && t > 0) this.commTime = t;
          if (this.map && this.map.laps > 0) return;
          const m = communityMap(v, key, this.name);
          if (m) {
            this.map = m;
            this.from = "community";
            this.version++;
          }
        })
        .catch(() => {});
    }
  }

  /** Asks the program for the map it keeps (another page or window may have drawn it). */
  private askServer(key: string): void {
    if (!this.io.bridge()) return;
    this.io
      .getServer(key)
      .then((v) => {
        if (this.key !== key || v == null) return;
        const c = checkMap(v, key);
        if (!c.map) {
          this.problem = c.problem;
          this.version++;
        } else if (!this.map || c.map.laps >= this.map.laps) this.take(v, key, "server");
      })
      .catch(() => {});
  }

  private take(v: unknown, key: string, from: "storage" | "server"): void {
    const c = checkMap(v, key);
    this.problem = c.problem;
    if (c.map) {
      this.map = c.map;
      this.from = from;
      if (c.map.geo) this.sampler.origin = c.map.geo;
    } else if (from === "storage") this.io.forget(key);
    this.version++;
  }

  /** Samples one frame. */
  frame(T: Record<string, unknown>): void {
    const f = this.input;
    f.sessionTime = num(T.SessionTime);
    f.pct = num(T.LapDistPct);
    f.completed = num(T.LapCompleted);
    f.lat = num(T.Lat);
    f.lon = num(T.Lon);
    f.yaw = num(T.Yaw);
    f.vx = num(T.VelocityX);
    f.vy = num(T.VelocityY);
    f.speed = num(T.Speed) ?? 0;
    f.throttle = num(T.Throttle) ?? 0;
    f.brake = num(T.Brake) ?? 0;
    f.clock = num(T.LapCurrentLapTime) ?? 0;
    f.onTrack = T.IsOnTrack === true && T.PlayerTrackSurface !== 0;
    if (!f.onTrack && !this.sampler.cur.why) f.offNote = `off track (IsOnTrack ${String(T.IsOnTrack)}, surface ${String(T.PlayerTrackSurface)})`;
    f.pit = T.OnPitRoad === true;
    f.incidents = num(T.PlayerCarMyIncidentCount);
    this.lastTime = num(T.LapLastLapTime) ?? this.lastTime;
    if (!this.key) return;
    this.sampler.frame(f);
  }

  private finished(s: LapSamples): void {
    // Without a map yet, the program may hold one by now (drawn by another page or window).
    if (this.key && !this.map) this.askServer(this.key);
    if (!this.key || !lapUsable(s)) return;
    const key = this.key;
    const src = this.sampler.src ?? "dr";
    const lap = resample(s, pointsFor(this.len), src, this.len);
    const clean = s.inc0 == null || this.input.incidents == null || this.input.incidents === s.inc0;
    const pitEnd = s.pitAtEnd;
    // The simulation's own lap time arrives a moment after the line.
    this.io.later(() => {
      if (this.key !== key) return;
      const official = this.lastTime;
      if (official > 0 && Math.abs(official - lap.time) < 2) lap.time = official;
      this.laps.push(lap);
      if (this.laps.length > KEEP_LAPS) this.laps.shift();
      this.map = mergeLap(this.map, lap, this.laps, { key, name: this.name, geo: this.sampler.origin, now: this.io.now() });
      this.from = "laps";
      this.problem = null;
      this.version++;
      this.save();
      if (
        offerOutline({
          iracing: this.io.game() === "iracing",
          bridge: this.io.bridge(),
          overlay: this.io.overlay(),
          remote: this.io.remote(),
          demo: this.io.demo(),
          src,
          time: lap.time,
          clean: clean && !pitEnd,
          sentBest: this.sentBest,
          commTime: this.commTime,
        })
      ) {
        this.sentBest = lap.time;
        const r = (a: number[]) => a.map((x) => Math.round(x * 10) / 10);
        this.io
          .postCommunity({ trackId: this.trackId, track: this.name, time: lap.time, n: lap.N, len: this.len, x: r(lap.x), y: r(lap.y), clean: true })
          .catch(() => {});
      }
    }, 500);
  }

  /** One whole clean lap of a page opened mid-lap: the first outline, when there is no map yet. */
  private looped(head: LapSamples, rest: LapSamples): void {
    if (!this.key || this.map) return;
    const lap = loopLap(head, rest, pointsFor(this.len), this.sampler.src ?? "dr", this.len);
    this.map = outlineMap(lap, { key: this.key, name: this.name, geo: this.sampler.origin, now: this.io.now() });
    this.from = "loop";
    this.problem = null;
    this.version++;
    this.save();
  }

  private save(): void {
    if (!this.key || !this.map) return;
    const m = compactMap(this.map);
    this.io.store(this.key, m);
    if (this.io.bridge() && !this.io.overlay() && !this.io.remote()) this.io.postServer(this.key, m).catch(() => {});
  }

  /** "Redraw map": forgets the stored outline and the laps; the next clean lap starts a new one. */
  redraw(): void {
    if (this.key) this.io.forget(this.key);
    this.map = null;
    this.from = null;
    this.laps = [];
    this.problem = null;
    this.sampler.markBad();
    this.version++;
  }

  /** Position on the outline at lap fraction p, or null without an outline. */
  at(p: number, out: [number, number]): [number, number] | null {
    const m = this.map;
    if (!m) return null;
    const N = m.N;
    const f = (((p % 1) + 1) % 1) * N;
    const i = Math.floor(f) % N;
    const j = (i + 1) % N;
    const k = f - Math.floor(f);
    out[0] = m.x[i] + (m.x[j] - m.x[i]) * k;
    out[1] = m.y[i] + (m.y[j] - m.y[i]) * k;
    return out;
  }
}

// ---- web storage: a bounded number of maps, the least recently used given up first ----

const INDEX = "gn.mapIndex";
export const MAX_STORED_MAPS = 6;

type Store = Pick<Storage, "getItem" | "setItem" | "removeItem">;

function readIndex(st: Store): string[] {
  try {
    const v = JSON.parse(st.getItem(INDEX) ?? "[]");
    return Array.isArray(v) ? v.filter((k): k is string => typeof k === "string") : [];
  } catch {
    return [];
  }
}

export function loadStoredMap(st: Store | undefined, key: string): unknown {
  try {
    const raw = st?.getItem("gn.map." + key);
    return raw == null ? null : JSON.parse(raw);
  } catch {
    return { broken: true }; // text that does not parse: checkMap turns it into a message
  }
}

/** Stores a map and drops the least recently used ones beyond the limit, or while the storage is full. */
export function storeMap(st: Store | undefined, key: string, m: MapRecord, max = MAX_STORED_MAPS): void {
  if (!st) return;
  let idx = readIndex(st).filter((k) => k !== key);
  idx.push(key);
  while (idx.length > max) st.removeItem("gn.map." + idx.shift()!);
  const text = JSON.stringify(m);
  for (;;) {
    try {
      st.setItem("gn.map." + key, text);
      break;
    } catch {
      // Full: give up the oldest other map and try again; with none left the map lives in memory only.
      const old = idx.find((k) => k !== key);
      if (!old) {
        idx = idx.filter((k) => k !== key);
        break;
      }
      st.removeItem("gn.map." + old);
      idx = idx.filter((k) => k !== old);
    }
  }
  try {
    st.setItem(INDEX, JSON.stringify(idx));
  } catch {
    /* the index is rebuilt as maps are stored */
  }
}

export function forgetMap(st: Store | undefined, key: string): void {
  if (!st) return;
  st.removeItem("gn.map." + key);
  try {
    st.setItem(INDEX, JSON.stringify(readIndex(st).filter((k) => k !== key)));
  } catch {
    /* ignore */
  }
}

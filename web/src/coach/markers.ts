// Braking markers: the next braking point of the reference lap, moved earlier in traffic, with beeps and feedback.
import { brakeZones, lapSeries, type PageLap, type Zone } from "./laps";

export interface MarkerState {
  corner: number; // 1-based, 0 when none
  dist: number | null; // metres to the marker
  time: number | null; // seconds to the marker
  traffic: boolean;
  feedback: { text: { en: string; es: string; de: string; pt: string }; until: number; traffic: boolean } | null;
}

export type Beep = (freq: number, ms: number) => void;

export interface MarkerInput {
  dist: number; // LapDist
  lap: number;
  speed: number;
  brake: number;
  trackLen: number;
  carAheadM: number | null; // nearest car physically ahead, metres
  now: number; // ms
}

export class BrakeMarkers {
  zones: Zone[] = [];
  private ref: PageLap | null = null;
  private played = new Set<string>();
  private watch: { corner: number; start: number; traffic: boolean } | null = null;
  state: MarkerState = { corner: 0, dist: null, time: null, traffic: false, feedback: null };

  setRef(ref: PageLap | null): void {
    if (ref === this.ref) return;
    this.ref = ref;
    this.zones = ref ? brakeZones(lapSeries(ref)) : [];
  }

  frame(inp: MarkerInput, mode: "off" | "one" | "count", useTraffic: boolean, beep: Beep | null): MarkerState {
    const st = this.state;
    if (st.feedback && inp.now > st.feedback.until) st.feedback = null;
    if (!this.zones.length) {
      st.corner = 0;
      st.dist = st.time = null;
      return st;
    }
    const d = inp.dist;
    let k = this.zones.findIndex((z) => z.i * 5 > d - 3);
    let lapOffset = 0;
    if (k < 0) {
      k = 0;
      lapOffset = inp.trackLen;
    }
    const z = this.zones[k];
    const zoneStart = z.i * 5 + lapOffset;
    const v = Math.max(inp.speed, 1);
    const tAhead = inp.carAheadM != null ? inp.carAheadM / v : null;
    const traffic = tAhead != null && tAhead < 1.2;
    let marker = zoneStart;
    if (traffic && useTraffic) marker -= (tAhead! < 0.5 ? 0.35 : 0.2) * inp.speed;
    st.corner = k + 1;
    st.dist = marker - d;
    st.time = st.dist / v;
    st.traffic = traffic;
    // Beeps, each once per corner and lap, with a latency allowance.
    if (beep && mode !== "off") {
      const rem = st.time - 0.07;
      const key = (s: string) => `${inp.lap + (lapOffset ? 1 : 0)}:${k}:${s}`;
      const once = (s: string, f: number, ms: number) => {
        if (this.played.has(key(s))) return;
        this.played.add(key(s));
        beep(f, ms);
      };
      if (mode === "count" && rem <= 0.6 && rem > 0.3) once("a", 880, 55);
      if (mode === "count" && rem <= 0.3 && rem > 0) once("b", 880, 55);
      if (rem <= 0 && rem > -0.3) once("c", 1320, 130);
      if (this.played.size > 400) this.played.clear();
    }
    // Feedback against the reference braking point.
    const toStart = zoneStart - d;
    if (!this.watch && toStart < 70 && toStart >= -3) this.watch = { corner: k + 1, start: zoneStart, traffic };
    if (this.watch) {
      let dd = d - this.watch.start;
      if (dd < -inp.trackLen / 2) dd += inp.trackLen;
      if (traffic) this.watch.traffic = true;
      const n = this.watch.corner;
      if (inp.brake > 0.12 && dd > -80) {
        const m = Math.round(dd);
        const text =
          Math.abs(dd) <= 3
            ? { en: `C${n}: on the mark`, es: `C${n}: en el punto`, de: `K${n}: genau am Punkt`, pt: `C${n}: no ponto` }
            : dd > 0
              ? { en: `C${n}: ${m} m late`, es: `C${n}: ${m} m tarde`, de: `K${n}: ${m} m zu spät`, pt: `C${n}: ${m} m tarde` }
              : { en: `C${n}: ${Math.abs(m)} m early`, es: `C${n}: ${Math.abs(m)} m pronto`, de: `K${n}: ${Math.abs(m)} m zu früh`, pt: `C${n}: ${Math.abs(m)} m cedo` };
        st.feedback = { text, until: inp.now + 6000, traffic: this.watch.traffic };
        this.watch = null;
      } else if (dd > 80) {
        st.feedback = { text: { en: `C${n}: no braking`, es: `C${n}: sin frenada`, de: `K${n}: keine Bremsung`, pt: `C${n}: sem frenagem` }, until: inp.now + 6000, traffic: this.watch.traffic };
        this.watch = null;
      }
    }
    return st;
  }
}

/**
 * Audio starts only after the page has had a user gesture, as browsers require: until then beeps are
 * silent (and no audio context is made, which the browser would hold suspended and warn about).
 */
let audio: AudioContext | null = null;
let gestured = false;
if (typeof window !== "undefined" && typeof window.addEventListener === "function") {
  const unlock = () => {
    gestured = true;
    try {
      audio = audio ?? new AudioContext();
      if (audio.state === "suspended") audio.resume().catch(() => {});
    } catch {
      audio = null;
    }
  };
  for (const ev of ["pointerdown", "keydown", "touchend"]) window.addEventListener(ev, unlock, { capture: true });
  // A running context renders (silence) on a thread of its own all the time: a hidden page, which takes
  // no frames and so has no beep due, holds it suspended until it is shown again.
  if (typeof document !== "undefined") {
    document.addEventListener("visibilitychange", () => {
      if (!audio) return;
      if (document.hidden) {
        if (audio.state === "running") audio.suspend().catch(() => {});
      } else if (audio.state === "suspended") audio.resume().catch(() => {});
    });
  }
}

/** Whether beeps can sound on this page now. */
export function audioReady(): boolean {
  return gestured && audio != null;
}

/** Plays a square-wave beep with a 4 ms attack at 30 % of the volume. */
export function beep(freq: number, ms: number, vol: number): void {
  if (!gestured || !audio) return;
  try {
    // (A hidden page that still beeps, an overlay that keeps its stream, wakes its context.)
    if (audio.state === "suspended") audio.resume().catch(() => {});
    const o = audio.createOscillator();
    const g = audio.createGain();
    o.type = "square";
    o.frequency.value = freq;
    const t0 = audio.currentTime;
    g.gain.setValueAtTime(0, t0);
    g.gain.linearRampToValueAtTime(0.3 * vol, t0 + 0.004);
    g.gain.setValueAtTime(0.3 * vol, t0 + ms / 1000);
    g.gain.linearRampToValueAtTime(0, t0 + ms / 1000 + 0.004);
    o.connect(g).connect(audio.destination);
    o.start(t0);
    o.stop(t0 + ms / 1000 + 0.01);
  } catch {
    /* no audio on this screen */
  }
}

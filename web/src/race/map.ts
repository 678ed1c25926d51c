// The track outline built by dead reckoning from the player's heading and speed, sampled by lap fraction.
import type { Frame } from "../app/stream";

const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : null);
export const MAP_N = 400;

export class MapBuilder {
  /** outline points at lap fractions i / MAP_N; null until one lap is complete */
  outline: Float32Array | null = null;
  version = 0;
  private xs = new Float32Array(MAP_N).fill(NaN);
  private ys = new Float32Array(MAP_N).fill(NaN);
  private x = 0;
  private y = 0;
  private t: number | null = null;
  private pct: number | null = null;
  private filled = 0;

  frame(T: Frame): void {
    const pct = num(T.LapDistPct);
    const st = num(T.SessionTime);
    const yaw = num(T.Yaw) ?? num(T.YawNorth);
    const vx = num(T.VelocityX);
    const vy = num(T.VelocityY) ?? 0;
    if (pct == null || pct < 0 || st == null || yaw == null || vx == null || T.IsOnTrack !== true) {
      this.t = null;
      return;
    }
    if (this.t != null && this.pct != null) {
      const dt = st - this.t;
      if (dt > 0 && dt < 0.5) {
        this.x += (vx * Math.cos(yaw) - vy * Math.sin(yaw)) * dt;
        this.y += (vx * Math.sin(yaw) + vy * Math.cos(yaw)) * dt;
      } else this.restart();
      if (pct < this.pct - 0.5) this.closeLap();
      else if (pct < this.pct - 0.01) this.restart();
    }
    this.t = st;
    this.pct = pct;
    const i = Math.min(MAP_N - 1, Math.floor(pct * MAP_N));
    if (Number.isNaN(this.xs[i])) this.filled++;
    this.xs[i] = this.x;
    this.ys[i] = this.y;
  }

  private restart(): void {
    this.xs.fill(NaN);
    this.ys.fill(NaN);
    this.filled = 0;
  }

  private closeLap(): void {
    if (this.filled >= MAP_N * 0.95) {
      // Fill the few gaps, then spread the closing error over the lap.
      const o = new Float32Array(MAP_N * 2);
      let lx = this.xs[0];
      let ly = this.ys[0];
      for (let i = 0; i < MAP_N; i++) {
        if (!Number.isNaN(this.xs[i])) {
          lx = this.xs[i];
          ly = this.ys[i];
        }
        o[i * 2] = lx;
        o[i * 2 + 1] = ly;
      }
      const ex = this.x - o[0];
      const ey = this.y - o[1];
      for (let i = 0; i < MAP_N; i++) {
        o[i * 2] -= (ex * i) / MAP_N;
        o[i * 2 + 1] -= (ey * i) / MAP_N;
      }
      if (!this.outline) {
        this.outline = o;
        this.version++;
      }
    }
    this.restart();
  }

  /** Position on the outline (or on a circle until there is one) at lap fraction p. */
  at(p: number): [number, number] {
    const o = this.outline;
    if (!o) {
      const a = p * Math.PI * 2 - Math.PI / 2;
      return [Math.cos(a) * 100, Math.sin(a) * 100];
    }
    const f = (((p % 1) + 1) % 1) * MAP_N;
    const i = Math.floor(f) % MAP_N;
    const j = (i + 1) % MAP_N;
    const k = f - Math.floor(f);
    return [o[i * 2] + (o[j * 2] - o[i * 2]) * k, o[i * 2 + 1] + (o[j * 2 + 1] - o[i * 2 + 1]) * k];
  }
}

// 24 mini-sectors timed from the lap-distance fraction.
export const NSEC = 24;

export type SecColor = "sb" | "fast" | "slow" | "";

export class MiniSectors {
  cur: (number | null)[] = new Array(NSEC).fill(null);
  lastLap: (number | null)[] = new Array(NSEC).fill(null);
  bestLap: (number | null)[] | null = null;
  bestLapTime: number | null = null;
  sessBest: (number | null)[] = new Array(NSEC).fill(null);
  colors: SecColor[] = new Array(NSEC).fill("");
  private prev: { pct: number; t: number } | null = null;
  private lastCross: { k: number; t: number } | null = null;
  private session = -1;

  private clearLap(): void {
    this.cur = new Array(NSEC).fill(null);
    this.colors = new Array(NSEC).fill("");
    this.prev = null;
    this.lastCross = null;
  }

  /** One frame: lap fraction, session time, on track, session number. */
  frame(pct: number | null, t: number | null, onTrack: boolean, session: number): void {
    if (session !== this.session) {
      this.session = session;
      this.clearLap();
      this.bestLap = null;
      this.bestLapTime = null;
      this.sessBest = new Array(NSEC).fill(null);
    }
    if (!onTrack || pct == null || t == null || pct < 0) {
      this.clearLap();
      return;
    }
    const p = this.prev;
    this.prev = { pct, t };
    if (!p) return;
    let dp = pct - p.pct;
    if (dp < -0.5) dp += 1; // across the line
    if (dp <= 0 || dp > 0.25) {
      if (dp < 0 || dp > 0.25) this.lastCross = null; // went backwards or jumped
      return;
    }
    const from = p.pct * NSEC;
    const to = (p.pct + dp) * NSEC;
    for (let b = Math.floor(from) + 1; b <= Math.floor(to); b++) {
      const f = (b / NSEC - p.pct) / dp;
      const tc = p.t + (t - p.t) * f;
      const k = ((b % NSEC) + NSEC) % NSEC; // boundary index: start of sector k
      this.cross(k, tc);
    }
  }

  private cross(k: number, tc: number): void {
    const lc = this.lastCross;
    this.lastCross = { k, t: tc };
    if (!lc || (lc.k + 1) % NSEC !== k) return;
    const s = lc.k; // the sector just finished
    const dt = tc - lc.t;
    if (!(dt > 0)) return;
    if (s === 0) {
      this.cur = new Array(NSEC).fill(null);
      this.colors = new Array(NSEC).fill("");
    }
    this.cur[s] = dt;
    const sb = this.sessBest[s];
    const bl = this.bestLap?.[s] ?? null;
    if (sb == null || dt <= sb) {
      this.sessBest[s] = dt;
      this.colors[s] = "sb";
    } else this.colors[s] = bl != null && dt < bl ? "fast" : "slow";
    if (s === NSEC - 1) {
      this.lastLap = this.cur.slice();
      if (this.cur.every((x) => x != null)) {
        const tot = (this.cur as number[]).reduce((a, b) => a + b, 0);
        if (this.bestLapTime == null || tot < this.bestLapTime) {
          this.bestLapTime = tot;
          this.bestLap = this.cur.slice();
        }
      }
    }
  }

  ideal(): number | null {
    if (this.sessBest.some((x) => x == null)) return null;
    return (this.sessBest as number[]).reduce((a, b) => a + b, 0);
  }
}

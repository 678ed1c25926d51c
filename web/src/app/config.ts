// The shared settings record and how changes reach the server.

export type Json = null | boolean | number | string | Json[] | { [k: string]: Json };

export interface Config {
  autoStart?: boolean;
  autoWidgets?: string[] | null;
  closeOnExit?: boolean;
  engine?: string;
  edit?: boolean;
  alpha?: number;
  lock?: boolean;
  scale?: number;
  startWithWindows?: boolean;
  positions?: Record<string, number[]>;
  ui?: Record<string, Json>;
  game?: string;
  /** How the main window draws: "auto", "on" (GPU compositing) or "off". */
  windowCompositing?: string;
  [k: string]: unknown;
}

export function defaultConfig(): Config {
  return {
    autoStart: false,
    autoWidgets: null,
    closeOnExit: true,
    engine: "webview",
    edit: false,
    alpha: 255,
    lock: false,
    scale: 1,
    startWithWindows: false,
    positions: {},
    ui: {},
    game: "",
    windowCompositing: "auto",
  };
}

/** The record as it is sent: the whole record without the window positions. */
export function configBody(c: Config): string {
  const { positions: _p, ...rest } = c;
  return JSON.stringify(rest);
}

export interface SaverDeps {
  remote: () => boolean;
  /** `keepalive` when the page is going away (the request outlives the page). */
  post: (body: string, keepalive?: boolean) => Promise<{ config?: Config } | null>;
  store: (c: Config) => void; // web storage
  apply: (c: Config) => void; // take a record from the server
  setTimer: (fn: () => void, ms: number) => unknown;
  clearTimer: (h: unknown) => void;
}

/**
 * Sends every change 250 ms later (a newer change restarts the wait) as the whole record. A sequence
 * number lets only the answer to the latest change count, and while a change is unconfirmed local edits
 * win over records arriving in `config` events.
 */
export class ConfigSaver {
  seq = 0;
  pending = false;
  private timer: unknown = null;
  private current: Config | null = null;
  constructor(private d: SaverDeps, public delay = 250) {}

  change(c: Config): void {
    this.d.store(c);
    if (this.d.remote()) return;
    this.current = c;
    this.pending = true;
    if (this.timer != null) this.d.clearTimer(this.timer);
    this.timer = this.d.setTimer(() => this.flush(), this.delay);
  }

  /**
   * Sends a change that still waits for its delay now (nothing when none waits); the promise ends with
   * the server's answer, so that a profile switch asked afterwards finds it stored in its own profile.
   */
  flushNow(keepalive = false): Promise<void> {
    if (this.timer == null) return Promise.resolve();
    this.d.clearTimer(this.timer);
    return this.flush(keepalive);
  }

  private flush(keepalive = false): Promise<void> {
    this.timer = null;
    const c = this.current;
    if (!c) return Promise.resolve();
    const my = ++this.seq;
    return this.d
      .post(configBody(c), keepalive)
      .then((ans) => {
        if (my !== this.seq || this.timer != null) return;
        this.pending = false;
        if (ans && ans.config && typeof ans.config === "object") this.d.apply(ans.config);
      })
      .catch(() => {
        if (my === this.seq && this.timer == null) this.pending = false;
      });
  }

  /** Forgets a change that still waits (it belongs to a profile that is no longer active). */
  discard(): void {
    if (this.timer != null) this.d.clearTimer(this.timer);
    this.timer = null;
    this.current = null;
    this.pending = false;
  }

  /** A record from a `config` event or a read of /api/config: ignored while a local change is unconfirmed. */
  incoming(c: Config): boolean {
    if (this.pending) return false;
    this.d.apply(c);
    return true;
  }
}

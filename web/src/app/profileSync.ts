// Changes of profile-bound storage keys on their way to the server: gathered for a moment so that a burst
// of changes is one request, and sent at once when the page is about to switch profiles or go away.

export interface ProfileKeyDeps {
  /** Sends a batch of keys; `keepalive` when the page is going away (the request outlives the page). */
  post: (url: string, body: string, keepalive: boolean) => Promise<unknown>;
  /** The profile this page shows (null before it knows one). */
  shown: () => string | null;
  setTimer: (fn: () => void, ms: number) => unknown;
  clearTimer: (h: unknown) => void;
}

export class ProfileKeyBatch {
  private batch: Record<string, unknown> = {};
  private timer: unknown = null;
  constructor(private d: ProfileKeyDeps, public delay = 500) {}

  /** Notes a changed key ("gn." is added); sent with the others of the batch after the delay. */
  change(key: string, value: unknown): void {
    this.batch["gn." + key] = value ?? null;
    if (this.timer == null) this.timer = this.d.setTimer(() => void this.flush(), this.delay);
  }

  /** Whether a change waits to be sent. */
  get pending(): boolean {
    return Object.keys(this.batch).length > 0;
  }

  /**
   * Sends the waiting changes now (nothing when none wait); the promise ends when the server has
   * answered, so that a profile switch asked afterwards finds them stored in the profile they belong to.
   */
  flush(keepalive = false): Promise<void> {
    if (this.timer != null) this.d.clearTimer(this.timer);
    this.timer = null;
    if (!this.pending) return Promise.resolve();
    const body = JSON.stringify(this.batch);
    this.batch = {};
    // Named with the profile this page shows: after a switch the server refuses the old profile's keys.
    const shown = this.d.shown();
    const url = "/api/profile/local" + (shown ? "?profile=" + encodeURIComponent(shown) : "");
    return this.d.post(url, body, keepalive).then(
      () => {},
      () => {},
    );
  }
}

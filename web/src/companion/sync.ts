// The account's files on this device: pulled from the server, kept sealed in the device's cache, changed
// by the page and pushed back. A push refused as a conflict (another device wrote in between) pulls,
// applies this device's pending changes again over what it pulled and pushes once more, up to three times.
import { applyChange, decodeBundle, encodeBundle, type Change, type Files, type Sealer } from "./bundle";

/** What the device keeps between visits: the sealed text as the server holds it. */
export interface CachedBundle {
  v: number;
  blob: string;
  t: number;
}

export interface SyncDeps {
  /** A call to the service with the account token; rejects with an Error carrying the error text. */
  call(method: string, path: string, body?: unknown): Promise<any>;
  sealer: Sealer;
  saveCache(c: CachedBundle): Promise<void>;
  now(): number;
}

export const MAX_RETRIES = 3;
const MAX_BLOB = 8388608;

export class AccountFiles {
  files: Files = new Map();
  version = 0;
  error = "";
  lastSync = 0;
  /** Changes made here that the server does not hold yet, oldest first. */
  pending: Change[] = [];
  private chain: Promise<unknown> = Promise.resolve();

  constructor(private deps: SyncDeps) {}

  /** Opens a cached bundle; a failure leaves the files empty. */
  async fromCache(c: CachedBundle | null): Promise<void> {
    if (!c || typeof c.blob !== "string" || !c.blob) return;
    try {
      this.files = await decodeBundle(c.blob, this.deps.sealer);
      this.version = Number(c.v) || 0;
      this.lastSync = Number(c.t) || 0;
    } catch {
      this.files = new Map();
    }
  }

  value(name: string): unknown {
    return this.files.get(name)?.value;
  }

  /** Runs one operation at a time (pulls, pushes and refreshes never overlap). */
  private serial<T>(fn: () => Promise<T>): Promise<T> {
    const p = this.chain.then(fn, fn);
    this.chain = p.catch(() => {});
    return p;
  }

  /** Takes the server's bundle. Returns whether "local.json" changed. */
  pull(): Promise<boolean> {
    return this.serial(() => this.pullNow());
  }

  private async pullNow(): Promise<boolean> {
    const r = await this.deps.call("GET", "/account/sync");
    const version = Number(r?.version) || 0;
    const blob = typeof r?.blob === "string" ? r.blob : "";
    if (!blob) {
      this.version = version;
      return false;
    }
    const files = await decodeBundle(blob, this.deps.sealer);
    const before = this.files.get("local.json")?.text;
    this.files = files;
    this.version = version;
    this.lastSync = this.deps.now();
    this.error = "";
    await this.deps.saveCache({ v: version, blob, t: this.lastSync }).catch(() => {});
    return files.get("local.json")?.text !== before;
  }

  /** Pushes the files; on a conflict pulls, re-applies the pending changes and tries again. */
  push(): Promise<void> {
    return this.serial(() => this.pushNow());
  }

  private async pushNow(): Promise<void> {
    for (let retries = 0; ; retries++) {
      const sent = this.pending.length;
      try {
        const blob = await encodeBundle(this.files, this.deps.sealer);
        if (blob.length > MAX_BLOB) throw new Error("your data is too large to sync (over 8 MB): delete old races first");
        const r = await this.deps.call("PUT", "/account/sync", { blob, base: this.version });
        this.version = Number(r?.version) || this.version;
        // Changes made while the push was on their way stay pending for the next one.
        this.pending = this.pending.slice(sent);
        this.error = "";
        this.lastSync = this.deps.now();
        await this.deps.saveCache({ v: this.version, blob, t: this.lastSync }).catch(() => {});
        return;
      } catch (e: any) {
        const msg = String(e?.message ?? e);
        if (/conflict/i.test(msg) && retries < MAX_RETRIES) {
          try {
            await this.pullNow();
          } catch (pe: any) {
            this.error = String(pe?.message ?? pe);
            throw pe;
          }
          for (const c of this.pending) applyChange(this.files, c);
          continue;
        }
        this.error = msg;
        throw e;
      }
    }
  }

  /** Applies a change at once and pushes it; a failed push keeps it pending (and in the error). */
  change(c: Change): Promise<void> {
    applyChange(this.files, c);
    this.pending.push(c);
    return this.push();
  }

  /** Pushes what is pending, if anything. */
  flush(): Promise<void> {
    return this.pending.length ? this.push() : Promise.resolve();
  }

  /**
   * Asks for the server's version; when it differs and nothing is pending, pulls. Returns "reload" when
   * "local.json" changed, "redraw" when other files did, "" when nothing changed.
   */
  refresh(): Promise<"" | "redraw" | "reload"> {
    return this.serial(async () => {
      const m = await this.deps.call("GET", "/account/sync/meta");
      const v = Number(m?.version) || 0;
      if (v === this.version || this.pending.length) return "";
      const localChanged = await this.pullNow();
      return localChanged ? "reload" : "redraw";
    });
  }
}

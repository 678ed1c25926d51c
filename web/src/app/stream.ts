// Live stream client: the event source on /api/stream and the merging of `fields` and `t` events.

export type Frame = Record<string, unknown>;

export const STREAM_EVENTS = ["status", "schema", "fields", "session", "config", "radio", "notice", "t"] as const;
export type StreamEvent = (typeof STREAM_EVENTS)[number];

/** Builds the stream address for a set of wanted variables ("*" or an empty set means every variable). */
export function streamURL(vars: string[] | "*", hz = 30): string {
  if (vars === "*" || vars.length === 0) return `/api/stream?vars=*&hz=${hz}`;
  return `/api/stream?vars=${vars.map(encodeURIComponent).join(",")}&hz=${hz}`;
}

/**
 * Keeps the current frame. With every variable wanted a `t` event's values are merged over the previous
 * frame; otherwise they form the whole frame. A `t` before any `fields` gives an empty frame unless
 * every variable is wanted.
 */
export class FrameMerger {
  fields: string[] | null = null;
  frame: Frame = {};
  tick = 0;
  constructor(public all: boolean) {}

  setFields(f: unknown): void {
    this.fields = Array.isArray(f) ? f.map((x) => String(x)) : [];
  }

  applyT(msg: unknown): Frame {
    const m = (msg ?? {}) as { k?: unknown; v?: unknown };
    const v = Array.isArray(m.v) ? m.v : [];
    const f = this.fields ?? [];
    const next: Frame = this.all ? Object.assign({}, this.frame) : {};
    const n = Math.min(f.length, v.length);
    for (let i = 0; i < n; i++) next[f[i]] = v[i];
    if (typeof m.k === "number") this.tick = m.k;
    this.frame = next;
    return next;
  }

  reset(all: boolean): void {
    this.all = all;
    this.fields = null;
    if (!all) this.frame = {};
  }
}

/** Parses an event's JSON; undefined when it does not parse (the event is then ignored). */
export function parseData(data: unknown): { ok: boolean; value: unknown } {
  if (typeof data !== "string") return { ok: false, value: undefined };
  try {
    return { ok: true, value: JSON.parse(data) };
  } catch {
    return { ok: false, value: undefined };
  }
}

export interface StreamHandlers {
  onEvent(name: StreamEvent, value: unknown): void;
  onOpen(): void;
  onError(): void;
}

type ESFactory = (url: string) => EventSource;

/** Whether the page can be seen, and word when that changes: the document's by default. */
export interface PageVisibility {
  hidden(): boolean;
  onChange(fn: () => void): void;
}

export function documentVisibility(doc: Document = document): PageVisibility {
  return { hidden: () => doc.hidden, onChange: (fn) => doc.addEventListener("visibilitychange", fn) };
}

/**
 * One event source for the life of the page, reopened when the wanted variables change. With
 * `pauseWhileHidden` the source is closed while the page is hidden (a minimised or covered window, a
 * background tab) and opened again when it shows: a page nobody sees takes no frames.
 */
export class StreamClient {
  private es: EventSource | null = null;
  private key = "";
  private vis: PageVisibility | null = null;
  constructor(private h: StreamHandlers, private make: ESFactory = (u) => new EventSource(u)) {}

  /** Opens (or reopens) the stream; a call with the same wanted set keeps the open one. */
  open(vars: string[] | "*", hz = 30): boolean {
    const url = streamURL(vars, hz);
    if (url === this.key && (this.es || this.paused)) return false;
    this.close();
    this.key = url;
    if (!this.vis?.hidden()) this.connect();
    return true;
  }

  close(): void {
    this.disconnect();
    this.key = "";
  }

  /** Follows the page's visibility from now on (once; later calls change nothing). */
  pauseWhileHidden(v: PageVisibility = documentVisibility()): void {
    if (this.vis) return;
    this.vis = v;
    v.onChange(() => this.visibilityChanged());
    this.visibilityChanged();
  }

  get url(): string {
    return this.key;
  }

  /** A stream is wanted but closed because the page is hidden. */
  get paused(): boolean {
    return this.key !== "" && this.es === null;
  }

  private visibilityChanged(): void {
    if (!this.key || !this.vis) return;
    if (this.vis.hidden()) this.disconnect();
    else if (!this.es) this.connect();
  }

  private connect(): void {
    const es = this.make(this.key);
    this.es = es;
    for (const name of STREAM_EVENTS) {
      es.addEventListener(name, (ev: Event) => {
        if (this.es !== es) return;
        const p = parseData((ev as MessageEvent).data);
        if (p.ok) this.h.onEvent(name, p.value);
      });
    }
    es.onopen = () => this.es === es && this.h.onOpen();
    es.onerror = () => this.es === es && this.h.onError();
  }

  private disconnect(): void {
    if (this.es) this.es.close();
    this.es = null;
  }
}

// The viewer side of the live relay: one WebSocket to the server while signed in and visible, a sealed
// want message for the variables the widgets need, and the PC's sealed messages opened and handed, one
// after another, to the same handling as the local live stream.
import { validToken } from "./keys";
import { relayOpen, relaySeal } from "./cipher";

export interface RelayHandlers {
  /** A message of the PC's stream ("status", "schema", "fields", "session", "t", "notice", …). */
  onEvent(kind: string, value: unknown): void;
  /** Whether the PC is sending (false also while the connection is down). */
  onPC(on: boolean): void;
  /** Why the relay cannot connect ("" when it can). */
  onError(text: string): void;
}

export interface RelayAccount {
  base: string;
  token: string;
  key: CryptoKey;
}

type SocketFactory = (url: string, protocols: string[]) => WebSocket;

export const FIRST_WAIT = 2000;
export const MAX_WAIT = 60000;

export class RelayViewer {
  private ws: WebSocket | null = null;
  private wait = FIRST_WAIT;
  private retry: ReturnType<typeof setTimeout> | null = null;
  private ping: ReturnType<typeof setInterval> | null = null;
  private ask: ReturnType<typeof setTimeout> | null = null;
  private queue: Promise<void> = Promise.resolve();
  private gotFields = false;
  private want: { vars: string[]; all: boolean } = { vars: [], all: true };
  private acct: RelayAccount | null = null;
  private running = false;
  error = "";
  /** What arrived: sealed messages opened, and the field list the PC sends values for. */
  sealed = 0;
  fields: string[] = [];

  constructor(
    private h: RelayHandlers,
    private make: SocketFactory = (u, p) => new WebSocket(u, p),
    private visible: () => boolean = () => document.visibilityState === "visible",
  ) {}

  /** Starts (or restarts with another account); null stops. */
  setAccount(a: RelayAccount | null): void {
    this.acct = a;
    this.running = a != null;
    this.close();
    this.wait = FIRST_WAIT;
    if (a) this.connect();
  }

  /** The variables the widgets need ("*" for every one); sent at once when connected. */
  setWanted(vars: string[] | "*"): boolean {
    const next = vars === "*" ? { vars: [], all: true } : { vars: Array.from(new Set(vars)).sort(), all: false };
    if (JSON.stringify(next) === JSON.stringify(this.want)) return false;
    this.want = next;
    this.gotFields = false;
    this.sendWant();
    return true;
  }

  /** The page was hidden or shown: a hidden page closes the connection so that the PC stops sending. */
  visibility(): void {
    if (!this.running) return;
    if (this.visible()) {
      if (!this.ws && !this.retry) {
        this.wait = FIRST_WAIT;
        this.connect();
      }
    } else {
      this.close();
    }
  }

  private setError(t: string): void {
    if (t === this.error) return;
    this.error = t;
    this.h.onError(t);
  }

  private connect(): void {
    this.retry = null;
    const a = this.acct;
    if (!a || !this.running || !this.visible()) return;
    if (!a.base) return this.setError("The Vantor server is not set up yet.");
    // The token travels as a subprotocol value, which must be an RFC 6455 token: anything else would
    // make a malformed request header.
    if (!validToken(a.token)) return this.setError("the account token cannot be sent to the live relay: sign in again");
    let ws: WebSocket;
    try {
      ws = this.make(a.base.replace(/^http/i, "ws").replace(/\/+$/, "") + "/live?role=view", ["vantor", a.token]);
    } catch (e: any) {
      this.setError(String(e?.message ?? e));
      return this.later();
    }
    this.ws = ws;
    ws.onopen = () => {
      if (this.ws !== ws) return;
      this.wait = FIRST_WAIT;
      this.setError("");
      this.gotFields = false;
      this.sendWant();
      this.ping = setInterval(() => this.ws === ws && ws.readyState === 1 && ws.send("ping"), 30000);
    };
    ws.onmessage = (ev: MessageEvent) => {
      if (this.ws !== ws || typeof ev.data !== "string") return;
      const text = ev.data;
      // Strictly in order; a message that fails does not stop the next.
      this.queue = this.queue.then(() => this.handle(text, a.key)).catch(() => {});
    };
    ws.onclose = () => {
      if (this.ws !== ws) return;
      this.dropSocket();
      this.h.onPC(false);
      this.later();
    };
  }

  private later(): void {
    if (!this.running || this.retry || !this.visible()) return;
    const w = this.wait;
    this.wait = Math.min(this.wait * 2, MAX_WAIT);
    this.retry = setTimeout(() => this.connect(), w);
  }

  private async handle(text: string, key: CryptoKey): Promise<void> {
    if (text === "pong") return;
    if (text.startsWith("{")) {
      const m = JSON.parse(text);
      if (m && m.ctl === "pc") {
        const on = m.on === true;
        this.h.onPC(on);
        if (on) {
          this.gotFields = false;
          this.sendWant();
        }
      }
      return;
    }
    if (!text.startsWith("e:")) return;
    const [kind, value] = await relayOpen(key, text);
    this.sealed++;
    if (kind === "fields") {
      this.fields = Array.isArray(value) ? value.map(String) : [];
      this.gotFields = true;
      if (this.ask) clearTimeout(this.ask);
      this.ask = null;
    }
    this.h.onEvent(kind, value);
  }

  private sendWant(): void {
    const ws = this.ws;
    const a = this.acct;
    if (!ws || !a || ws.readyState !== 1) return;
    const body = { ...this.want };
    relaySeal(a.key, "want", body)
      .then((m) => this.ws === ws && ws.readyState === 1 && ws.send(m))
      .catch(() => {});
    // No field list within 3 s (the PC was not there yet, or the message was lost): ask again.
    if (this.ask) clearTimeout(this.ask);
    this.ask = setTimeout(() => {
      this.ask = null;
      if (this.ws === ws && !this.gotFields) this.sendWant();
    }, 3000);
  }

  /** The connection to the relay is open. */
  get connected(): boolean {
    return this.ws?.readyState === 1;
  }

  private dropSocket(): void {
    if (this.ping) clearInterval(this.ping);
    if (this.ask) clearTimeout(this.ask);
    this.ping = null;
    this.ask = null;
    this.ws = null;
  }

  close(): void {
    if (this.retry) clearTimeout(this.retry);
    this.retry = null;
    const ws = this.ws;
    this.dropSocket();
    if (ws) {
      try {
        ws.close();
      } catch {
        /* already closed */
      }
      this.h.onPC(false);
    }
  }
}

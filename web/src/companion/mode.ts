// Companion mode: the page runs without a PC behind it (on a phone, or opened from the server under
// /app/). It answers its own /api/… calls from the account's sealed files, signs in with the account
// scheme, writes changes back to the account and shows the PC's live data through the relay.
import { deriveKeys, normEmail, open as openRaw, seal as sealRaw } from "./keys";
import { applyChange, cleanNotes, type Change, type TrackNotes } from "./bundle";
import { AccountFiles } from "./sync";
import { sealerOf } from "./cipher";
import { RelayViewer } from "./relay";
import { forgetAll, importDataKey, loadAccount, loadBundle, saveAccount, saveBundle, type AccountRecord } from "./device";

declare const __APP_VERSION__: string;

/** An error of a service call, with the text shown to the user. */
export class CallError extends Error {
  constructor(
    message: string,
    readonly status: number,
  ) {
    super(message);
  }
}

export const NOT_SET_UP = "The Vantor server is not set up yet.";
export const OFFLINE = "No internet connection";
export const NEEDS_PC = "this needs Vantor running on your PC";

const PRIVATE_V4 = /^(10\.|127\.|192\.168\.|169\.254\.|172\.(1[6-9]|2\d|3[01])\.)/;

/** Companion mode: asked for with companion=1, or an https page from a public host (not a tunnel). */
export function isCompanionPage(loc: { protocol: string; hostname: string; search: string; pathname: string }): boolean {
  if (new URLSearchParams(loc.search).get("companion") === "1") return true;
  if (loc.protocol !== "https:") return false;
  // The product's server serves the page under /app/; the program serves it from its root, also through
  // a share tunnel whose domain is a setting of the PC the page cannot know (the engineer view).
  if (!loc.pathname.startsWith("/app/")) return false;
  const h = loc.hostname.toLowerCase().replace(/^\[|\]$/g, "");
  if (h === "localhost" || h.endsWith(".localhost") || h.endsWith(".local") || h.endsWith(".lan")) return false;
  if (PRIVATE_V4.test(h) || h === "::1" || /^f[cd][0-9a-f]{2}:/.test(h) || /^fe80:/.test(h)) return false;
  if (h === "trycloudflare.com" || h.endsWith(".trycloudflare.com")) return false;
  return true;
}

/** The service base address: server.json, then the stored `gn.server`, then this origin for https …/app/. */
export function baseAddress(serverJSON: string, stored: string, loc: { protocol: string; origin: string; pathname: string }): string {
  let base = serverJSON;
  if (stored) base = stored;
  if (loc.protocol === "https:" && loc.pathname.startsWith("/app/")) base = loc.origin;
  return base.replace(/\/+$/, "");
}

interface Pending2fa {
  pending: string;
  email: string;
  wrap: Uint8Array;
  at: number;
}

export interface Reply {
  status: number;
  body: unknown;
}

const ok = (body: unknown): Reply => ({ status: 200, body });
const err = (status: number, text: string): Reply => ({ status, body: { error: text } });

function cleanName(s: unknown): string {
  return typeof s === "string" ? Array.from(s.replace(/[\u0000-\u0009\u000b-\u001f]/g, "").trim()).slice(0, 32).join("") : "";
}

function bool(v: unknown): boolean {
  return v === true;
}

/** Members of a reply matched without regard to case. */
function member(o: any, name: string): any {
  if (!o || typeof o !== "object") return undefined;
  if (name in o) return o[name];
  const low = name.toLowerCase();
  for (const k of Object.keys(o)) if (k.toLowerCase() === low) return o[k];
  return undefined;
}

export interface CompanionHooks {
  /** The page's handling of live stream events. */
  onEvent(kind: string, value: unknown): void;
  /** The PC stopped (or started) sending. */
  onPC(on: boolean): void;
  /** Something the views show changed. */
  redraw(): void;
  reload(): void;
}

export class Companion {
  base = "";
  acct: AccountRecord | null = null;
  data: AccountFiles;
  relay: RelayViewer;
  private pending2fa: Pending2fa | null = null;

  constructor(
    private hooks: CompanionHooks,
    private realFetch: typeof fetch,
  ) {
    this.data = this.newFiles();
    this.relay = new RelayViewer({
      onEvent: (k, v) => hooks.onEvent(k, v),
      onPC: (on) => hooks.onPC(on),
      onError: (t) => t && console.warn("Live relay: " + t),
    });
  }

  private newFiles(): AccountFiles {
    const self = this;
    return new AccountFiles({
      call: (m, p, b) => this.call(m, p, b),
      sealer: {
        seal: (p) => (self.acct ? sealerOf(self.acct.key).seal(p) : Promise.reject(new Error("sign in again"))),
        open: (s) => (self.acct ? sealerOf(self.acct.key).open(s) : Promise.reject(new Error("sign in again"))),
      },
      saveCache: (c) => saveBundle(c),
      now: () => Date.now(),
    });
  }

  /** Reads the base address, the account and its cached files. */
  async start(stored: string): Promise<void> {
    let serverJSON = "";
    try {
      const r = await this.realFetch(new URL("server.json", document.baseURI).href, { cache: "no-store" });
      const j = await r.json();
      if (j && typeof j.url === "string") serverJSON = j.url;
    } catch {
      /* no server.json */
    }
    this.base = baseAddress(serverJSON, stored, location);
    this.acct = await loadAccount();
    if (this.acct) await this.data.fromCache(await loadBundle());
    this.startRelay();
  }

  startRelay(): void {
    this.relay.setAccount(this.acct && this.base ? { base: this.base, token: this.acct.token, key: this.acct.key } : null);
  }

  /** A call to the service; `auth` adds the account token. */
  async call(method: string, path: string, body?: unknown, auth = true): Promise<any> {
    if (!this.base) throw new CallError(NOT_SET_UP, 0);
    const headers: Record<string, string> = { "Content-Type": "application/json" };
    const acct = this.acct;
    if (auth && acct) headers.Authorization = "Bearer " + acct.token;
    let r: Response;
    try {
      r = await this.realFetch(this.base + path, {
        method,
        headers,
        body: body === undefined ? undefined : JSON.stringify(body),
        cache: "no-store",
      });
    } catch {
      throw new CallError(OFFLINE, 0);
    }
    const text = await r.text();
    let j: any = null;
    try {
      j = text ? JSON.parse(text) : null;
    } catch {
      j = null;
    }
    if (!r.ok) {
      let msg = j && typeof j.error === "string" && j.error ? j.error : "HTTP " + r.status;
      if (/taken/i.test(msg) && /name|nick/i.test(msg)) msg = "That name is already taken: choose another one";
      // A refused token signs this device out, unless the refusal is about a password typed again.
      if (r.status === 401 && auth && acct && this.acct === acct && !/password/i.test(msg)) await this.forget();
      throw new CallError(msg, r.status);
    }
    return j;
  }

  private async forget(): Promise<void> {
    this.acct = null;
    this.data = this.newFiles();
    this.startRelay();
    await forgetAll();
  }

  // ---- account ----

  status(): Record<string, unknown> {
    const a = this.acct;
    const st: Record<string, unknown> = {
      ready: this.base !== "",
      signedIn: a != null,
      id: a?.id ?? "",
      email: a?.email ?? "",
      display: a?.display ?? "",
      nameKind: a?.nameKind ?? "",
      autoSync: true,
      lapsToAccount: true,
      admin: a?.admin ?? false,
      verified: a?.verified ?? false,
      mail: a?.mail ?? false,
      twoFactor: a?.twoFactor ?? false,
      recoveryLeft: a?.recoveryLeft ?? 0,
      version: this.data.version,
      conflict: false,
      error: this.data.error,
      companion: true,
    };
    if (this.data.lastSync) st.lastSync = this.data.lastSync;
    return st;
  }

  /** Stores the signed-in account, takes its files and starts the relay. */
  private async signedIn(email: string, reply: any, key: Uint8Array): Promise<void> {
    const token = String(member(reply, "token") ?? "");
    if (!token) throw new CallError("the server sent no session token", 0);
    await forgetAll();
    this.acct = {
      id: String(member(reply, "id") ?? ""),
      email: normEmail(email),
      token,
      key: await importDataKey(key),
      display: String(member(reply, "display") ?? ""),
      nameKind: String(member(reply, "nameKind") ?? ""),
      admin: bool(member(reply, "admin")),
      verified: bool(member(reply, "verified")),
      mail: typeof member(reply, "mailed") === "boolean",
      twoFactor: bool(member(reply, "twoFactor")),
      recoveryLeft: 0,
    };
    key.fill(0);
    await saveAccount(this.acct);
    this.data = this.newFiles();
    await this.refreshMe();
    try {
      await this.data.pull();
    } catch (e: any) {
      this.data.error = String(e?.message ?? e);
    }
    this.startRelay();
  }

  private async finishLogin(reply: any, email: string, wrap: Uint8Array): Promise<void> {
    let key: Uint8Array;
    try {
      key = await openRaw(wrap, String(member(reply, "wrappedKey") ?? ""));
    } catch {
      throw new CallError("could not open your data key", 0);
    }
    if (key.length !== 32) throw new CallError("could not open your data key", 0);
    await this.signedIn(email, reply, key);
  }

  async refreshMe(): Promise<void> {
    const a = this.acct;
    if (!a) return;
    try {
      const me = await this.call("GET", "/account/me");
      if (!me || member(me, "id") !== a.id || this.acct !== a) return;
      a.admin = bool(member(me, "admin"));
      a.verified = bool(member(me, "verified"));
      a.mail = bool(member(me, "mail"));
      a.twoFactor = bool(member(me, "twoFactor"));
      a.recoveryLeft = Number(member(me, "recoveryLeft")) || 0;
      await saveAccount(a);
    } catch {
      /* kept as it was */
    }
  }

  /** The account actions of the page's account view, run against the service. */
  async action(a: string, inp: any): Promise<Reply> {
    const text = (k: string) => (typeof inp?.[k] === "string" ? inp[k] : "");
    switch (a) {
      case "login": {
        const email = text("email");
        const k = await deriveKeys(email, text("password"));
        const reply = await this.call("POST", "/account/login", { email: normEmail(email), auth: k.auth, device: "browser" }, false);
        this.pending2fa = null;
        if (bool(member(reply, "twoFactor")) && member(reply, "pending") && !member(reply, "token")) {
          this.pending2fa = { pending: String(member(reply, "pending")), email, wrap: k.wrap, at: Date.now() };
          return ok({ twoFactor: true });
        }
        await this.finishLogin(reply, email, k.wrap);
        return ok(this.status());
      }
      case "login2fa": {
        const p = this.pending2fa;
        if (!p || Date.now() - p.at > 300000) {
          this.pending2fa = null;
          return err(400, "sign in again");
        }
        const reply = await this.call("POST", "/account/login/2fa", { pending: p.pending, code: text("code").trim() }, false);
        this.pending2fa = null;
        await this.finishLogin(reply, p.email, p.wrap);
        return ok(this.status());
      }
      case "register": {
        const email = text("email");
        if (!/^[^@\s]+@[^@\s]+$/.test(email.trim())) return err(400, "write a valid email");
        const pw = text("password");
        if (Array.from(pw).length < 10) return err(400, "the password needs at least 10 characters");
        // The iRacing name comes from the PC's iRacing connection; on this device it is a nickname.
        if (text("nameKind") === "iracing") return err(400, "choose a nickname here; the iRacing name can be chosen on the PC");
        const nick = cleanName(text("nick"));
        if (!nick) return err(400, "choose a nickname");
        const k = await deriveKeys(email, pw);
        const key = crypto.getRandomValues(new Uint8Array(32));
        const wrappedKey = await sealRaw(k.wrap, key);
        const reply = await this.call(
          "POST",
          "/account/register",
          { email: normEmail(email), auth: k.auth, wrappedKey, display: nick, nameKind: "nick", device: "browser", lang: text("lang") },
          false,
        );
        await this.signedIn(email, reply, key);
        return ok(this.status());
      }
      case "logout": {
        await this.call("POST", "/account/logout", {}).catch(() => {});
        await this.forget();
        return ok(this.status());
      }
      case "sync":
      case "pull":
      case "push": {
        if (!this.acct) return err(400, "sign in first");
        try {
          if (a === "push") await this.data.push();
          else if (a === "pull" || !this.data.pending.length) {
            const changed = await this.data.pull();
            if (changed) this.hooks.reload();
            else this.hooks.redraw();
          } else await this.data.flush();
        } catch (e: any) {
          this.data.error = String(e?.message ?? e);
          return err(400, this.data.error);
        }
        return ok(this.status());
      }
      case "autosync":
      case "laps":
        return ok(this.status());
      case "refresh":
        await this.refreshMe();
        return ok(this.status());
      case "sessions":
        return ok(await this.call("GET", "/account/sessions"));
      case "revoke":
        await this.call("POST", "/account/sessions/revoke", { id: text("id") });
        return ok(this.status());
      case "verify":
        await this.call("POST", "/account/verify/resend", { email: this.acct?.email ?? "", lang: text("lang") });
        return ok(this.status());
      case "name": {
        if (text("nameKind") === "iracing") return err(400, "choose a nickname here; the iRacing name can be chosen on the PC");
        const nick = cleanName(text("nick"));
        if (!nick) return err(400, "choose a nickname");
        const body: Record<string, unknown> = { display: nick, nameKind: "nick" };
        if (typeof inp?.anon === "boolean") body.anon = inp.anon;
        await this.call("POST", "/account/me", body);
        if (this.acct) {
          this.acct.display = nick;
          this.acct.nameKind = "nick";
          await saveAccount(this.acct);
        }
        return ok(this.status());
      }
      default:
        return err(409, NEEDS_PC);
    }
  }

  // ---- changes ----

  /** Applies a change and pushes it when signed in (a failed push keeps it pending). */
  private change(c: Change): void {
    if (!this.acct) {
      // Not signed in: the change lives on this page only.
      applyChange(this.data.files, c);
      return;
    }
    this.data.change(c).catch(() => {});
  }

  // ---- the page's own routes ----

  async answer(method: string, url: URL, body: string): Promise<Reply> {
    try {
      return await this.route(method, url, body);
    } catch (e: any) {
      if (e instanceof CallError) return err(e.status >= 400 ? e.status : 502, e.message);
      return err(400, String(e?.message ?? e));
    }
  }

  private async route(method: string, url: URL, body: string): Promise<Reply> {
    const path = url.pathname;
    const post = method === "POST";
    const parsed = (): any => {
      try {
        return body ? JSON.parse(body) : {};
      } catch {
        return null;
      }
    };
    switch (path) {
      case "/api/info":
        return ok({
          app: "Gantry",
          companion: true,
          host: "",
          version: __APP_VERSION__,
          status: { connected: false, companion: true },
          account: { loggedIn: this.companionEntry("member/info", "") != null },
          urls: [],
          overlays: false,
        });
      case "/api/config":
        return ok({ config: null });
      case "/api/profile/local": {
        if (post) {
          const j = parsed();
          if (!j || typeof j !== "object" || Array.isArray(j)) return err(400, "bad request");
          this.change({ kind: "local", values: j });
        }
        return ok({ profile: "companion", local: this.object("local.json") });
      }
      case "/api/races": {
        if (post) {
          const j = parsed() ?? {};
          const action = String(member(j, "action") ?? "").toLowerCase();
          const id = String(member(j, "id") ?? "");
          if (action === "delete") this.change({ kind: "delRace", id });
          else if (action === "uncut") {
            if (!this.acct?.admin) return err(403, "only administrators can do this");
            this.change({ kind: "uncutRace", id });
          } else return err(409, NEEDS_PC);
        }
        return ok({ races: this.races() });
      }
      case "/api/trackbook": {
        const book = this.data.value("trackbook.json");
        const list = (Array.isArray(book) ? book : book && typeof book === "object" ? Object.values(book) : []) as any[];
        const entries = list.filter((e) => e && typeof e === "object");
        entries.sort((a, b) => String(b.updated ?? "").localeCompare(String(a.updated ?? "")));
        return ok({ entries });
      }
      case "/api/notes": {
        if (post) {
          const j = parsed() as TrackNotes | null;
          const id = Number(j?.trackId);
          if (!j || typeof j !== "object" || !Number.isInteger(id) || id < 1) return err(400, "unknown track");
          this.change({ kind: "note", trackId: id, notes: cleanNotes({ ...j, trackId: id }, new Date()) });
        }
        return ok({ notes: this.object("notes.json") });
      }
      case "/api/sync": {
        if (!post) return ok(this.status());
        const j = parsed();
        if (!j || typeof j !== "object") return err(400, "bad request");
        return this.action(String(member(j, "action") ?? "").toLowerCase(), j);
      }
      case "/api/sync/get":
        return this.lapStore(method, url.searchParams.get("p") ?? "", parsed());
      case "/api/community": {
        if (post) return err(409, NEEDS_PC);
        let me: any = null;
        if (this.acct) me = await this.call("GET", "/community/me").catch(() => null);
        return ok({
          alias: String(me?.alias ?? this.acct?.display ?? ""),
          server: this.base,
          url: this.base,
          defaultUrl: this.base,
          ready: this.base !== "",
          account: this.acct != null,
          registered: me != null,
          shared: Number(me?.laps) || 0,
          nameKind: this.acct?.nameKind ?? "",
          shareTimes: false,
          shareTraces: false,
          shareReports: false,
          shareMaps: false,
          liveWeb: true,
          anonymous: false,
          deleteAfter: "",
          // Why the live relay cannot connect (for example a token it must not send), shown to the user.
          error: this.relay.error,
          live: { connected: false, viewers: 0, error: this.relay.error },
          companion: true,
        });
      }
    }
    if (path.startsWith("/api/iracing/")) return this.iracing(path.slice("/api/iracing/".length), url.search.slice(1));
    if (path === "/api/trackmap" && !post) return ok(await this.call("GET", "/community/trackmaps" + url.search, undefined, false));
    if (path === "/api/news" && !post) return ok(await this.call("GET", "/news" + url.search, undefined, false));
    if (path.startsWith("/api/community/admin")) {
      if (!post) return err(405, "POST only");
      return ok(await this.call("POST", path.replace(/^\/api/, "") + url.search, parsed() ?? {}));
    }
    for (const g of ["setups", "season", "combos", "laps", "reports", "model"]) {
      const pre = "/api/community/" + g;
      if ((path === pre || path.startsWith(pre + "/")) && !post) {
        const target = path.replace(/^\/api/, "") + url.search;
        return ok(await this.call("GET", target, undefined, target.startsWith("/community/setups/mine")));
      }
    }
    return err(409, NEEDS_PC);
  }

  /** Reads of the account's lap store, as the PC relays them for the page. */
  private async lapStore(method: string, p: string, body: any): Promise<Reply> {
    if (!this.acct) return err(401, "sign in first");
    if (!p.startsWith("/") || p.includes("..") || decodeURIComponent(p).includes("..")) return err(403, "not allowed");
    const path = p.split("?")[0];
    if (method === "GET" && /^\/(api\/sessions|api\/laps\/|api\/bests|community\/)/.test(p)) return ok(await this.call("GET", p));
    if (method === "POST" && (/^\/api\/sessions\/.+\/(validate|incidents)$/.test(path) || /^\/api\/laps\/.+\/valid$/.test(path))) {
      return ok(await this.call("POST", p, body ?? {}));
    }
    return err(403, "not allowed");
  }

  private object(name: string): Record<string, unknown> {
    const v = this.data.value(name);
    return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
  }

  private races(): unknown[] {
    const v = this.data.value("races.json");
    const list = Array.isArray(v) ? v.filter((r) => r && typeof r === "object") : [];
    return [...list].sort((a: any, b: any) => (Number(b.when) || 0) - (Number(a.when) || 0));
  }

  private companionEntry(endpoint: string, query: string): unknown {
    const store = this.object("companion.json");
    const key = query ? endpoint + "?" + query : endpoint;
    if (key in store) return (store[key] as any)?.body ?? null;
    const same = Object.keys(store).filter((k) => k.split("?")[0] === endpoint);
    if (same.length === 1) return (store[same[0]] as any)?.body ?? null;
    return undefined;
  }

  private iracing(endpoint: string, query: string): Reply {
    const body = this.companionEntry(endpoint, query);
    if (body !== undefined) return ok(body);
    return err(
      404,
      this.acct
        ? "open Vantor on your PC with your iRacing account connected, then sync, to see this here"
        : "sign in to your Vantor account to see this",
    );
  }

  // ---- the page's fetch ----

  /** Answers /api/… of this page's own origin; everything else goes to the network. */
  installFetch(): void {
    const real = this.realFetch;
    const self = this;
    const shim = async function (input: RequestInfo | URL, init?: RequestInit): Promise<Response> {
      const href = typeof input === "string" ? input : input instanceof URL ? input.href : input.url;
      const url = new URL(href, location.href);
      if (url.origin !== location.origin || !url.pathname.startsWith("/api/")) return real(input as any, init);
      const method = (init?.method ?? (input instanceof Request ? input.method : "GET")).toUpperCase();
      let body = "";
      if (typeof init?.body === "string") body = init.body;
      else if (input instanceof Request) body = await input.text();
      const r = await self.answer(method, url, body);
      return new Response(JSON.stringify(r.body), { status: r.status, headers: { "Content-Type": "application/json" } });
    };
    (window as any).fetch = shim;
  }

  /** Refresh: asks for the account's version and pulls when another device changed it. */
  async refresh(): Promise<void> {
    if (!this.acct) return;
    try {
      const what = await this.data.refresh();
      if (what === "reload") this.hooks.reload();
      else if (what === "redraw") this.hooks.redraw();
    } catch {
      /* tried again at the next round */
    }
  }
}

// Start-up: find the local server, read the settings, open the live stream and keep it matched to the widgets.
import { app, events, frameArrived, sessionArrived, type Status, type VarHeader } from "./state";
import { ConfigSaver, defaultConfig, type Config, type Json } from "./config";
import { FrameMerger, StreamClient, type StreamEvent } from "./stream";
import { parseSession } from "./session";
import { load, PROFILE_KEYS, profileKeys, save, setProfileKeyHook } from "./storage";
import { getLang } from "./i18n";
import { ProfileKeyBatch } from "./profileSync";
import { MovePoster, deviceRect, visibleURL } from "./overlay";
import { uiOf } from "./uiDefaults";
import { companionPage, companionWant, startCompanion } from "../companion/start";
import { getJSON, postJSON as post, unwrap } from "../api";

export const APP_ID = "Gantry";

/** Asks /api/info with a time-out; null when nothing (or something else) answers. */
export async function probeInfo(timeoutMs = 2500): Promise<Record<string, any> | null> {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), timeoutMs);
  try {
    const r = await getJSON("/api/info", { signal: ctl.signal });
    const j = r.data;
    if (!r.ok || !j || typeof j !== "object" || j.app !== APP_ID) return null;
    return j as Record<string, any>;
  } finally {
    clearTimeout(timer);
  }
}

/** Posts JSON text; resolves with the reply's data, rejects when refused (the savers then try again). */
async function postJSON(url: string, body?: string, keepalive = false): Promise<any> {
  const headers = body != null ? { "Content-Type": "application/json" } : undefined;
  return unwrap(await post(url, body, { keepalive, headers }));
}

function normaliseConfig(c: unknown): Config {
  const base = defaultConfig();
  if (!c || typeof c !== "object") return base;
  const out = { ...base, ...(c as Config) };
  if (!out.ui || typeof out.ui !== "object") out.ui = {};
  if (!out.positions || typeof out.positions !== "object") out.positions = {};
  return out;
}

export function applyConfig(c: unknown): void {
  app.CFG = normaliseConfig(c);
  save("cfg", app.CFG);
  events.config.emit();
}

export const saver = new ConfigSaver({
  remote: () => app.REMOTE || app.MODE !== "bridge",
  post: (body, keepalive) => postJSON("/api/config", body, keepalive),
  store: (c) => save("cfg", c),
  apply: (c) => applyConfig(c),
  setTimer: (fn, ms) => setTimeout(fn, ms),
  clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
});

/** The settings of one widget (defaults overlaid with the stored values). */
export function ui(k: string): Record<string, Json> {
  return uiOf(app.CFG.ui as Record<string, Json>, k);
}

/** Merges a patch into a widget's settings and saves the whole record. */
export function setUI(k: string, patch: Record<string, Json> | null): void {
  const cur = (app.CFG.ui ?? {}) as Record<string, Json>;
  const next: Record<string, Json> = { ...cur };
  if (patch == null) delete next[k];
  else next[k] = { ...((cur[k] as Record<string, Json>) ?? {}), ...patch };
  setConfig({ ...app.CFG, ui: next });
}

export function setConfig(c: Config): void {
  app.CFG = c;
  events.config.emit();
  saver.change(c);
}

// ---- live stream ----

let merger = new FrameMerger(true);
let wantAll = true;

const stream = new StreamClient({
  onEvent(name: StreamEvent, v: unknown) {
    onStreamEvent(name, v);
  },
  onOpen() {
    if (app.offline) {
      app.offline = false;
      events.status.emit();
    }
  },
  onError() {
    app.offline = true;
    app.STATUS = { ...(app.STATUS ?? {}), connected: false };
    events.status.emit();
  },
});

function onStreamEvent(name: StreamEvent, v: unknown): void {
    switch (name) {
      case "status":
        app.STATUS = (v && typeof v === "object" ? v : {}) as Status;
        events.status.emit();
        break;
      case "schema":
        app.SCHEMA = Array.isArray(v) ? (v as VarHeader[]) : null;
        events.schema.emit();
        break;
      case "fields":
        merger.setFields(v);
        break;
      case "t":
        frameArrived(merger.applyT(v));
        break;
      case "session":
        sessionArrived(typeof v === "string" ? v : "", parseSession(v));
        break;
      case "config":
        onConfigEvent(v);
        break;
      case "notice":
        events.notice.emit(v);
        break;
      case "radio":
        break;
    }
}

function onConfigEvent(v: unknown): void {
  const m = (v ?? {}) as { config?: unknown; profile?: unknown };
  if (typeof m.profile === "string" && m.profile) {
    const shown = load<string | null>("profileId", null);
    // Another profile became active: reload, and the start-up takes over that profile's stored keys.
    if (shown && shown !== m.profile && !app.OV && !app.REMOTE) {
      // A settings change still waiting belongs to the profile shown until now, not to the new one.
      saver.discard();
      location.reload();
      return;
    }
  }
  // The engineer view keeps its own settings in this browser.
  if (app.REMOTE) return;
  if (m.config !== undefined && m.config !== null) saver.incoming(normaliseConfig(m.config));
}

/** Opens the stream for a wanted set of variables ("*" = every variable); reconnects only on a change. */
export function wantVars(vars: string[] | "*"): void {
  if (app.MODE !== "bridge") return;
  const all = vars === "*";
  if (app.COMPANION) {
    // Companion mode: the PC's data comes through the account's live relay instead of a stream.
    if (companionWant(vars)) {
      wantAll = all;
      merger = new FrameMerger(all);
    }
    return;
  }
  const list = all ? "*" : Array.from(new Set(vars)).sort();
  if (stream.open(list)) {
    wantAll = all;
    merger = new FrameMerger(all);
  }
}

export function wantsAll(): boolean {
  return wantAll;
}

Object.defineProperty(globalThis, "__vtStream", { get: () => stream.url, configurable: true });

export function streamURLNow(): string {
  return stream.url;
}

// ---- overlay host functions for frameless windows without a host ----

export function installOverlayHost(widget: string): void {
  const w = window as any;
  if (!app.OV?.fl) return;
  const hasHost = typeof w.gnRect === "function" || typeof w.gnDrag === "function" || typeof w.gnVisible === "function";
  if (hasHost) return;
  const poster = new MovePoster(widget, (u) => postJSON(u));
  const send = () =>
    poster.send(deviceRect(window.screenX, window.screenY, window.outerWidth, window.outerHeight, window.devicePixelRatio || 1));
  w.gnRect = (x: number, y: number, width: number, height: number) => {
    try {
      window.moveTo(x, y);
      window.resizeTo(width, height);
    } catch {
      /* not allowed in this window */
    }
    send();
  };
  w.gnSize = (width: number, height: number) => {
    try {
      window.resizeTo(width, height);
    } catch {
      /* ignore */
    }
    send();
  };
  w.gnDrag = () => send();
  w.gnVisible = (on: boolean) => {
    postJSON(visibleURL(widget, !!on)).catch(() => {});
  };
  window.addEventListener("resize", send);
  setInterval(send, 1000); // a moved window fires no event
  send();
}

/** Hides or shows this overlay window (radar autohide): through the host or the route. */
export function overlayVisible(widget: string, on: boolean): void {
  const w = window as any;
  if (!app.OV?.win && !app.OV?.fl) return;
  if (typeof w.gnVisible === "function") w.gnVisible(on);
  else if (app.MODE === "bridge") postJSON(visibleURL(widget, on)).catch(() => {});
}

// ---- boot ----

export async function boot(): Promise<void> {
  if (!app.OV) stream.pauseWhileHidden(); // a hidden overlay keeps its stream: it shows itself again from it
  if (companionPage()) await startCompanion({ onEvent: (k, v) => onStreamEvent(k as StreamEvent, v) });
  const info = await probeInfo();
  const qs = new URLSearchParams(location.search);
  if (info) {
    app.MODE = "bridge";
    app.INFO = info;
    app.REMOTE = info.remote === true || qs.get("view") === "engineer";
    if (info.status && typeof info.status === "object") app.STATUS = info.status as Status;
    const host = location.hostname;
    if ((host === "localhost" || host === "127.0.0.1") && !app.OV && !app.REMOTE) {
      void post("/api/lang?l=" + encodeURIComponent(getLang()));
    }
    if (app.REMOTE) applyConfig(load("cfg", null));
    else {
      try {
        const j = (await getJSON("/api/config")).data;
        if (j && j.config) applyConfig(j.config);
        else applyConfig(load("cfg", null));
      } catch {
        applyConfig(load("cfg", null)); // a config that cannot be applied
      }
      await checkProfile(info);
    }
    if (!app.COMPANION) setInterval(async () => {
      const again = await probeInfo();
      if (again) {
        app.INFO = again;
        if (again.status) app.STATUS = again.status;
        events.status.emit();
      }
    }, 15000);
    keepAwake();
  } else {
    app.MODE = "local";
    app.REMOTE = qs.get("view") === "engineer";
    applyConfig(load("cfg", null));
  }
  if (app.REMOTE) document.documentElement.classList.add("remote");
  events.status.emit();
}

/** When another profile is active than the one this browser last showed, take its stored keys and reload. */
async function checkProfile(info: Record<string, any>, attempt = 0): Promise<void> {
  const active = typeof info.profile === "string" ? info.profile : "";
  if (!active || app.OV) return;
  const shown = load<string | null>("profileId", null);
  if (shown === active) {
    if (!app.REMOTE) startProfileSync();
    return;
  }
  let local: Record<string, unknown> | null = null;
  for (let tries = 0; local === null; tries++) {
    try {
      const r = await getJSON("/api/profile/local");
      if (!r.ok) throw new Error(r.error);
      const j = r.data;
      local = j && typeof j.local === "object" && j.local ? (j.local as Record<string, unknown>) : {};
    } catch {
      // The keys this browser holds still belong to the profile it showed last (a fetch cut short by a
      // reload lands here too). Asked again before anything is drawn, for drawing now would show the
      // previous profile's settings under the new profile's name.
      if (tries < 4) {
        await new Promise((ok) => setTimeout(ok, 250 * (tries + 1)));
        continue;
      }
      // Still nothing: neither mark the new profile as shown nor send those keys to it. Try again later;
      // the page works meanwhile without sending profile keys.
      if (attempt < 5) setTimeout(() => void checkProfile(info, attempt + 1), 1000 * (attempt + 1));
      return;
    }
  }
  save("profileId", active);
  if (!shown) {
    // First run of profiles: this browser's own settings become the profile's.
    await postJSON("/api/profile/local", JSON.stringify(profileKeys())).catch(() => {});
    if (!app.REMOTE) startProfileSync();
    return;
  }
  for (const k of PROFILE_KEYS) {
    const v = local["gn." + k];
    try {
      if (v === undefined || v === null) localStorage.removeItem("gn." + k);
      else localStorage.setItem("gn." + k, JSON.stringify(v));
    } catch {
      /* storage blocked */
    }
  }
  location.reload();
  // Nothing is drawn with the previous profile's settings while the page reloads.
  await new Promise<never>(() => {});
}

const profileKeyBatch = new ProfileKeyBatch({
  post: (url, body, keepalive) => postJSON(url, body, keepalive),
  shown: () => load<string | null>("profileId", null),
  setTimer: (fn, ms) => setTimeout(fn, ms),
  clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
});

/** Sends changes of profile-bound keys to the server, gathered for half a second. */
function startProfileSync(): void {
  setProfileKeyHook((k, v) => profileKeyBatch.change(k, v));
}

/**
 * Sends the settings changes that still wait for their delay; the promise ends when the server has them.
 * Called before a profile switch, which would otherwise leave them to the next profile (which refuses
 * profile keys named with the old one) or drop them.
 */
export function flushSettings(keepalive = false): Promise<void> {
  return Promise.all([saver.flushNow(keepalive), profileKeyBatch.flush(keepalive)]).then(() => {});
}

// A reload or a closed window must not lose a change made just before: sent with a request that
// outlives the page. A page put in the background is sent too, as a phone may end it there unannounced.
if (typeof window !== "undefined") {
  window.addEventListener("pagehide", () => void flushSettings(true));
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "hidden") void flushSettings(true);
  });
}

function keepAwake(): void {
  const nav = navigator as any;
  if (!nav.wakeLock || app.OV) return;
  let lock: any = null;
  const get = async () => {
    if (document.visibilityState !== "visible") return;
    try {
      lock = await nav.wakeLock.request("screen");
    } catch {
      lock = null;
    }
  };
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible" && !lock) get();
    else if (document.visibilityState !== "visible") lock = null;
  });
  get();
}

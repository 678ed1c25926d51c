// Start-up of companion mode, before the page asks anything of /api/…: the account, its cached files,
// the page's own answering of its routes, the refresh rounds and the live relay.
import { app, events, type Status } from "../app/state";
import { load, PROFILE_KEYS, setProfileKeyHook } from "../app/storage";
import { Companion, isCompanionPage } from "./mode";

let current: Companion | null = null;

export function companionPage(): boolean {
  return isCompanionPage(location);
}

export interface StreamSink {
  onEvent(kind: string, value: unknown): void;
}

/** Starts companion mode; the relay's messages go to `sink` like the local stream's events. */
export async function startCompanion(sink: StreamSink): Promise<void> {
  app.COMPANION = true;
  const c = new Companion(
    {
      onEvent(kind, value) {
        if (kind === "drinks") return;
        // The status came through the relay, not from a PC on this network.
        if (kind === "status") value = { ...((value && typeof value === "object" ? value : {}) as Status), relay: true };
        sink.onEvent(kind, value);
      },
      onPC(on) {
        if (!on) {
          app.STATUS = { ...(app.STATUS ?? {}), connected: false, relay: true };
          events.status.emit();
        }
      },
      redraw() {
        events.status.emit();
        events.config.emit();
      },
      reload() {
        location.reload();
      },
    },
    window.fetch.bind(window),
  );
  current = c;
  await c.start(load<string>("server", ""));
  c.installFetch();
  if (c.acct) followProfileKeys(c);
  // Signed out: the account view is the sign-in screen.
  if (!c.acct && !location.hash) history.replaceState(null, "", "#me");
  document.addEventListener("visibilitychange", () => {
    c.relay.visibility();
    if (document.visibilityState === "visible") c.refresh();
  });
  setTimeout(() => c.refresh(), 1500);
  setInterval(() => c.refresh(), 5 * 60 * 1000);
  (globalThis as any).__vtCompanion = c;
}

/**
 * The profile-bound settings keys travel in the account's "local.json", as they do between the PC and
 * its own browsers: taken into web storage at start, and changes made here queued for the account.
 */
function followProfileKeys(c: Companion): void {
  const local = c.data.value("local.json") as Record<string, unknown> | undefined;
  if (local && typeof local === "object") {
    for (const k of PROFILE_KEYS) {
      const v = local["gn." + k];
      if (v === undefined) continue;
      try {
        if (v === null) localStorage.removeItem("gn." + k);
        else localStorage.setItem("gn." + k, JSON.stringify(v));
      } catch {
        /* storage blocked */
      }
    }
  }
  let batch: Record<string, unknown> = {};
  let timer: ReturnType<typeof setTimeout> | null = null;
  setProfileKeyHook((k, v) => {
    batch["gn." + k] = v;
    if (timer) return;
    timer = setTimeout(() => {
      const values = batch;
      batch = {};
      timer = null;
      c.answer("POST", new URL("/api/profile/local", location.href), JSON.stringify(values)).catch(() => {});
    }, 500);
  });
}

/** The variables the widgets need, sent to the PC through the relay; true when they changed. */
export function companionWant(vars: string[] | "*"): boolean {
  return current ? current.relay.setWanted(vars) : false;
}

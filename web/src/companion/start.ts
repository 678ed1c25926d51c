// Start-up of companion mode, before the page asks anything of /api/…: the account, its cached files,
// the page's own answering of its routes, the refresh rounds and the live relay.
import { app, events, type Status } from "../app/state";
import { load } from "../app/storage";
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

/** The variables the widgets need, sent to the PC through the relay; true when they changed. */
export function companionWant(vars: string[] | "*"): boolean {
  return current ? current.relay.setWanted(vars) : false;
}

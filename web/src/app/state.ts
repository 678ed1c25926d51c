// Page-wide state and events.
import { options } from "preact";
import { defaultConfig, type Config } from "./config";
import { Emitter } from "./emitter";
import type { OverlayAddress } from "./overlay";
import type { Frame } from "./stream";
import type { Sess } from "./session";
import { Race } from "../race/live";

export interface Status {
  connected?: boolean;
  source?: string;
  demo?: boolean;
  tickRate?: number;
  game?: string;
  relay?: boolean;
}

export interface VarHeader {
  name: string;
  desc?: string;
  unit?: string;
  type?: string;
  count?: number;
  countAsTime?: boolean;
}

export type Mode = "probe" | "bridge" | "local";

export const app = {
  MODE: "probe" as Mode,
  REMOTE: false,
  COMPANION: false,
  OV: null as OverlayAddress | null,
  STATUS: null as Status | null,
  SCHEMA: null as VarHeader[] | null,
  T: {} as Frame,
  S: {} as Sess,
  sessionText: "",
  INFO: null as Record<string, any> | null,
  CFG: defaultConfig() as Config,
  offline: false,
  editing: false,
  frameNo: 0,
  race: new Race(),
};

export const events = {
  frame: new Emitter<void>(),
  status: new Emitter<void>(),
  config: new Emitter<void>(),
  schema: new Emitter<void>(),
  session: new Emitter<void>(),
  prefs: new Emitter<void>(), // language, units, theme, layout
  notice: new Emitter<unknown>(), // a notice of the live stream ({seq, kind, data}), e.g. a finished race
};

Object.defineProperty(globalThis, "__vtMode", { get: () => app.MODE, configurable: true });

// Frame timing (read by the browser tests): main-thread time of each drawn frame.
export const perf = { frames: 0, total: 0, max: 0, last: [] as number[] };
(globalThis as any).__vtPerf = perf;

let inFrame = false;
const queued: (() => void)[] = [];
const prevDebounce = options.debounceRendering;
options.debounceRendering = (cb: () => void) => {
  if (inFrame) queued.push(cb);
  else (prevDebounce ?? ((f: () => void) => Promise.resolve().then(f)))(cb);
};

let rafPending = false;
function drawFrame(): void {
  rafPending = false;
  const t0 = performance.now();
  inFrame = true;
  try {
    app.frameNo++;
    events.frame.emit();
  } finally {
    inFrame = false;
  }
  while (queued.length) queued.shift()!();
  const dt = performance.now() - t0;
  perf.frames++;
  perf.total += dt;
  if (dt > perf.max) perf.max = dt;
  perf.last.push(dt);
  if (perf.last.length > 300) perf.last.shift();
}

/** A new frame arrived: widgets draw on the next animation frame (once, however many frames came). */
export function frameArrived(T: Frame): void {
  app.T = T;
  app.race.onFrame(T, performance.now());
  if (!rafPending) {
    rafPending = true;
    requestAnimationFrame(drawFrame);
  }
}

export function sessionArrived(text: string, S: Sess): void {
  app.sessionText = text;
  app.S = S;
  app.race.onSession(S);
  events.session.emit();
}

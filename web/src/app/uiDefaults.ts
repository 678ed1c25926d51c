// Defaults of the per-widget settings kept in the shared settings record under `ui`.
import type { Json } from "./config";

export const UI_DEFAULTS: Record<string, Record<string, Json>> = {
  rel: {
    cols: ["pos", "num", "name", "lic", "ir", "irc", "last", "gap"],
    head: ["session", "timeleft", "sof"],
    foot: ["irc", "inc", "fuel"],
    ahead: 3,
    behind: 3,
  },
  std: {
    cols: ["pos", "num", "name", "lic", "ir", "irc", "laps", "last", "best", "gap", "int", "pit", "pgain"],
    head: ["session", "lapsleft", "sof"],
    foot: ["pos", "irc", "inc"],
    top: 5,
    around: 3,
    myClass: true,
  },
  radar: { range: 20, autohide: true },
  boost: { autohide: true },
  delta: { src: "best", range: 1 },
  inp: {
    gear: true,
    speed: true,
    wheel: true,
    wheelDeg: false,
    bars: ["clutch", "brake", "throttle"],
    values: true,
    vertical: true,
    abs: true,
    trace: true,
    traceSec: 12,
    traceH: 110,
    traceCh: ["throttle", "brake"],
  },
  pit: { loss: 25, margin: 0.3 },
  gaps: { minutes: 5, cars: 2 },
  tel: { vars: ["Speed", "RPM", "Gear", "Throttle", "Brake", "SteeringWheelAngle", "FuelLevel", "LapDistPct"] },
  brakes: { on: true, beeps: "count", traffic: true, vol: 0.7 },
};

const ITEMS = ["session", "timeleft", "lapsleft", "lap", "pos", "cpos", "sof", "irc", "inc", "fuel", "best", "last", "delta", "tracktemp", "airtemp", "wet", "clock", "simtime", "cars"];

/** Choices offered by the settings editor: one of them for a text setting, any of them for a list. */
export const UI_CHOICES: Record<string, string[]> = {
  "delta.src": ["best", "session", "optimal", "sessopt", "own"],
  "brakes.beeps": ["off", "one", "count"],
  "rel.cols": ["pos", "cpos", "num", "name", "car", "lic", "ir", "irc", "laps", "last", "best", "gap", "pit", "pgain", "tyre", "inc"],
  "std.cols": ["pos", "cpos", "num", "name", "car", "lic", "ir", "irc", "laps", "last", "best", "gap", "int", "pit", "pgain", "tyre", "inc"],
  "rel.head": ITEMS,
  "rel.foot": ITEMS,
  "std.head": ITEMS,
  "std.foot": ITEMS,
  "inp.bars": ["clutch", "brake", "throttle"],
  "inp.traceCh": ["throttle", "brake", "clutch", "wheel"],
};

export function uiOf(stored: Record<string, Json> | undefined, k: string): Record<string, Json> {
  const d = UI_DEFAULTS[k] ?? {};
  const s = stored?.[k];
  if (s && typeof s === "object" && !Array.isArray(s)) return { ...d, ...(s as Record<string, Json>) };
  return { ...d };
}

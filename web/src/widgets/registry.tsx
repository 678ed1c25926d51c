// The live widgets in their default order, with the variables each one needs.
import { keepUnchanged as k, type WidgetDef } from "./base";
import { t } from "../app/i18n";
import {
  BOOST_VARS,
  BoostW,
  DashW,
  DeltaW,
  EngineW,
  FlagW,
  FuelW,
  IncidentsW,
  PitW,
  SectorsW,
  StatsW,
  TelemetryW,
  TimingW,
  TYRE_VARS,
  TyresW,
} from "./basic";
import { RelativeW, StandingsW } from "./tables";
import { CompareW, GGW, InputsW, RadarW } from "./canvas";
import { MapW } from "./map";
import { BrakesW, CoachW } from "./coach";
import { GapsW } from "./gaps";
import { CostW } from "./cost";
import { deltaVars, type DeltaSrc } from "../race/delta";

/** What the page itself follows on every frame (laps, sectors, trackers, relative and standings). */
export const CORE_VARS = [
  "PlayerCarIdx",
  "PlayerCarPosition",
  "PlayerCarClassPosition",
  "SessionNum",
  "SessionState",
  "SessionTime",
  "SessionTimeRemain",
  "SessionLapsRemainEx",
  "SessionLapsTotal",
  "SessionTimeOfDay",
  "IsOnTrack",
  "OnPitRoad",
  "Lap",
  "LapCompleted",
  "LapDist",
  "LapDistPct",
  "LapCurrentLapTime",
  "LapLastLapTime",
  "LapBestLapTime",
  "Speed",
  "Throttle",
  "Brake",
  "Clutch",
  "Gear",
  "RPM",
  "SteeringWheelAngle",
  "FuelLevel",
  "FuelLevelPct",
  "FuelUsePerHour",
  "PlayerCarMyIncidentCount",
  "Yaw",
  "YawNorth",
  "VelocityX",
  "VelocityY",
  "LatAccel",
  "LongAccel",
  "CarIdxLap",
  "CarIdxLapCompleted",
  "CarIdxLapDistPct",
  "CarIdxPosition",
  "CarIdxClassPosition",
  "CarIdxEstTime",
  "CarIdxF2Time",
  "CarIdxLastLapTime",
  "CarIdxBestLapTime",
  "CarIdxOnPitRoad",
  "CarIdxTrackSurface",
  "CarIdxTireCompound",
  "LapDeltaToBestLap",
  "LapDeltaToBestLap_OK",
  "TrackTempCrew",
  "AirTemp",
  "TrackWetness",
  "Lat",
  "Lon",
  "PlayerTrackSurface",
];

export const WIDGETS: WidgetDef[] = [
  { id: "flag", vars: ["SessionFlags"], Comp: k(FlagW) },
  {
    id: "dash",
    vars: ["PlayerCarSLFirstRPM", "PlayerCarSLShiftRPM", "PlayerCarSLLastRPM", "PlayerCarSLBlinkRPM"],
    Comp: k(DashW),
  },
  { id: "timing", vars: [], Comp: k(TimingW) },
  { id: "deltabar", cfg: "delta", vars: (ui) => deltaVars(String(ui("delta").src) as DeltaSrc), Comp: k(DeltaW) },
  { id: "map", vars: [], Comp: MapW },
  { id: "relative", cfg: "rel", vars: [], Comp: k(RelativeW) },
  { id: "compare", vars: [], Comp: CompareW },
  { id: "radar", cfg: "radar", vars: ["CarLeftRight"], Comp: RadarW },
  { id: "boost", cfg: "boost", vars: BOOST_VARS, Comp: k(BoostW) },
  { id: "gg", vars: [], Comp: GGW },
  { id: "stats", vars: [], Comp: k(StatsW) },
  { id: "inputs", cfg: "inp", vars: ["BrakeABSactive"], Comp: k(InputsW) },
  { id: "fuel", vars: [], Comp: k(FuelW) },
  { id: "pit", cfg: "pit", vars: [], Comp: k(PitW) },
  { id: "sectors", vars: [], Comp: k(SectorsW) },
  { id: "gaps", cfg: "gaps", vars: [], Comp: GapsW },
  { id: "incidents", vars: [], Comp: k(IncidentsW) },
  { id: "coach", vars: [], Comp: k(CoachW) },
  { id: "brakes", cfg: "brakes", vars: [], Comp: k(BrakesW) },
  { id: "radio", vars: [], Comp: () => <div class="muted">{t("w.radio")}</div>, gated: true },
  { id: "engine", vars: ["WaterTemp", "OilTemp", "OilPress", "Voltage"], Comp: k(EngineW) },
  { id: "tyres", vars: [], Comp: k(TyresW) },
  { id: "standings", cfg: "std", vars: [], Comp: k(StandingsW), hidden: true },
  { id: "telemetry", cfg: "tel", vars: (ui) => (ui("tel").vars as string[]) ?? [], Comp: k(TelemetryW), hidden: true },
  { id: "cost", vars: [], Comp: CostW, hidden: true },
];

export const WIDGET_BY_ID = new Map(WIDGETS.map((w) => [w.id, w]));

/** Feature switches of this build: strategy is on; spotter, voice, goals and planner are off. */
export const FEATURES = { spotter: false, voice: false, goals: false, strategy: true, planner: false };

export function liveWidgets(): WidgetDef[] {
  return WIDGETS.filter((w) => !w.gated);
}

/** The union of the variables that the given widgets need, the core variables and the tyre variables. */
export function varsFor(ids: string[], ui: (k: string) => Record<string, unknown>): string[] {
  const s = new Set<string>(CORE_VARS);
  for (const v of TYRE_VARS) s.add(v);
  for (const v of (ui("tel").vars as string[]) ?? []) if (typeof v === "string") s.add(v);
  for (const id of ids) {
    const w = WIDGET_BY_ID.get(id);
    if (!w) continue;
    const vs = typeof w.vars === "function" ? w.vars(ui) : w.vars;
    for (const v of vs) s.add(v);
  }
  return [...s];
}

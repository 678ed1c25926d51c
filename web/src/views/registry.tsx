// Every view of the page by name, and the tab groups they sit in. A view appears in its group once it
// is listed in VIEWS; each feature adds its own views here.
import type { ComponentType } from "preact";
import { LiveGrid } from "./live";
import { DataView, EngineerView, FieldView, SettingsView, TyresView } from "./views";
import { HomeView } from "./home";
import { lazyView } from "./lazy";
import { OverlaysView } from "./overlays";
import { CarsView, onThisPC } from "./cars";
import { RACE_PANELS, RacesView } from "./races";
import { TracksView } from "./tracks";
import { FEATURES } from "../widgets/registry";
import { AccountView } from "./account";
import { CalendarView } from "./calendar";
import { NewsView } from "./news";
import { SeriesView } from "./series";
import { ShareView } from "./share";
import { MeView } from "./me";
import { CloudLapsView } from "./cloudlaps";
import { SetupsView } from "./setups";
import { CommunityView } from "./community";

// The analysis of a race below its report (loaded when a report is first opened).
RACE_PANELS.push(lazyView(() => import("../analysis/RaceAnalysis")));

export const VIEWS: Record<string, ComponentType> = {
  home: HomeView,
  live: () => <LiveGrid />,
  field: FieldView,
  engineer: EngineerView,
  tyres: TyresView,
  overlays: OverlaysView,
  data: () => <DataView full={false} />,
  fulltelemetry: () => <DataView full={true} />,
  races: RacesView,
  tracks: TracksView,
  settings: SettingsView,
  strategy: lazyView(() => import("./strategy")),
  laps: lazyView(() => import("./laps")),
  coach: lazyView(() => import("./coach")),
  share: ShareView,
  calendar: CalendarView,
  series: SeriesView,
  news: NewsView,
  account: AccountView,
  me: MeView,
  cloudlaps: CloudLapsView,
  setups: SetupsView,
  ...(onThisPC() ? { cars: CarsView } : {}), // not on phones and tablets
  community: CommunityView,
};

/** Views only administrators see. */
const ADMIN_ONLY = new Set(["data", "fulltelemetry"]);

export interface Group {
  id: string;
  views: string[];
}

/** The tab groups in their order, each with the views that exist and may be shown. */
export function groups(admin: boolean): Group[] {
  const all: Group[] = [
    { id: "home", views: ["home"] },
    { id: "race", views: ["live", "field", "engineer", "strategy", "tyres", "overlays", "share"] },
    { id: "analysis", views: ["laps", "coach", "races", "tracks", "cloudlaps", "data", "fulltelemetry"] },
    { id: "season", views: ["calendar", "series", "news", "goals"] },
    { id: "community", views: ["community"] },
    { id: "account", views: ["me", "account", "cars", "setups"] },
    { id: "settings", views: ["settings"] },
  ];
  const shown = (v: string) =>
    v in VIEWS && (admin || !ADMIN_ONLY.has(v)) && (v !== "strategy" || FEATURES.strategy) && (v !== "goals" || FEATURES.goals);
  return all.map((g) => ({ id: g.id, views: g.views.filter(shown) })).filter((g) => g.views.length > 0);
}

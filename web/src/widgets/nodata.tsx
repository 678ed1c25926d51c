// The plain state of a widget that has nothing to show: no simulation is connected, so there are no
// figures to measure or record (rather than dashes beside texts that say something is going on).
import { app, events } from "../app/state";
import { t } from "../app/i18n";
import { useEvents } from "./base";

/** True while no simulation (nor the demo) delivers data; re-renders its component when that changes. */
export function useNoSimData(): boolean {
  useEvents(events.status);
  return !app.STATUS?.connected;
}

export function NoSimData() {
  return <div class="muted nodata">{t("l.noSimData")}</div>;
}

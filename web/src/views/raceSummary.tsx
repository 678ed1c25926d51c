// The race summary that opens on any screen of the app when the program announces a finished race on
// the live stream (a "race" notice carrying the report); the Races view shows the race in its list
// instead. Overlays never mount it.
import { useEffect, useRef, useState } from "preact/hooks";
import { events } from "../app/state";
import { t } from "../app/i18n";
import { lapTime } from "../app/units";
import { readReport, type RaceReport } from "../analysis/report";
import { figures } from "../analysis/race";
import { headline, signedInt } from "./journal";
import { Dialog } from "./dialog";

/** The report of a race notice, or null for any other notice or a report that cannot be read. */
export function raceOfNotice(n: unknown): RaceReport | null {
  if (!n || typeof n !== "object") return null;
  const v = n as { kind?: unknown; data?: unknown };
  if (v.kind !== "race") return null;
  return readReport(v.data);
}

/** `onRaces`: the Races view is on screen, where the finished race appears in the list itself. */
export function RaceSummary(props: { onRaces: boolean }) {
  const [r, setR] = useState<RaceReport | null>(null);
  const onRaces = useRef(props.onRaces);
  onRaces.current = props.onRaces;
  useEffect(
    () =>
      events.notice.on((n) => {
        const rep = raceOfNotice(n);
        if (rep && !onRaces.current) setR(rep);
      }),
    [],
  );
  if (!r) return null;
  const F = figures(r);
  const close = () => setR(null);
  return (
    <Dialog label={t("l.raceSummary")} onClose={close} class="racesum">
      <h3>{t("l.raceSummary")}</h3>
      <div class="row wrap">
        <span class={"big " + (r.dnf ? "bad" : "")}>{headline(r)}</span>
        <span class="muted">
          {r.field} {t("l.cars").toLowerCase()}
        </span>
      </div>
      <div>
        <b>{r.track}</b>
        <span class="muted"> · {r.car}</span>
      </div>
      <table class="tbl small">
        <tbody>
          <tr>
            <th>{t("l.started")}</th>
            <td class="num">{r.start ? "P" + r.start : "—"}</td>
          </tr>
          <tr>
            <th>{t("l.best")}</th>
            <td class="num">{lapTime(r.best)}</td>
          </tr>
          <tr>
            <th>{t("l.placesOnTrack")}</th>
            <td class="num">{`+${F.gained} / −${F.lost}`}</td>
          </tr>
          <tr>
            <th>{t("l.incidents")}</th>
            <td class="num">{r.inc}x</td>
          </tr>
          {r.ir > 0 && (
            <tr>
              <th>iRating</th>
              <td class={"num " + (r.irChange > 0 ? "good" : r.irChange < 0 ? "bad" : "")}>
                {r.ir} ({signedInt(r.irChange)})
              </td>
            </tr>
          )}
        </tbody>
      </table>
      <div class="row">
        <a
          class="btnlink"
          href="#races"
          onClick={() => {
            close();
          }}
        >
          {t("l.openRaceReport")}
        </a>
        <button type="button" onClick={close}>
          {t("l.close")}
        </button>
      </div>
    </Dialog>
  );
}

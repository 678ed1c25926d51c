// Home: the dashboard of the session at a glance (the start view of the phone apps): where the driver
// is, the conditions, the coach's last tips, fuel, and the relative, timing and track map widgets.
import { app, events } from "../app/state";
import { t } from "../app/i18n";
import { lapTime } from "../app/units";
import { currentSession } from "../app/session";
import { Items } from "../widgets/tables";
import { num, useEvents, useFrame } from "../widgets/base";
import { WidgetBox } from "./live";

export function HomeView() {
  useFrame();
  useEvents(events.status, events.session);
  const T = app.T;
  const S = app.S;
  const wk = S?.WeekendInfo ?? {};
  const me = app.race.driver(app.race.player);
  const sess = currentSession(S, T);
  const pos = num(T.PlayerCarPosition);
  return (
    <div class="home">
      <div class="cards">
        <div class="card">
          <h3>{String(wk.TrackDisplayName ?? "") || t("l.session.none")}</h3>
          <div class="muted">{String(wk.TrackConfigName ?? "")}</div>
          <div>{me ? me.car : ""}</div>
          <div class="muted">{sess ? String(sess.SessionName ?? sess.SessionType ?? "") : ""}</div>
        </div>
        <div class="card">
          <div class="stat big">
            <span class="sl">{t("l.position")}</span>
            <span class="sv">
              {pos != null && pos > 0 ? "P" + pos : "—"}
              {app.race.field.length ? <small> / {app.race.field.length}</small> : null}
            </span>
          </div>
          <div class="muted">
            {t("l.lap")} {num(T.Lap) ?? "—"} · {t("l.bestSim")} {lapTime(num(T.LapBestLapTime))}
          </div>
        </div>
        <div class="card">
          <Items keys={["sof", "irc", "inc", "lapsleft"]} cls="head" />
          <Items keys={["tracktemp", "airtemp", "wet", "simtime"]} cls="foot" />
        </div>
      </div>
      <div class="wgrid">
        {["relative", "coach", "timing", "fuel", "map"].map((id) => (
          <WidgetBox key={id} id={id} chrome={true} />
        ))}
      </div>
    </div>
  );
}

// This week in iRacing: every active series with the track of the current and of the next race week.
import { useEffect, useState } from "preact/hooks";
import { t, tr } from "../app/i18n";
import { loadSeasons, today, weekOf, type Season } from "./seasons";

/** Why the season data is missing; a missing iRacing sign-in leads to the view where it is made. */
export function SeasonProblem(props: { error: string; status: number }) {
  const signIn = props.status === 401 || /sign(ed)? in/i.test(props.error);
  return (
    <div class="card season-problem" role="alert">
      <p class={signIn ? "" : "bad"}>{signIn ? t("l.seasonNeedsIracing") : props.error}</p>
      {signIn && (
        <a class="btnlink signin-link" href="#account">
          {t("l.signInIracing")}
        </a>
      )}
    </div>
  );
}

export function CalendarView() {
  const [seasons, setSeasons] = useState<Season[] | null>(null);
  const [error, setError] = useState<{ error: string; status: number } | null>(null);
  useEffect(() => {
    loadSeasons().then((r) => (r.ok ? setSeasons(r.data ?? []) : setError(r)));
  }, []);
  if (error) return <SeasonProblem error={error.error} status={error.status} />;
  if (!seasons) return <div class="muted">{tr("Loading…", "Cargando…", "Wird geladen…", "Carregando…")}</div>;
  const day = today();
  return (
    <div class="card wide">
      <h3>{tr("This week", "Esta semana", "Diese Woche", "Esta semana")}</h3>
      <table class="tbl calendar">
        <thead>
          <tr>
            <th>{tr("Series", "Serie", "Serie", "Série")}</th>
            <th>{tr("Week", "Semana", "Woche", "Semana")}</th>
            <th>{tr("Track", "Circuito", "Strecke", "Pista")}</th>
            <th>{tr("Next week", "Próxima semana", "Nächste Woche", "Próxima semana")}</th>
          </tr>
        </thead>
        <tbody>
          {seasons.map((s) => {
            const w = weekOf(s, day);
            return (
              <tr key={s.id}>
                <td>{s.series}</td>
                <td class="num">{w.now ? w.now.week + 1 : "—"}</td>
                <td>{w.now?.track ?? "—"}</td>
                <td class="muted">{w.next?.track ?? "—"}</td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </div>
  );
}

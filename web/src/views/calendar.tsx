// This week in iRacing: every active series with the track of the current and of the next race week.
import { useEffect, useState } from "preact/hooks";
import { tr } from "../app/i18n";
import { loadSeasons, today, weekOf, type Season } from "./seasons";

export function CalendarView() {
  const [seasons, setSeasons] = useState<Season[] | null>(null);
  const [error, setError] = useState("");
  useEffect(() => {
    loadSeasons().then((r) => (r.ok ? setSeasons(r.data ?? []) : setError(r.error)));
  }, []);
  if (error)
    return (
      <div class="card error" role="alert">
        {error}
        {/sign in/i.test(error) && (
          <div>
            <a href="#account">{tr("Connect your iRacing account", "Conecta tu cuenta de iRacing")}</a>
          </div>
        )}
      </div>
    );
  if (!seasons) return <div class="muted">{tr("Loading…", "Cargando…")}</div>;
  const day = today();
  return (
    <div class="card wide">
      <h3>{tr("This week", "Esta semana")}</h3>
      <table class="tbl calendar">
        <thead>
          <tr>
            <th>{tr("Series", "Serie")}</th>
            <th>{tr("Week", "Semana")}</th>
            <th>{tr("Track", "Circuito")}</th>
            <th>{tr("Next week", "Próxima semana")}</th>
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

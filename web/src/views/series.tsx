// Every series of the season with its whole schedule, filtered by name or track.
import { useEffect, useState } from "preact/hooks";
import { t, tr } from "../app/i18n";
import { SeasonProblem } from "./calendar";
import { loadSeasons, today, weekOf, type Season } from "./seasons";

export function SeriesView() {
  const [seasons, setSeasons] = useState<Season[] | null>(null);
  const [error, setError] = useState<{ error: string; status: number } | null>(null);
  const [filter, setFilter] = useState("");
  const [open, setOpen] = useState<number | null>(null);
  useEffect(() => {
    loadSeasons().then((r) => (r.ok ? setSeasons(r.data ?? []) : setError(r)));
  }, []);
  if (error) return <SeasonProblem error={error.error} status={error.status} />;
  if (!seasons) return <div class="muted">{tr("Loading…", "Cargando…", "Wird geladen…", "Carregando…")}</div>;
  const f = filter.toLowerCase();
  const shown = seasons.filter((s) => !f || s.series.toLowerCase().includes(f) || s.weeks.some((w) => w.track.toLowerCase().includes(f)));
  const day = today();
  return (
    <div class="card wide">
      <div class="row">
        <input placeholder={t("l.filter")} aria-label={t("l.filter")} value={filter} onInput={(e) => setFilter((e.target as HTMLInputElement).value)} />
        <span class="muted">
          {shown.length} / {seasons.length}
        </span>
      </div>
      {shown.map((s) => {
        const now = weekOf(s, day).now;
        return (
          <div key={s.id} class="series">
            <button class="linkish" aria-expanded={open === s.id} onClick={() => setOpen(open === s.id ? null : s.id)}>
              {s.series}
            </button>
            {open === s.id && (
              <table class="tbl small schedule">
                <tbody>
                  {s.weeks.map((w) => (
                    <tr key={w.week} class={now && w.week === now.week ? "me" : ""}>
                      <td class="num">{w.week + 1}</td>
                      <td>{w.start}</td>
                      <td>{w.track}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            )}
          </div>
        );
      })}
    </div>
  );
}

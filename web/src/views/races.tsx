// The race reports of the journal: every stored race, newest first, with delete, un-cut and post to
// Discord, and each report's details (laps, results with rating estimates, incidents, braking points).
import type { ComponentType } from "preact";
import { useEffect, useState } from "preact/hooks";
import { getJSON, postJSON } from "../api";
import { events } from "../app/state";
import { tr } from "../app/i18n";
import { distOf, distUnit, fix, fuelOf, fuelUnit, lapTime, speedOf, speedUnit } from "../app/units";
import { useAdmin } from "./views";
import { headline, signedInt, when } from "./journal";
import { readReport, type RaceReport } from "../analysis/report";
import { DemoNotKept } from "./connect";

export type { RaceReport } from "../analysis/report";

/**
 * Further panels of a report's detail area, shown in this order below the report's own tables; each
 * receives the report (for example the race analysis).
 */
export const RACE_PANELS: ComponentType<{ report: RaceReport }>[] = [];

interface RacesReply {
  races?: RaceReport[];
  error?: string;
}

/** Reads or acts on the stored races; every report read through the one reader of the report format. */
async function racesCall(body?: { action: string; id: string }): Promise<RacesReply> {
  const r = await (body ? postJSON("/api/races", body) : getJSON("/api/races"));
  if (!r.ok) return { error: r.error };
  const list: unknown = r.data?.races;
  if (!Array.isArray(list)) return {};
  return { races: list.map(readReport).filter((x): x is RaceReport => x != null) };
}

const KINDS: Record<string, [string, string, string, string]> = {
  contact: ["contact", "contacto", "Kontakt", "contato"],
  light: ["light contact", "toque leve", "leichter Kontakt", "toque leve"],
  loss: ["loss of control", "pérdida de control", "Kontrollverlust", "perda de controle"],
  off: ["off track", "fuera de pista", "neben der Strecke", "fora da pista"],
};

function Stat(props: { label: string; value: string }) {
  return (
    <div class="stat">
      <span class="sl">{props.label}</span>
      <span class="sv">{props.value}</span>
    </div>
  );
}

function RaceDetail({ r }: { r: RaceReport }) {
  const fastest = r.laps.reduce((b, l) => (l.t > 0 && (b === 0 || l.t < b) ? l.t : b), 0);
  return (
    <div class="race-detail">
      <div class="grid3">
        <Stat label={tr("Start", "Salida", "Start", "Largada")} value={r.start ? "P" + r.start : "—"} />
        <Stat label={tr("Finish", "Llegada", "Ziel", "Chegada")} value={r.dnf ? "DNF" : "P" + r.finish} />
        <Stat label={tr("Best lap", "Mejor vuelta", "Beste Runde", "Melhor volta")} value={lapTime(r.best)} />
        <Stat label={tr("Average (clean)", "Media (limpias)", "Durchschnitt (sauber)", "Média (limpas)")} value={lapTime(r.avg)} />
        <Stat label={tr("Consistency", "Regularidad", "Konstanz", "Consistência")} value={r.consistency ? "±" + fix(r.consistency, 3) + " s" : "—"} />
        <Stat label={tr("Fastest in class", "Más rápida de la clase", "Schnellster der Klasse", "Mais rápido da classe")} value={lapTime(r.fieldBest)} />
        <Stat label={tr("Fuel used", "Combustible", "Verbrauchter Kraftstoff", "Combustível usado")} value={r.fuelUsed ? fix(fuelOf(r.fuelUsed), 1) + " " + fuelUnit() : "—"} />
        <Stat label={tr("Pit stops", "Paradas", "Boxenstopps", "Pit stops")} value={String(r.pits)} />
        <Stat label={tr("Incidents", "Incidentes", "Zwischenfälle", "Incidentes")} value={r.inc + "x"} />
        <Stat label="SOF" value={r.sof ? String(r.sof) : "—"} />
        <Stat label="iRating" value={r.ir ? `${r.ir} (${signedInt(r.irChange)})` : "—"} />
        <Stat label={tr("Field", "Participantes", "Feld", "Grid")} value={String(r.field)} />
      </div>

      <h4>{tr("Laps", "Vueltas", "Runden", "Voltas")}</h4>
      <table class="tbl small race-laps">
        <thead>
          <tr>
            <th>{tr("Lap", "Vuelta", "Runde", "Volta")}</th>
            <th>{tr("Time", "Tiempo", "Zeit", "Tempo")}</th>
            <th>{tr("Pos", "Pos", "Pos", "Pos")}</th>
            <th>{tr("Inc", "Inc", "Inc", "Inc")}</th>
            <th>{tr("Fuel", "Comb.", "Kraftstoff", "Combustível")}</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {r.laps.map((l) => (
            <tr key={l.n} class={l.t === fastest ? "best" : undefined}>
              <td class="num">{l.n}</td>
              <td class={"num" + (l.t === fastest ? " pb" : "")}>{lapTime(l.t)}</td>
              <td class="num">{l.p ? "P" + l.p : "—"}</td>
              <td class="num">{l.i ? l.i + "x" : ""}</td>
              <td class="num">{l.f ? fix(fuelOf(l.f), 2) : ""}</td>
              <td>
                {l.pit && <span class="pitmark">PIT</span>}
                {l.cut && <span class="pitmark cutmark">{tr("CUT", "CORTE", "CUT", "CORTE")}</span>}
              </td>
            </tr>
          ))}
        </tbody>
      </table>

      {r.results && r.results.length > 0 && (
        <>
          <h4>{r.multiclass ? tr("Class results", "Resultados de la clase", "Klassenergebnisse", "Resultados por classe") : tr("Results", "Resultados", "Ergebnisse", "Resultados")}</h4>
          <table class="tbl small race-results">
            <thead>
              <tr>
                <th>{tr("Pos", "Pos", "Pos", "Pos")}</th>
                <th>{tr("Driver", "Piloto", "Fahrer", "Piloto")}</th>
                <th>{tr("Laps", "Vueltas", "Runden", "Voltas")}</th>
                <th>{tr("Best", "Mejor", "Beste", "Melhor")}</th>
                <th>{tr("Inc", "Inc", "Inc", "Inc")}</th>
                <th>iR</th>
                <th>{tr("iR est.", "iR est.", "iR gesch.", "iR est.")}</th>
              </tr>
            </thead>
            <tbody>
              {r.results.map((x, k) => (
                <tr key={k} class={x.me ? "me" : undefined}>
                  <td class="num">{k + 1}</td>
                  <td class="name">
                    {x.name}
                    {x.out && x.out !== "Running" ? <span class="muted"> · {x.out}</span> : null}
                  </td>
                  <td class="num">{x.laps}</td>
                  <td class={"num" + (x.best && x.best === r.fieldBest ? " fl" : "")}>{lapTime(x.best)}</td>
                  <td class="num">{x.inc}</td>
                  <td class="num">{x.ir || "—"}</td>
                  <td class={"num " + ((x.irChange ?? 0) > 0 ? "good" : (x.irChange ?? 0) < 0 ? "bad" : "")}>
                    {x.ir ? signedInt(x.irChange) : "—"}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </>
      )}

      {r.incidents && r.incidents.length > 0 && (
        <>
          <h4>{tr("Incidents", "Incidentes", "Zwischenfälle", "Incidentes")}</h4>
          <table class="tbl small race-incidents">
            <tbody>
              {r.incidents.map((e, k) => (
                <tr key={k}>
                  <td>
                    {tr("Lap", "Vuelta", "Runde", "Volta")} {e.lap}
                  </td>
                  <td class="num">
                    {fix(distOf(e.d), 0)} {distUnit()}
                  </td>
                  <td class="num">{e.pts}x</td>
                  <td>{e.kind ? tr(...(KINDS[e.kind] ?? [e.kind, e.kind, e.kind, e.kind])) : ""}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </>
      )}

      {r.brakes && r.brakes.length > 0 && (
        <>
          <h4>{tr("Braking points", "Puntos de frenada", "Bremspunkte", "Pontos de frenagem")}</h4>
          <table class="tbl small race-brakes">
            <tbody>
              {r.brakes.map((b) => (
                <tr key={b.name} class={b.me ? "me" : undefined}>
                  <td>{b.pos ? "P" + b.pos : ""}</td>
                  <td class="name">{b.name}</td>
                  <td class="num">{lapTime(b.best)}</td>
                  <td class="brakelist">
                    {b.d.map((d, k) => (
                      <span key={k} class="brk" title={tr("slowest", "mínima", "minimal", "mínima") + " " + fix(speedOf(b.vmin[k] ?? 0), 0) + " " + speedUnit()}>
                        {fix(distOf(d), 0)}
                        {distUnit()}
                      </span>
                    ))}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </>
      )}

      <div class="race-panels">
        {RACE_PANELS.map((P, k) => (
          <P key={k} report={r} />
        ))}
      </div>
    </div>
  );
}

export function RacesView() {
  const admin = useAdmin();
  const [races, setRaces] = useState<RaceReport[] | null>(null);
  const [open, setOpen] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [msg, setMsg] = useState<{ id: string; text: string; bad: boolean } | null>(null);
  const [loadErr, setLoadErr] = useState("");

  const reload = async () => {
    const j = await racesCall();
    if (j.races) {
      setRaces(j.races);
      setLoadErr("");
    } else {
      setRaces((old) => old ?? []);
      setLoadErr(j.error ?? "");
    }
  };
  useEffect(() => {
    reload();
    // A finished race is announced on the live stream: show it at once.
    return events.notice.on((n) => {
      if ((n as { kind?: string } | null)?.kind === "race") reload();
    });
  }, []);

  const act = async (action: string, r: RaceReport) => {
    if (action === "delete" && !confirm(tr("Delete this race report?", "¿Borrar este informe de carrera?", "Diesen Rennbericht löschen?", "Excluir este relatório de corrida?"))) return;
    setBusy(r.id + action);
    setMsg(null);
    const j = await racesCall({ action, id: r.id });
    setBusy(null);
    if (j.races) setRaces(j.races);
    if (j.error) setMsg({ id: r.id, text: j.error, bad: true });
    else if (action === "discord") setMsg({ id: r.id, text: tr("Posted to Discord", "Publicado en Discord", "Auf Discord gepostet", "Publicado no Discord"), bad: false });
  };

  if (races == null) return <div class="card wide muted">{tr("Loading…", "Cargando…", "Wird geladen…", "Carregando…")}</div>;
  return (
    <div class="races">
      {loadErr && <div class="notice">{loadErr}</div>}
      <DemoNotKept />
      {races.length === 0 && (
        <div class="card wide muted">
          {tr("No races yet: every race you finish appears here.", "Aún no hay carreras: cada carrera que termines aparecerá aquí.", "Noch keine Rennen: Jedes Rennen, das du beendest, erscheint hier.", "Nenhuma corrida ainda: cada corrida que você terminar aparece aqui.")}
        </div>
      )}
      {races.map((r) => (
        <div key={r.id} class="card wide race" data-race={r.id}>
          <div class="race-head">
            <span class={"big " + (r.dnf ? "bad" : "")}>{headline(r)}</span>
            <span class="muted">
              {tr("of", "de", "von", "de")} {r.field}
            </span>
            <span class="race-where">
              <b>{r.track}</b>
              <span class="muted"> · {r.car}</span>
            </span>
            <span class="muted small">{when(r.when)}</span>
          </div>
          <div class="items">
            <span>
              {tr("Best", "Mejor", "Beste", "Melhor")} {lapTime(r.best)}
            </span>
            <span>{r.inc}x</span>
            {r.sof ? <span>SOF {r.sof}</span> : null}
            {r.ir ? <span class={r.irChange > 0 ? "good" : r.irChange < 0 ? "bad" : ""}>iR {signedInt(r.irChange)}</span> : null}
            <span>
              {r.laps.length} {tr("laps", "vueltas", "Runden", "voltas")}
            </span>
            {r.posted && <span class="badge posted">{tr("posted", "publicado", "gepostet", "publicado")}</span>}
          </div>
          <div class="row">
            <button class="race-open" onClick={() => setOpen(open === r.id ? null : r.id)}>
              {open === r.id ? tr("Hide details", "Ocultar detalles", "Details ausblenden", "Ocultar detalhes") : tr("Details", "Detalles", "Details", "Detalhes")}
            </button>
            <button class="race-discord" disabled={busy != null} onClick={() => act("discord", r)}>
              {tr("Post to Discord", "Publicar en Discord", "Auf Discord posten", "Publicar no Discord")}
            </button>
            {admin && r.laps.some((l) => l.cut && !l.i) && (
              <button class="race-uncut" disabled={busy != null} onClick={() => act("uncut", r)}>
                {tr("Un-cut laps", "Quitar cortes", "Abkürzungen aufheben", "Remover cortes")}
              </button>
            )}
            <button class="race-delete" disabled={busy != null} onClick={() => act("delete", r)}>
              {tr("Delete", "Borrar", "Löschen", "Excluir")}
            </button>
            {msg && msg.id === r.id && <span class={"race-msg " + (msg.bad ? "bad" : "good")}>{msg.text}</span>}
          </div>
          {open === r.id && <RaceDetail r={r} />}
        </div>
      ))}
    </div>
  );
}

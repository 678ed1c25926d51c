// The track book (per car and track: laps, best clean lap, fuel per lap, tank, races) and the driver's
// notes per track and corner.
import { useEffect, useState } from "preact/hooks";
import { getJSON, postJSON } from "../api";
import { app } from "../app/state";
import { tr } from "../app/i18n";
import { distOf, distUnit, fix, fuelOf, fuelUnit, lapTime } from "../app/units";
import { noteTracks, type BookEntry, type CornerNote, type TrackNotes } from "./journal";
import { DemoNotKept } from "./connect";

/** The data of a read, or null when it fails (the view then shows what it has). */
async function dataOf<T>(url: string): Promise<T | null> {
  const r = await getJSON<T>(url);
  return r.ok ? r.data : null;
}

function dateOf(rfc: string): string {
  return typeof rfc === "string" && rfc.length >= 10 ? rfc.slice(0, 10) : "—";
}

function NotesEditor(props: { id: number; name: string; notes?: TrackNotes; onSaved: (all: Record<string, TrackNotes>) => void }) {
  const [general, setGeneral] = useState(props.notes?.general ?? "");
  const [corners, setCorners] = useState<CornerNote[]>(props.notes?.corners ?? []);
  const [msg, setMsg] = useState<{ text: string; bad: boolean } | null>(null);
  // Another track, or the stored notes changed (a save, a load): the editor shows what is stored.
  useEffect(() => {
    setGeneral(props.notes?.general ?? "");
    setCorners(props.notes?.corners ?? []);
  }, [props.id, props.notes?.updated]);
  useEffect(() => setMsg(null), [props.id]);

  const setCorner = (k: number, patch: Partial<CornerNote>) => setCorners(corners.map((c, i) => (i === k ? { ...c, ...patch } : c)));
  const save = async (body: TrackNotes) => {
    setMsg(null);
    const r = await postJSON<{ notes?: Record<string, TrackNotes> }>("/api/notes", body);
    if (!r.ok) {
      setMsg({ text: r.error, bad: true });
      return;
    }
    props.onSaved(r.data?.notes ?? {});
    setMsg({ text: tr("Saved", "Guardado", "Gespeichert", "Salvo"), bad: false });
  };
  return (
    <div class="notes-editor" data-track={props.id}>
      <h4>{props.name}</h4>
      <textarea
        class="notes-general"
        rows={5}
        maxLength={2000}
        placeholder={tr("Notes for this track…", "Notas de este circuito…", "Notizen zu dieser Strecke…", "Notas sobre esta pista…")}
        aria-label={tr("Track notes", "Notas del circuito", "Streckennotizen", "Notas da pista")}
        value={general}
        onInput={(e) => setGeneral((e.target as HTMLTextAreaElement).value)}
      />
      {corners.length > 0 && (
        <table class="tbl small corners">
          <thead>
            <tr>
              <th>{tr("Corner", "Curva", "Kurve", "Curva")}</th>
              <th>
                {tr("At", "En", "Bei", "Em")} ({distUnit()})
              </th>
              <th>{tr("Name", "Nombre", "Name", "Nome")}</th>
              <th>{tr("Note", "Nota", "Notiz", "Nota")}</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {corners.map((c, k) => (
              <tr key={k} class="corner">
                <td>
                  <input class="tiny c-n" type="number" min={0} max={99} value={c.n} onInput={(e) => setCorner(k, { n: Number((e.target as HTMLInputElement).value) })} />
                </td>
                <td>
                  <input
                    class="tiny c-dist"
                    type="number"
                    min={0}
                    value={Math.round(distOf(c.dist))}
                    onInput={(e) => setCorner(k, { dist: Number((e.target as HTMLInputElement).value) / (distOf(1) || 1) })}
                  />
                </td>
                <td>
                  <input class="c-name" maxLength={40} value={c.name ?? ""} onInput={(e) => setCorner(k, { name: (e.target as HTMLInputElement).value })} />
                </td>
                <td class="name">
                  <input class="c-note" maxLength={300} value={c.note} onInput={(e) => setCorner(k, { note: (e.target as HTMLInputElement).value })} />
                </td>
                <td>
                  <button class="c-del" aria-label={tr("Remove corner", "Quitar curva", "Kurve entfernen", "Remover curva")} onClick={() => setCorners(corners.filter((_, i) => i !== k))}>
                    ×
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <div class="row">
        <button
          class="c-add"
          disabled={corners.length >= 60}
          onClick={() => setCorners([...corners, { n: corners.length ? Math.min(99, corners[corners.length - 1].n + 1) : 1, dist: 0, note: "" }])}
        >
          {tr("Add corner", "Añadir curva", "Kurve hinzufügen", "Adicionar curva")}
        </button>
        <button class="on notes-save" onClick={() => save({ trackId: props.id, track: props.name, general, corners })}>
          {tr("Save notes", "Guardar notas", "Notizen speichern", "Salvar notas")}
        </button>
        {props.notes && (
          <button class="notes-clear" onClick={() => save({ trackId: props.id, track: props.name, general: "", corners: [] })}>
            {tr("Delete notes", "Borrar notas", "Notizen löschen", "Excluir notas")}
          </button>
        )}
        {msg && <span class={"notes-msg " + (msg.bad ? "bad" : "good")}>{msg.text}</span>}
        {props.notes?.updated && <span class="muted small">{dateOf(props.notes.updated)}</span>}
      </div>
    </div>
  );
}

export function TracksView() {
  const [book, setBook] = useState<BookEntry[] | null>(null);
  const [notes, setNotes] = useState<Record<string, TrackNotes>>({});
  const [pick, setPick] = useState<number | null>(null);
  useEffect(() => {
    dataOf<{ entries?: BookEntry[] }>("/api/trackbook").then((j) => setBook(j?.entries ?? []));
    dataOf<{ notes?: Record<string, TrackNotes> }>("/api/notes").then((j) => setNotes(j?.notes ?? {}));
  }, []);

  const wk = (app.S?.WeekendInfo ?? {}) as Record<string, unknown>;
  const currentId = Number(wk.TrackID);
  const current = currentId >= 1 ? { id: currentId, name: String(wk.TrackDisplayName ?? "#" + currentId) } : undefined;
  const tracks = noteTracks(book ?? [], notes, current);
  const chosen = tracks.find((x) => x.id === pick) ?? tracks[0];

  return (
    <div class="cards tracks">
      <div class="card wide">
        <h3>{tr("Track book", "Cuaderno de circuitos", "Streckenbuch", "Caderno de pistas")}</h3>
        <DemoNotKept />
        {book == null ? (
          <div class="muted">{tr("Loading…", "Cargando…", "Wird geladen…", "Carregando…")}</div>
        ) : book.length === 0 ? (
          <div class="muted">{tr("No laps recorded yet.", "Aún no hay vueltas grabadas.", "Noch keine Runden aufgezeichnet.", "Nenhuma volta gravada ainda.")}</div>
        ) : (
          <table class="tbl small trackbook">
            <thead>
              <tr>
                <th>{tr("Track", "Circuito", "Strecke", "Pista")}</th>
                <th>{tr("Car", "Coche", "Fahrzeug", "Carro")}</th>
                <th>{tr("Laps", "Vueltas", "Runden", "Voltas")}</th>
                <th>{tr("Best", "Mejor", "Beste", "Melhor")}</th>
                <th>
                  {tr("Fuel/lap", "Comb./vuelta", "Kraftstoff/Runde", "Combustível/volta")} ({fuelUnit()})
                </th>
                <th>{tr("Races", "Carreras", "Rennen", "Corridas")}</th>
                <th>{tr("Last", "Última", "Letzte", "Última")}</th>
              </tr>
            </thead>
            <tbody>
              {book.map((e) => (
                <tr key={(e.game ?? "") + e.carId + ":" + e.trackId}>
                  <td class="name">{e.track}</td>
                  <td>{e.car}</td>
                  <td class="num">{e.laps}</td>
                  <td class="num">{lapTime(e.best)}</td>
                  <td class="num">{e.fuel ? fix(fuelOf(e.fuel), 2) : "—"}</td>
                  <td class="num">{e.races ?? 0}</td>
                  <td>{dateOf(e.updated)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </div>
      <div class="card wide">
        <h3>{tr("Track notes", "Notas de circuitos", "Streckennotizen", "Notas da pista")}</h3>
        {tracks.length === 0 ? (
          <div class="muted">{tr("Drive a track to take notes on it.", "Conduce en un circuito para tomar notas.", "Fahre eine Strecke, um Notizen dazu zu machen.", "Pilote numa pista para fazer notas sobre ela.")}</div>
        ) : (
          <>
            <select
              class="notes-track"
              aria-label={tr("Track", "Circuito", "Strecke", "Pista")}
              value={chosen?.id}
              onChange={(e) => setPick(Number((e.target as HTMLSelectElement).value))}
            >
              {tracks.map((x) => (
                <option key={x.id} value={x.id}>
                  {x.name}
                  {notes[String(x.id)] ? " ✎" : ""}
                </option>
              ))}
            </select>
            {chosen && <NotesEditor id={chosen.id} name={chosen.name} notes={notes[String(chosen.id)]} onSaved={setNotes} />}
          </>
        )}
      </div>
    </div>
  );
}

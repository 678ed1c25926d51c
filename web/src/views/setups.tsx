// The setups library: the simulation's setup files by car, with notes, tags and the best clean lap of
// each setup per track.
import { useEffect, useState } from "preact/hooks";
import { app } from "../app/state";
import { tr } from "../app/i18n";
import { getJSON, postJSON, unwrap } from "../api";
import { lapText, sizeText } from "./format";

interface SetupFile {
  key: string;
  name: string;
  folder?: string;
  changed: string;
  size: number;
  notes?: string;
  tags?: string[];
  bests?: Record<string, number>;
}
interface SetupCar {
  car: string;
  files: SetupFile[];
}
interface SetupsReply {
  root: string;
  custom?: string;
  cars: SetupCar[];
  current: { carPath: string; car: string; setup: string; track: string };
}

function NoteEditor(props: { file: SetupFile; onSaved: (r: SetupsReply) => void; onClose: () => void }) {
  const [notes, setNotes] = useState(props.file.notes ?? "");
  const [tags, setTags] = useState((props.file.tags ?? []).join(", "));
  const [err, setErr] = useState("");
  return (
    <div class="setupedit">
      <textarea
        aria-label={tr("Notes", "Notas", "Notizen", "Notas")}
        rows={3}
        value={notes}
        onInput={(e) => setNotes((e.target as HTMLTextAreaElement).value)}
      />
      <input
        aria-label={tr("Tags (comma separated)", "Etiquetas (separadas por comas)", "Tags (durch Kommas getrennt)", "Tags (separadas por vírgula)")}
        placeholder={tr("Tags (comma separated)", "Etiquetas (separadas por comas)", "Tags (durch Kommas getrennt)", "Tags (separadas por vírgula)")}
        value={tags}
        onInput={(e) => setTags((e.target as HTMLInputElement).value)}
      />
      <div class="row">
        <button
          onClick={async () => {
            try {
              const r = await postJSON<SetupsReply>("/api/setups", {
                action: "note",
                key: props.file.key,
                notes,
                tags: tags.split(","),
              }).then(unwrap);
              props.onSaved(r);
              props.onClose();
            } catch (e) {
              setErr(String((e as Error).message));
            }
          }}
        >
          {tr("Save", "Guardar", "Speichern", "Salvar")}
        </button>
        <button onClick={props.onClose}>{tr("Cancel", "Cancelar", "Abbrechen", "Cancelar")}</button>
        {err && <span class="bad">{err}</span>}
      </div>
    </div>
  );
}

export function SetupsView() {
  const [data, setData] = useState<SetupsReply | null>(null);
  const [err, setErr] = useState("");
  const [editing, setEditing] = useState("");
  const [folder, setFolder] = useState("");
  const [filter, setFilter] = useState("");
  const load = () =>
    getJSON<SetupsReply>("/api/setups").then(unwrap)
      .then((r) => {
        setData(r);
        setFolder(r.custom ?? "");
      })
      .catch((e) => setErr(String(e.message)));
  useEffect(() => {
    if (app.MODE === "bridge" && !app.REMOTE) load();
  }, []);
  const act = async (body: Record<string, unknown>) => {
    setErr("");
    try {
      const r = await postJSON<SetupsReply>("/api/setups", body).then(unwrap);
      setData(r);
    } catch (e) {
      setErr(String((e as Error).message));
    }
  };
  if (app.MODE !== "bridge" || app.REMOTE) return <div class="card muted">{tr("Only on the PC running Vantor", "Solo en el PC con Vantor", "Nur auf dem PC, auf dem Vantor läuft", "Só no PC que executa o Vantor")}</div>;
  if (!data) return <div class="card muted">{err || "…"}</div>;
  const f = filter.trim().toLowerCase();
  const cur = data.current;
  return (
    <div class="cards setups">
      <div class="card wide">
        <div class="row">
          <b>{tr("Setups folder", "Carpeta de setups", "Setup-Ordner", "Pasta de setups")}:</b>
          <code class="setuproot">{data.root || tr("not found", "no encontrada", "nicht gefunden", "não encontrada")}</code>
          <button onClick={() => act({ action: "folder" })}>{tr("Open folder", "Abrir carpeta", "Ordner öffnen", "Abrir pasta")}</button>
          <button onClick={load}>{tr("Refresh", "Actualizar", "Aktualisieren", "Atualizar")}</button>
        </div>
        <div class="row">
          <input
            class="grow"
            aria-label={tr("Your own setups folder", "Tu propia carpeta de setups", "Dein eigener Setup-Ordner", "Sua própria pasta de setups")}
            placeholder={tr("Your own setups folder (empty: find it)", "Tu carpeta de setups (vacío: buscarla)", "Dein eigener Setup-Ordner (leer: suchen)", "Sua própria pasta de setups (vazio: procurar)")}
            value={folder}
            onInput={(e) => setFolder((e.target as HTMLInputElement).value)}
          />
          <button onClick={() => act({ action: "root", folder })}>{tr("Use this folder", "Usar esta carpeta", "Diesen Ordner verwenden", "Usar esta pasta")}</button>
        </div>
        {cur.car && (
          <div class="muted small">
            {tr("Now", "Ahora", "Jetzt", "Agora")}: {cur.car} · {cur.setup || "—"} · {cur.track}
          </div>
        )}
        {err && <div class="bad">{err}</div>}
        <input
          aria-label={tr("Filter", "Filtrar", "Filtern", "Filtrar")}
          placeholder={tr("Filter", "Filtrar", "Filtern", "Filtrar")}
          value={filter}
          onInput={(e) => setFilter((e.target as HTMLInputElement).value)}
        />
      </div>
      {data.cars.length === 0 && <div class="card muted">{tr("No setups found", "No hay setups", "Keine Setups gefunden", "Nenhum setup encontrado")}</div>}
      {data.cars.map((c) => {
        const files = c.files.filter(
          (s) => !f || (c.car + " " + s.name + " " + (s.folder ?? "") + " " + (s.tags ?? []).join(" ")).toLowerCase().includes(f),
        );
        if (!files.length) return null;
        return (
          <div class="card wide" key={c.car} data-car={c.car}>
            <h3>{c.car}</h3>
            <table class="tbl small">
              <thead>
                <tr>
                  <th>{tr("Setup", "Setup", "Setup", "Setup")}</th>
                  <th>{tr("Folder", "Carpeta", "Ordner", "Pasta")}</th>
                  <th>{tr("Changed", "Cambiado", "Geändert", "Alterado")}</th>
                  <th>{tr("Size", "Tamaño", "Größe", "Tamanho")}</th>
                  <th>{tr("Best laps", "Mejores vueltas", "Beste Runden", "Melhores voltas")}</th>
                  <th />
                </tr>
              </thead>
              <tbody>
                {files.map((s) => (
                  <>
                    <tr key={s.key} data-setup={s.key}>
                      <td>
                        <b>{s.name}</b>
                        {(s.tags ?? []).map((t) => (
                          <span class="tag" key={t} style={{ marginLeft: "4px", padding: "0 4px", border: "1px solid var(--line)", borderRadius: "3px" }}>
                            {t}
                          </span>
                        ))}
                        {s.notes && <div class="muted small notes">{s.notes}</div>}
                      </td>
                      <td>{s.folder ?? ""}</td>
                      <td>{new Date(s.changed).toLocaleString()}</td>
                      <td class="num">{sizeText(s.size)}</td>
                      <td class="bests">
                        {Object.entries(s.bests ?? {}).map(([track, t]) => (
                          <div key={track}>
                            {track}: <b>{lapText(t)}</b>
                          </div>
                        ))}
                      </td>
                      <td>
                        <button onClick={() => setEditing(editing === s.key ? "" : s.key)}>{tr("Notes", "Notas", "Notizen", "Notas")}</button>{" "}
                        <button onClick={() => act({ action: "show", key: s.key })}>{tr("Show", "Mostrar", "Anzeigen", "Mostrar")}</button>
                      </td>
                    </tr>
                    {editing === s.key && (
                      <tr key={s.key + "-edit"}>
                        <td colSpan={6}>
                          <NoteEditor file={s} onSaved={setData} onClose={() => setEditing("")} />
                        </td>
                      </tr>
                    )}
                  </>
                ))}
              </tbody>
            </table>
          </div>
        );
      })}
    </div>
  );
}

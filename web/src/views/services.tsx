// Settings: the addresses of the outside services this PC reaches (iRacing, Garage 61, the news feed,
// the update download area and the share tunnel). An emptied field goes back to its default.
import { useEffect, useState } from "preact/hooks";
import { tr } from "../app/i18n";
import { getJSON, postJSON } from "../api";

type Addrs = Record<string, string>;

const FIELDS: [key: string, en: string, es: string, de: string, pt: string][] = [
  ["iracingAuth", "iRacing sign-in (OAuth token endpoint)", "Inicio de sesión de iRacing (token OAuth)", "iRacing-Anmeldung (OAuth-Token-Endpunkt)", "Login do iRacing (endpoint de token OAuth)"],
  ["iracingData", "iRacing data API", "API de datos de iRacing", "iRacing-Daten-API", "API de dados do iRacing"],
  ["garage61", "Garage 61 API", "API de Garage 61", "Garage-61-API", "API do Garage 61"],
  ["news", "News feed (RSS)", "Noticias (RSS)", "Nachrichten-Feed (RSS)", "Feed de notícias (RSS)"],
  ["downloads", "Update download area (…/dl/)", "Descargas de actualizaciones (…/dl/)", "Download-Bereich der Updates (…/dl/)", "Área de download das atualizações (…/dl/)"],
  ["tunnelDomain", "Share tunnel domain", "Dominio del túnel para compartir", "Domain des Freigabe-Tunnels", "Domínio do túnel de compartilhamento"],
  ["tunnelDownload", "Tunnel program download folder", "Carpeta de descarga del programa del túnel", "Download-Ordner des Tunnel-Programms", "Pasta de download do programa do túnel"],
  ["tunnelSHA256", "Tunnel program SHA-256", "SHA-256 del programa del túnel", "SHA-256 des Tunnel-Programms", "SHA-256 do programa do túnel"],
];

export function ServiceSettings() {
  const [saved, setSaved] = useState<Addrs | null>(null);
  const [edit, setEdit] = useState<Addrs>({});
  const [error, setError] = useState("");
  const [note, setNote] = useState("");
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    getJSON<Addrs>("/api/services").then((r) => {
      if (r.ok && r.data) {
        setSaved(r.data);
        setEdit(r.data);
      } else setError(r.error);
    });
  }, []);
  if (!saved) return error ? <div class="card error" role="alert">{error}</div> : null;
  const changed = FIELDS.some(([k]) => (edit[k] ?? "") !== (saved[k] ?? ""));
  const save = async () => {
    setBusy(true);
    setError("");
    setNote("");
    const patch: Addrs = {};
    for (const [k] of FIELDS) if ((edit[k] ?? "") !== (saved[k] ?? "")) patch[k] = edit[k] ?? "";
    const r = await postJSON<Addrs>("/api/services", patch);
    setBusy(false);
    if (r.ok && r.data) {
      setSaved(r.data);
      setEdit(r.data);
      setNote(tr("Saved", "Guardado", "Gespeichert", "Salvo"));
    } else setError(r.error);
  };
  return (
    <div class="card services">
      <h3>{tr("Service addresses", "Direcciones de los servicios", "Dienstadressen", "Endereços dos serviços")}</h3>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          save();
        }}
      >
        {FIELDS.map(([k, en, es, de, pt]) => (
          <label key={k} class="field" for={"svc-" + k}>
            <span class="muted small">{tr(en, es, de, pt)}</span>
            <input
              id={"svc-" + k}
              name={k}
              spellcheck={false}
              autocomplete="off"
              value={edit[k] ?? ""}
              onInput={(e) => setEdit({ ...edit, [k]: (e.target as HTMLInputElement).value })}
            />
          </label>
        ))}
        <button type="submit" disabled={busy || !changed}>
          {tr("Save", "Guardar", "Speichern", "Salvar")}
        </button>
        {note && !changed && <span class="muted small"> {note}</span>}
      </form>
      {error && (
        <div class="error" role="alert">
          {error}
        </div>
      )}
    </div>
  );
}

// Settings: the program's version, the check for a new one and the update in place.
import { useEffect, useState } from "preact/hooks";
import { tr } from "../app/i18n";
import { getJSON, postJSON } from "../api";

interface UpdateStatus {
  version: string;
  build: string;
  available: boolean;
  required: boolean;
  busy: boolean;
  error: string;
  supported: boolean;
  /** "package": installed by the system's package manager, which alone updates it. */
  install?: "archive" | "package";
  /** For a package: the command that updates it. */
  command?: string;
  latest?: { version: string; build: string; date?: string };
  checked?: number;
}

/** Waits until the program answers again after its restart, then reloads the page. */
async function reloadWhenBack(): Promise<void> {
  const end = Date.now() + 60000;
  await new Promise((r) => setTimeout(r, 1500));
  while (Date.now() < end) {
    if ((await getJSON("/api/update")).ok) {
      location.reload();
      return;
    }
    await new Promise((r) => setTimeout(r, 500));
  }
}

export function UpdateSettings() {
  const [s, setS] = useState<UpdateStatus | null>(null);
  const [error, setError] = useState("");
  const [phase, setPhase] = useState<"" | "checking" | "updating" | "restarting">("");
  const load = async () => {
    const r = await getJSON<UpdateStatus>("/api/update");
    if (r.ok && r.data) setS(r.data);
    else setError(r.error);
  };
  useEffect(() => {
    load();
  }, []);
  const check = async () => {
    setPhase("checking");
    setError("");
    const r = await postJSON<UpdateStatus>("/api/update?action=check");
    setPhase("");
    if (!r.ok) setError(r.error);
    await load();
  };
  const apply = async () => {
    setPhase("updating");
    setError("");
    const r = await postJSON<{ restarting: boolean }>("/api/update?action=apply");
    if (r.ok && r.data?.restarting) {
      setPhase("restarting");
      reloadWhenBack();
      return;
    }
    setPhase("");
    setError(r.error);
    load();
  };
  return (
    <div class="card updates">
      <h3>{tr("Updates", "Actualizaciones", "Updates", "Atualizações")}</h3>
      {s && (
        <div class="small">
          Vantor {s.version} <span class="muted">({s.build.slice(0, 12)})</span>
        </div>
      )}
      {s && !s.supported && s.install !== "package" && (
        <p class="muted small">
          {tr("This copy does not update itself: new versions come from the downloads page.", "Esta copia no se actualiza sola: las versiones nuevas están en la página de descargas.", "Diese Kopie aktualisiert sich nicht selbst: Neue Versionen gibt es auf der Download-Seite.", "Esta cópia não se atualiza sozinha: novas versões vêm da página de downloads.")}
        </p>
      )}
      {s?.available && s.latest && (
        <p class={"update-available" + (s.required ? " bad" : "")}>
          {tr("Version", "Versión", "Version", "Versão")} {s.latest.version || s.latest.build.slice(0, 12)} {s.latest.date ? "(" + s.latest.date + ") " : ""}
          {s.required ? tr("is required", "es obligatoria", "ist erforderlich", "é obrigatória") : tr("is available", "está disponible", "ist verfügbar", "está disponível")}
        </p>
      )}
      {s?.install === "package" && (
        <p class="muted small update-package">
          {s.available
            ? tr("This copy was installed as a package: update it with your package manager:", "Esta copia se instaló como paquete: actualízala con tu gestor de paquetes:", "Diese Kopie wurde als Paket installiert: Aktualisiere sie mit deiner Paketverwaltung:", "Esta cópia foi instalada como pacote: atualize-a com seu gerenciador de pacotes:")
            : tr("This copy was installed as a package: your package manager updates it.", "Esta copia se instaló como paquete: la actualiza tu gestor de paquetes.", "Diese Kopie wurde als Paket installiert: Deine Paketverwaltung aktualisiert sie.", "Esta cópia foi instalada como pacote: seu gerenciador de pacotes a atualiza.")}
          {s.available && s.command && (
            <>
              {" "}
              <code class="update-command">{s.command}</code>
            </>
          )}
        </p>
      )}
      {s && s.supported && !s.available && s.checked && <p class="muted small">{tr("You have the latest version", "Tienes la última versión", "Du hast die neueste Version", "Você tem a versão mais recente")}</p>}
      {(error || (s?.error && !phase)) && (
        <div class="error" role="alert">
          {error || s?.error}
        </div>
      )}
      {phase === "restarting" && <div class="muted">{tr("Restarting with the new version…", "Reiniciando con la versión nueva…", "Neustart mit der neuen Version…", "Reiniciando com a nova versão…")}</div>}
      <div class="row">
        <button onClick={check} disabled={phase !== ""}>
          {phase === "checking" ? tr("Checking…", "Buscando…", "Wird geprüft…", "Verificando…") : tr("Check now", "Buscar ahora", "Jetzt prüfen", "Verificar agora")}
        </button>
        {s?.available && s.supported && s.install !== "package" && (
          <button class="on" onClick={apply} disabled={phase !== ""}>
            {phase === "updating" ? tr("Updating…", "Actualizando…", "Wird aktualisiert…", "Atualizando…") : tr("Update now", "Actualizar ahora", "Jetzt aktualisieren", "Atualizar agora")}
          </button>
        )}
      </div>
    </div>
  );
}

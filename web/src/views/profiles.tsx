// The profiles part of Settings: the local profiles of this PC, and creating, switching, renaming,
// deleting, exporting and importing them.
import { useEffect, useState } from "preact/hooks";
import { app } from "../app/state";
import { tr } from "../app/i18n";
import { getJSON, postJSON, unwrap } from "../api";
import { flushSettings } from "../app/boot";

interface ProfileMeta {
  id: string;
  name: string;
  created: string;
}
interface ProfileList {
  active: string;
  list: ProfileMeta[];
}

export function ProfilesCard() {
  const [data, setData] = useState<ProfileList | null>(null);
  const [name, setName] = useState("");
  const [copyFrom, setCopyFrom] = useState("");
  const [renaming, setRenaming] = useState<{ id: string; name: string } | null>(null);
  const [err, setErr] = useState("");
  const [note, setNote] = useState("");
  useEffect(() => {
    if (app.MODE === "bridge" && !app.REMOTE) getJSON<ProfileList>("/api/profiles").then(unwrap).then(setData).catch(() => {});
  }, []);
  if (app.MODE !== "bridge" || app.REMOTE || !data) return null;

  const act = async (action: string, id: string, body: Record<string, unknown> = {}, sw = false) => {
    setErr("");
    setNote("");
    try {
      // A switch (also the one after deleting the active profile) must find the latest changes stored.
      await flushSettings();
      const r = await postJSON<ProfileList>(
        "/api/profiles?action=" + action + "&id=" + encodeURIComponent(id) + (sw ? "&switch=1" : ""),
        body,
      ).then(unwrap);
      setData(r);
      return r;
    } catch (e) {
      setErr(String((e as Error).message));
      return null;
    }
  };

  return (
    <div class="card profiles">
      <h3>{tr("Profiles", "Perfiles", "Profile", "Perfis")}</h3>
      <table class="tbl small">
        <tbody>
          {data.list.map((p) => (
            <tr key={p.id} data-profile={p.id} class={p.id === data.active ? "me" : ""}>
              <td class="name">
                {renaming?.id === p.id ? (
                  <input
                    aria-label={tr("New name", "Nuevo nombre", "Neuer Name", "Novo nome")}
                    value={renaming.name}
                    onInput={(e) => setRenaming({ id: p.id, name: (e.target as HTMLInputElement).value })}
                    onKeyDown={async (e) => {
                      if (e.key === "Enter") {
                        await act("rename", p.id, { name: renaming.name });
                        setRenaming(null);
                      }
                    }}
                  />
                ) : (
                  <span>
                    {p.name} {p.id === data.active && <span class="muted">({tr("active", "activo", "aktiv", "ativo")})</span>}
                  </span>
                )}
              </td>
              <td>
                {p.id !== data.active && <button onClick={() => act("switch", p.id)}>{tr("Switch", "Cambiar", "Wechseln", "Trocar")}</button>}{" "}
                {renaming?.id === p.id ? (
                  <button
                    onClick={async () => {
                      await act("rename", p.id, { name: renaming.name });
                      setRenaming(null);
                    }}
                  >
                    {tr("Save", "Guardar", "Speichern", "Salvar")}
                  </button>
                ) : (
                  <button onClick={() => setRenaming({ id: p.id, name: p.name })}>{tr("Rename", "Renombrar", "Umbenennen", "Renomear")}</button>
                )}{" "}
                <a class="button" href={"/api/profile/export?id=" + encodeURIComponent(p.id)} download>
                  {tr("Export", "Exportar", "Exportieren", "Exportar")}
                </a>{" "}
                {data.list.length > 1 && (
                  <button
                    class="danger"
                    onClick={() => {
                      if (confirm(tr("Delete the profile " + p.name + " and all its data?", "¿Borrar el perfil " + p.name + " y todos sus datos?", "Das Profil " + p.name + " und alle seine Daten löschen?", "Excluir o perfil " + p.name + " e todos os seus dados?")))
                        act("delete", p.id);
                    }}
                  >
                    {tr("Delete", "Borrar", "Löschen", "Excluir")}
                  </button>
                )}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      <div class="row">
        <input
          aria-label={tr("New profile's name", "Nombre del nuevo perfil", "Name des neuen Profils", "Nome do novo perfil")}
          placeholder={tr("New profile's name", "Nombre del nuevo perfil", "Name des neuen Profils", "Nome do novo perfil")}
          value={name}
          onInput={(e) => setName((e.target as HTMLInputElement).value)}
        />
        <select
          aria-label={tr("Copy settings from", "Copiar ajustes de", "Einstellungen kopieren von", "Copiar ajustes de")}
          value={copyFrom}
          onChange={(e) => setCopyFrom((e.target as HTMLSelectElement).value)}
        >
          <option value="">{tr("Start empty", "Empezar vacío", "Leer beginnen", "Começar vazio")}</option>
          {data.list.map((p) => (
            <option key={p.id} value={p.id}>
              {tr("Copy of ", "Copia de ", "Kopie von ", "Cópia de ") + p.name}
            </option>
          ))}
        </select>
        <button
          onClick={async () => {
            if (await act("create", "", { name, copyFrom })) setName("");
          }}
        >
          {tr("Create", "Crear", "Erstellen", "Criar")}
        </button>
      </div>
      <div class="row">
        <label class="fileinput">
          <span>{tr("Import a profile file", "Importar un perfil", "Eine Profildatei importieren", "Importar um arquivo de perfil")}</span>
          <input
            type="file"
            accept=".json,application/json"
            aria-label={tr("Import a profile file", "Importar un perfil", "Eine Profildatei importieren", "Importar um arquivo de perfil")}
            onChange={async (e) => {
              const input = e.target as HTMLInputElement;
              const file = input.files?.[0];
              if (!file) return;
              setErr("");
              try {
                const meta = await postJSON<ProfileMeta>("/api/profile/import", await file.text()).then(unwrap);
                setNote(tr("Imported as ", "Importado como ", "Importiert als ", "Importado como ") + meta.name);
                setData(await getJSON<ProfileList>("/api/profiles").then(unwrap));
              } catch (x) {
                setErr(String((x as Error).message));
              }
              input.value = "";
            }}
          />
        </label>
      </div>
      {note && <div class="good">{note}</div>}
      {err && <div class="bad">{err}</div>}
    </div>
  );
}

// The apps part of Settings: the companion programs this profile starts with Vantor, with the sim or by
// hand, the catalogue apps found on this PC, the desktop menu's programs and "browse for a program".
import { useEffect, useState } from "preact/hooks";
import { app } from "../app/state";
import { tr } from "../app/i18n";
import { getJSON, postJSON, unwrap } from "../api";

interface AppRow {
  id: string;
  name?: string;
  path?: string;
  when: string;
  min: boolean;
  custom?: boolean;
  prefix?: string;
  stop?: boolean;
  running: boolean;
  found: boolean;
  file: string;
}
interface CatalogRow {
  id: string;
  name: string;
  what: [string, string];
  running?: boolean;
}
interface AppsReply {
  apps: AppRow[];
  found: CatalogRow[];
  missing: CatalogRow[];
  prefixes?: { path: string; label: string }[];
}

const WINDOWS_PROGRAM = /\.(exe|lnk|bat|cmd|msi)$/i;

export function AppsCard() {
  const [data, setData] = useState<AppsReply | null>(null);
  const [links, setLinks] = useState<{ key: string; name: string }[] | null>(null);
  const [linkFilter, setLinkFilter] = useState("");
  const [err, setErr] = useState("");
  const [note, setNote] = useState("");
  const load = () => getJSON<AppsReply>("/api/apps").then(unwrap).then(setData).catch((e) => setErr(String(e.message)));
  useEffect(() => {
    if (app.MODE === "bridge" && !app.REMOTE) load();
  }, []);
  if (app.MODE !== "bridge" || app.REMOTE || !data) return null;

  const act = async (body: Record<string, unknown>) => {
    setErr("");
    setNote("");
    try {
      const r = await postJSON<{ result: string }>("/api/apps/do", body).then(unwrap);
      if (r.result === "started") setNote(tr("Started", "Iniciado", "Gestartet", "Iniciado"));
      else if (r.result === "running") setNote(tr("Already running", "Ya está en marcha", "Läuft bereits", "Já está em execução"));
      await load();
      return r;
    } catch (e) {
      setErr(String((e as Error).message));
      return null;
    }
  };
  const move = (i: number, d: number) => {
    const ids = data.apps.map((a) => a.id);
    const j = i + d;
    if (j < 0 || j >= ids.length) return;
    [ids[i], ids[j]] = [ids[j], ids[i]];
    act({ action: "order", order: ids });
  };
  // The program describes the programs it knows in English and Spanish only: German and Portuguese
  // show the English description.
  const en = (w: [string, string]) => tr(w[0], w[1], w[0], w[0]);
  const shownLinks = (links ?? []).filter((l) => !linkFilter || l.name.toLowerCase().includes(linkFilter.toLowerCase()));

  return (
    <div class="card apps">
      <h3>{tr("Programs started with the sim", "Programas que arrancan con el simulador", "Programme, die mit der Simulation starten", "Programas iniciados com o simulador")}</h3>
      {data.apps.length === 0 && <div class="muted">{tr("No programs yet", "Aún no hay programas", "Noch keine Programme", "Nenhum programa ainda")}</div>}
      <table class="tbl small">
        <tbody>
          {data.apps.map((a, i) => (
            <tr key={a.id} data-app={a.id}>
              <td class="name">
                <b>{a.name || a.file}</b> {a.running && <span class="good">● {tr("running", "en marcha", "läuft", "em execução")}</span>}
                {!a.found && <span class="bad"> {tr("not found", "no encontrado", "nicht gefunden", "não encontrado")}</span>}
                <div class="muted small">{a.file}</div>
              </td>
              <td>
                <select
                  aria-label={tr("When", "Cuándo", "Wann", "Quando")}
                  value={a.when}
                  onChange={(e) => act({ action: "set", id: a.id, when: (e.target as HTMLSelectElement).value, min: a.min })}
                >
                  <option value="gantry">{tr("With Vantor", "Con Vantor", "Mit Vantor", "Com o Vantor")}</option>
                  <option value="sim">{tr("When the sim starts", "Al arrancar el simulador", "Wenn die Simulation startet", "Quando o simulador inicia")}</option>
                  <option value="">{tr("By hand", "A mano", "Von Hand", "Manualmente")}</option>
                </select>
                <label>
                  <input
                    type="checkbox"
                    checked={a.min}
                    onChange={(e) => act({ action: "set", id: a.id, when: a.when, min: (e.target as HTMLInputElement).checked })}
                  />{" "}
                  {tr("minimised", "minimizado", "minimiert", "minimizado")}
                </label>
                <label>
                  <input
                    type="checkbox"
                    checked={a.stop === true}
                    aria-label={tr("stop with the sim", "parar con el simulador", "mit der Simulation beenden", "parar com o simulador")}
                    onChange={(e) =>
                      act({ action: "set", id: a.id, when: a.when, min: a.min, stop: (e.target as HTMLInputElement).checked })
                    }
                  />{" "}
                  {tr("stop with the sim", "parar con el simulador", "mit der Simulation beenden", "parar com o simulador")}
                </label>
                {WINDOWS_PROGRAM.test(a.path ?? "") && (data.prefixes ?? []).length > 0 && (
                  <select
                    aria-label={tr("Run in", "Ejecutar en", "Ausführen in", "Executar em")}
                    value={a.prefix ?? ""}
                    onChange={(e) =>
                      act({ action: "set", id: a.id, when: a.when, min: a.min, prefix: (e.target as HTMLSelectElement).value })
                    }
                  >
                    <option value="">{tr("Its own Wine prefix", "Su propio prefijo de Wine", "Eigenes Wine-Präfix", "Prefixo Wine próprio")}</option>
                    {data.prefixes!.map((p) => (
                      <option key={p.path} value={p.path}>
                        {p.label}
                      </option>
                    ))}
                  </select>
                )}
              </td>
              <td>
                <button onClick={() => act({ action: "launch", id: a.id })}>{tr("Start", "Iniciar", "Starten", "Iniciar")}</button>{" "}
                <button aria-label={tr("Move up", "Subir", "Nach oben", "Mover para cima")} onClick={() => move(i, -1)}>
                  ↑
                </button>
                <button aria-label={tr("Move down", "Bajar", "Nach unten", "Mover para baixo")} onClick={() => move(i, 1)}>
                  ↓
                </button>{" "}
                <button onClick={() => act({ action: "remove", id: a.id })}>{tr("Remove", "Quitar", "Entfernen", "Remover")}</button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      <div class="row">
        <button onClick={() => act({ action: "launchAll" })}>{tr("Start all", "Iniciar todos", "Alle starten", "Iniciar todos")}</button>
        <button
          onClick={async () => {
            const r = await act({ action: "browse" });
            if (r?.result === "cancelled") setNote("");
          }}
        >
          {tr("Browse for a program…", "Buscar un programa…", "Programm suchen…", "Procurar um programa…")}
        </button>
        <button
          onClick={() =>
            getJSON<{ key: string; name: string }[]>("/api/apps/shortcuts").then(unwrap)
              .then(setLinks)
              .catch((e) => setErr(String(e.message)))
          }
        >
          {tr("From the menu…", "Del menú…", "Aus dem Menü…", "Do menu…")}
        </button>
      </div>
      {note && <div class="good">{note}</div>}
      {err && <div class="bad">{err}</div>}
      {data.found.length > 0 && (
        <>
          <h4>{tr("Found on this PC", "Encontrados en este PC", "Auf diesem PC gefunden", "Encontrados neste PC")}</h4>
          <ul class="applist">
            {data.found.map((c) => (
              <li key={c.id} data-found={c.id}>
                <b>{c.name}</b> <span class="muted small">{en(c.what)}</span>{" "}
                <button onClick={() => act({ action: "add", id: c.id })}>{tr("Add", "Añadir", "Hinzufügen", "Adicionar")}</button>
              </li>
            ))}
          </ul>
        </>
      )}
      {links && (
        <>
          <h4>{tr("Programs of the menu", "Programas del menú", "Programme des Menüs", "Programas do menu")}</h4>
          <input
            aria-label={tr("Filter", "Filtrar", "Filtern", "Filtrar")}
            placeholder={tr("Filter", "Filtrar", "Filtern", "Filtrar")}
            value={linkFilter}
            onInput={(e) => setLinkFilter((e.target as HTMLInputElement).value)}
          />
          <ul class="applist links">
            {shownLinks.slice(0, 200).map((l) => (
              <li key={l.key} data-link={l.key}>
                {l.name} <button onClick={() => act({ action: "addShortcut", key: l.key })}>{tr("Add", "Añadir", "Hinzufügen", "Adicionar")}</button>
              </li>
            ))}
          </ul>
        </>
      )}
      {data.missing.length > 0 && (
        <details>
          <summary class="muted">{tr("Other known programs (not installed)", "Otros programas conocidos (no instalados)", "Andere bekannte Programme (nicht installiert)", "Outros programas conhecidos (não instalados)")}</summary>
          <ul class="applist">
            {data.missing.map((c) => (
              <li key={c.id}>
                {c.name} <span class="muted small">{en(c.what)}</span>
              </li>
            ))}
          </ul>
        </details>
      )}
    </div>
  );
}

// The radio part of Settings: asking the engineer, the wheel buttons bound to each question (learned by
// pressing the button), and the voice packs whose clips answer.
import { useEffect, useState } from "preact/hooks";
import { app } from "../app/state";
import { tr } from "../app/i18n";
import { getJSON, postJSON } from "./library";

export const QUESTIONS: [string, string, string][] = [
  ["weather", "Weather", "Tiempo"],
  ["fuel", "Fuel", "Combustible"],
  ["gaps", "Gaps", "Diferencias"],
  ["position", "Position", "Posición"],
  ["last", "Last lap", "Última vuelta"],
  ["remaining", "Remaining", "Restante"],
  ["pit", "Pit stop", "Parada"],
  ["incidents", "Incidents", "Incidentes"],
  ["delta", "Delta", "Delta"],
  ["mute", "Mute", "Silencio"],
];

interface Buttons {
  bindings: Record<string, { joy: number; button: number }>;
  learning: string;
  devices: { id: number; name: string }[];
}
interface Pack {
  name: string;
  files: Record<string, string[]>;
}

export function RadioCard() {
  const [buttons, setButtons] = useState<Buttons | null>(null);
  const [packs, setPacks] = useState<Pack[]>([]);
  const [packName, setPackName] = useState("");
  const [err, setErr] = useState("");
  const [busy, setBusy] = useState(false);
  const live = app.MODE === "bridge" && !app.REMOTE;
  const loadButtons = () => getJSON<Buttons>("/api/radio/buttons").then(setButtons).catch(() => {});
  useEffect(() => {
    if (!live) return;
    loadButtons();
    getJSON<{ packs: Pack[] }>("/api/voicepacks")
      .then((r) => setPacks(r.packs))
      .catch(() => {});
  }, []);
  // While a button is being learned, look for the new binding every half second.
  useEffect(() => {
    if (!buttons?.learning) return;
    const t = setInterval(loadButtons, 500);
    return () => clearInterval(t);
  }, [buttons?.learning]);
  if (!live) return null;

  const buttonsAct = async (action: string, ask: string) => {
    try {
      setButtons(await postJSON<Buttons>("/api/radio/buttons", { action, ask }));
    } catch (e) {
      setErr(String((e as Error).message));
    }
  };
  const upload = async (files: FileList | null) => {
    if (!files || !files.length) return;
    const form = new FormData();
    for (const f of Array.from(files)) {
      form.append("file", f, f.name);
      form.append("path", (f as any).webkitRelativePath || f.name);
    }
    form.append("name", packName);
    setErr("");
    setBusy(true);
    try {
      const r = await postJSON<{ packs: Pack[] }>("/api/voicepacks", form);
      setPacks(r.packs);
    } catch (e) {
      setErr(String((e as Error).message));
    } finally {
      setBusy(false);
    }
  };
  const devName = (id: number) => buttons?.devices.find((d) => d.id === id)?.name || tr("controller", "mando") + " " + id;

  return (
    <div class="card radio">
      <h3>{tr("Radio", "Radio")}</h3>
      <div class="row">
        {QUESTIONS.map(([q, en, es]) => (
          <button
            key={q}
            data-ask={q}
            onClick={() => postJSON("/api/radio/ask?q=" + q).catch((e) => setErr(String(e.message)))}
          >
            {tr(en, es)}
          </button>
        ))}
      </div>
      <h4>{tr("Wheel buttons", "Botones del volante")}</h4>
      <table class="tbl small">
        <tbody>
          {QUESTIONS.map(([q, en, es]) => {
            const b = buttons?.bindings[q];
            const learning = buttons?.learning === q;
            return (
              <tr key={q} data-binding={q}>
                <td>{tr(en, es)}</td>
                <td class="bound">
                  {learning ? (
                    <span class="warn">{tr("Press a button on your wheel…", "Pulsa un botón del volante…")}</span>
                  ) : b ? (
                    devName(b.joy) + " · " + tr("button", "botón") + " " + b.button
                  ) : (
                    <span class="muted">—</span>
                  )}
                </td>
                <td>
                  {learning ? (
                    <button onClick={() => buttonsAct("cancel", q)}>{tr("Cancel", "Cancelar")}</button>
                  ) : (
                    <button onClick={() => buttonsAct("learn", q)}>{tr("Learn", "Aprender")}</button>
                  )}{" "}
                  {b && <button onClick={() => buttonsAct("clear", q)}>{tr("Clear", "Borrar")}</button>}
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
      <div class="muted small">
        {buttons && buttons.devices.length
          ? tr("Controllers: ", "Mandos: ") + buttons.devices.map((d) => d.name || "#" + d.id).join(", ")
          : tr("No controller found", "No se encontró ningún mando")}
      </div>
      <h4>{tr("Voice packs", "Packs de voz")}</h4>
      {packs.length === 0 && <div class="muted">{tr("No voice packs", "No hay packs de voz")}</div>}
      <ul class="packs">
        {packs.map((p) => (
          <li key={p.name} data-pack={p.name}>
            <b>{p.name}</b> <span class="muted small">{Object.keys(p.files).length} {tr("phrases", "frases")}</span>{" "}
            <button
              onClick={async () => {
                try {
                  const r = await postJSON<{ packs: Pack[] }>("/api/voicepacks", { action: "delete", name: p.name });
                  setPacks(r.packs);
                } catch (e) {
                  setErr(String((e as Error).message));
                }
              }}
            >
              {tr("Delete", "Borrar")}
            </button>
          </li>
        ))}
      </ul>
      <div class="row">
        <input
          aria-label={tr("Pack name", "Nombre del pack")}
          placeholder={tr("Pack name", "Nombre del pack")}
          value={packName}
          onInput={(e) => setPackName((e.target as HTMLInputElement).value)}
        />
        <label>
          {tr("Upload a .zip or clips", "Subir un .zip o clips")}{" "}
          <input
            type="file"
            multiple
            accept=".zip,.mp3,.wav,.ogg,.m4a"
            aria-label={tr("Upload a .zip or clips", "Subir un .zip o clips")}
            disabled={busy}
            onChange={async (e) => {
              const input = e.target as HTMLInputElement;
              await upload(input.files);
              input.value = "";
            }}
          />
        </label>
      </div>
      {err && <div class="bad">{err}</div>}
    </div>
  );
}

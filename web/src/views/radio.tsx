// The radio cards of Settings (Connections): the wheel buttons bound to each question (learned by
// pressing the button), and asking the engineer with the voice packs whose clips answer.
import { useEffect, useState } from "preact/hooks";
import { app } from "../app/state";
import { tr } from "../app/i18n";
import { getJSON, postJSON, unwrap } from "../api";

export const QUESTIONS: [ask: string, en: string, es: string, de: string, pt: string][] = [
  ["weather", "Weather", "Tiempo", "Wetter", "Clima"],
  ["fuel", "Fuel", "Combustible", "Kraftstoff", "Combustível"],
  ["gaps", "Gaps", "Diferencias", "Abstände", "Diferenças"],
  ["position", "Position", "Posición", "Position", "Posição"],
  ["last", "Last lap", "Última vuelta", "Letzte Runde", "Última volta"],
  ["remaining", "Remaining", "Restante", "Verbleibend", "Restante"],
  ["pit", "Pit stop", "Parada", "Boxenstopp", "Pit stop"],
  ["incidents", "Incidents", "Incidentes", "Zwischenfälle", "Incidentes"],
  ["delta", "Delta", "Delta", "Delta", "Delta"],
  ["mute", "Mute", "Silencio", "Stumm", "Mudo"],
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
  const [buttonErr, setButtonErr] = useState("");
  const [busy, setBusy] = useState(false);
  const live = app.MODE === "bridge" && !app.REMOTE;
  const loadButtons = () => getJSON<Buttons>("/api/radio/buttons").then(unwrap).then(setButtons).catch(() => {});
  useEffect(() => {
    if (!live) return;
    loadButtons();
    getJSON<{ packs: Pack[] }>("/api/voicepacks").then(unwrap)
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
      setButtons(await postJSON<Buttons>("/api/radio/buttons", { action, ask }).then(unwrap));
    } catch (e) {
      setButtonErr(String((e as Error).message));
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
      const r = await postJSON<{ packs: Pack[] }>("/api/voicepacks", form).then(unwrap);
      setPacks(r.packs);
    } catch (e) {
      setErr(String((e as Error).message));
    } finally {
      setBusy(false);
    }
  };
  const devName = (id: number) => buttons?.devices.find((d) => d.id === id)?.name || tr("controller", "mando", "Controller", "controle") + " " + id;

  // Two cards: the wheel buttons bound to the questions, and the radio itself (asking, voice packs).
  return (
    <>
    <div class="card wheelbuttons">
      <h3>{tr("Wheel buttons", "Botones del volante", "Lenkradtasten", "Botões do volante")}</h3>
      <p class="muted small">{tr("Bind a button of your wheel to each radio question: press Learn, then the button.", "Asigna un botón del volante a cada pregunta de radio: pulsa Aprender y luego el botón.", "Lege jeder Funkfrage eine Taste deines Lenkrads zu: Drücke Lernen, dann die Taste.", "Associe um botão do volante a cada pergunta de rádio: pressione Aprender e depois o botão.")}</p>
      <table class="tbl small">
        <tbody>
          {QUESTIONS.map(([q, en, es, de, pt]) => {
            const b = buttons?.bindings[q];
            const learning = buttons?.learning === q;
            return (
              <tr key={q} data-binding={q}>
                <td>{tr(en, es, de, pt)}</td>
                <td class="bound">
                  {learning ? (
                    <span class="warn">{tr("Press a button on your wheel…", "Pulsa un botón del volante…", "Drücke eine Taste an deinem Lenkrad…", "Pressione um botão do seu volante…")}</span>
                  ) : b ? (
                    devName(b.joy) + " · " + tr("button", "botón", "Taste", "botão") + " " + b.button
                  ) : (
                    <span class="muted">—</span>
                  )}
                </td>
                <td>
                  {learning ? (
                    <button onClick={() => buttonsAct("cancel", q)}>{tr("Cancel", "Cancelar", "Abbrechen", "Cancelar")}</button>
                  ) : (
                    <button onClick={() => buttonsAct("learn", q)}>{tr("Learn", "Aprender", "Lernen", "Aprender")}</button>
                  )}{" "}
                  {b && <button onClick={() => buttonsAct("clear", q)}>{tr("Clear", "Borrar", "Löschen", "Limpar")}</button>}
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
      <div class="muted small">
        {buttons && buttons.devices.length
          ? tr("Controllers: ", "Mandos: ", "Controller: ", "Controles: ") + buttons.devices.map((d) => d.name || "#" + d.id).join(", ")
          : tr("No controller found", "No se encontró ningún mando", "Kein Controller gefunden", "Nenhum controle encontrado")}
      </div>
      {buttonErr && <div class="bad">{buttonErr}</div>}
    </div>
    <div class="card radio">
      <h3>{tr("Radio", "Radio", "Funk", "Rádio")}</h3>
      <div class="row">
        {QUESTIONS.map(([q, en, es, de, pt]) => (
          <button
            key={q}
            data-ask={q}
            onClick={() => postJSON("/api/radio/ask?q=" + q).then(unwrap).catch((e) => setErr(String(e.message)))}
          >
            {tr(en, es, de, pt)}
          </button>
        ))}
      </div>
      <h4>{tr("Voice packs", "Packs de voz", "Sprachpakete", "Pacotes de voz")}</h4>
      {packs.length === 0 && <div class="muted">{tr("No voice packs", "No hay packs de voz", "Keine Sprachpakete", "Nenhum pacote de voz")}</div>}
      <ul class="packs">
        {packs.map((p) => (
          <li key={p.name} data-pack={p.name}>
            <b>{p.name}</b> <span class="muted small">{Object.keys(p.files).length} {tr("phrases", "frases", "Sätze", "frases")}</span>{" "}
            <button
              onClick={async () => {
                try {
                  const r = await postJSON<{ packs: Pack[] }>("/api/voicepacks", { action: "delete", name: p.name }).then(unwrap);
                  setPacks(r.packs);
                } catch (e) {
                  setErr(String((e as Error).message));
                }
              }}
            >
              {tr("Delete", "Borrar", "Löschen", "Excluir")}
            </button>
          </li>
        ))}
      </ul>
      <div class="row">
        <input
          aria-label={tr("Pack name", "Nombre del pack", "Name des Pakets", "Nome do pacote")}
          placeholder={tr("Pack name", "Nombre del pack", "Name des Pakets", "Nome do pacote")}
          value={packName}
          onInput={(e) => setPackName((e.target as HTMLInputElement).value)}
        />
        <label class="fileinput">
          <span>{tr("Upload a .zip or clips", "Subir un .zip o clips", "Eine .zip oder Clips hochladen", "Enviar um .zip ou clipes")}</span>
          <input
            type="file"
            multiple
            accept=".zip,.mp3,.wav,.ogg,.m4a"
            aria-label={tr("Upload a .zip or clips", "Subir un .zip o clips", "Eine .zip oder Clips hochladen", "Enviar um .zip ou clipes")}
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
    </>
  );
}

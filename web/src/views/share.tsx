// Phone and sharing: the PIN that pairs phones and tablets on the network, the paired devices, the QR
// code of the pairing link, and the read-only engineer link over the internet.
import { useEffect, useRef, useState } from "preact/hooks";
import { tr } from "../app/i18n";
import { getJSON, postJSON } from "../api";
import { dateText } from "./format";

interface Device {
  id: string;
  name: string;
  added: string;
  lastSeen: string;
}

interface Devices {
  pin: string;
  codes: string[];
  urls: string[];
  pinOn: boolean;
  expires: number;
  devices: Device[];
}

interface ShareState {
  active: boolean;
  starting: boolean;
  link: string;
  error: string;
}

/** A QR code made by the local server; hidden when none can be made. */
function QR(props: { src: string; label: string }) {
  const [failed, setFailed] = useState(false);
  useEffect(() => setFailed(false), [props.src]);
  if (failed) return null;
  return <img class="qr" src={props.src} alt={props.label} width={180} height={180} onError={() => setFailed(true)} />;
}

export function Phones() {
  const [d, setD] = useState<Devices | null>(null);
  const [error, setError] = useState("");
  const act = async (body?: Record<string, unknown>) => {
    const r = body ? await postJSON<Devices>("/api/devices", body) : await getJSON<Devices>("/api/devices");
    if (r.ok && r.data) {
      setD(r.data);
      setError("");
    } else setError(r.error);
  };
  useEffect(() => {
    act();
    const timer = setInterval(() => act(), 30000);
    return () => clearInterval(timer);
  }, []);
  return (
    <div class="card phones">
      <h3>{tr("Phones and tablets", "Móviles y tabletas", "Handys und Tablets", "Celulares e tablets")}</h3>
      {error && (
        <div class="error" role="alert">
          {error}
        </div>
      )}
      {d && (
        <>
          <label class="row">
            <input type="checkbox" checked={d.pinOn} onChange={(e) => act({ action: "pin", on: (e.target as HTMLInputElement).checked })} />{" "}
            {tr("Ask new devices for the PIN", "Pedir el PIN a los dispositivos nuevos", "Neue Geräte nach der PIN fragen", "Pedir o PIN a novos dispositivos")}
          </label>
          {d.pinOn && (
            <>
              <div class="pin" aria-label="PIN">
                {d.pin}
              </div>
              <div class="muted small">
                {tr("Open one of these addresses on the phone and enter the PIN:", "Abre una de estas direcciones en el móvil y escribe el PIN:", "Öffne eine dieser Adressen auf dem Handy und gib die PIN ein:", "Abra um destes endereços no celular e digite o PIN:")}
              </div>
              <ul class="small urls">
                {d.urls.map((u) => (
                  <li key={u}>{u}</li>
                ))}
              </ul>
              {d.urls.length > 0 && <QR src={"/api/qr.png?app=1&pin=" + encodeURIComponent(d.pin)} label={tr("QR code to pair", "Código QR para emparejar", "QR-Code zum Koppeln", "Código QR para parear")} />}
              <button onClick={() => act({ action: "newpin" })}>{tr("New PIN", "Nuevo PIN", "Neue PIN", "Novo PIN")}</button>
            </>
          )}
          <h3>{tr("Paired devices", "Dispositivos emparejados", "Gekoppelte Geräte", "Dispositivos pareados")}</h3>
          {d.devices.length === 0 ? (
            <div class="muted">{tr("None yet", "Ninguno todavía", "Noch keine", "Nenhum ainda")}</div>
          ) : (
            <table class="tbl devices">
              <tbody>
                {d.devices.map((x) => (
                  <tr key={x.id} data-device={x.id}>
                    <td>{x.name}</td>
                    <td class="muted small">{dateText(x.lastSeen || x.added)}</td>
                    <td>
                      <button onClick={() => act({ action: "remove", id: x.id })}>{tr("Remove", "Quitar", "Entfernen", "Remover")}</button>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
          {d.devices.length > 1 && <button onClick={() => act({ action: "removeAll" })}>{tr("Remove all", "Quitar todos", "Alle entfernen", "Remover todos")}</button>}
        </>
      )}
    </div>
  );
}

export function Engineer() {
  const [s, setS] = useState<ShareState | null>(null);
  const [error, setError] = useState("");
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const apply = (r: { ok: boolean; data: ShareState | null; error: string }) => {
    if (r.ok && r.data) {
      setS(r.data);
      setError("");
    } else setError(r.error);
  };
  useEffect(() => {
    let live = true;
    const poll = async () => {
      const r = await getJSON<ShareState>("/api/share");
      if (!live) return;
      apply(r);
      // Quickly while a start is under way, slowly otherwise.
      timer.current = setTimeout(poll, r.data?.starting ? 700 : 4000);
    };
    poll();
    return () => {
      live = false;
      if (timer.current) clearTimeout(timer.current);
    };
  }, []);
  const act = async (action: "start" | "stop") => apply(await postJSON<ShareState>("/api/share", { action }));
  return (
    <div class="card engineer-share">
      <h3>{tr("Engineer link", "Enlace para el ingeniero", "Link für den Renningenieur", "Link para o engenheiro")}</h3>
      <p class="muted small">
        {tr(
          "A read-only link to your live data for an engineer or a friend anywhere. Stopping makes every link handed out expire.",
          "Un enlace de solo lectura a tus datos en vivo para un ingeniero o un amigo. Al parar, caducan todos los enlaces dados.", "Ein Nur-Lese-Link zu deinen Live-Daten für einen Renningenieur oder Freund, wo auch immer. Beim Beenden verfallen alle ausgegebenen Links.", "Um link somente leitura para seus dados ao vivo, para um engenheiro ou amigo em qualquer lugar. Parar faz expirar todos os links entregues.",
        )}
      </p>
      {error && (
        <div class="error" role="alert">
          {error}
        </div>
      )}
      {s?.error && (
        // The tunnel program's last lines come one to a line.
        <div class="error share-error" role="alert" style={{ whiteSpace: "pre-line", overflowWrap: "anywhere" }}>
          {s.error}
        </div>
      )}
      {s && !s.active && !s.starting && <button onClick={() => act("start")}>{tr("Start sharing", "Empezar a compartir", "Teilen starten", "Começar a compartilhar")}</button>}
      {s?.starting && <div class="muted starting">{tr("Starting the tunnel…", "Abriendo el túnel…", "Tunnel wird gestartet…", "Iniciando o túnel…")}</div>}
      {s?.link && (
        <div class="share-link">
          <input readOnly value={s.link} aria-label={tr("Engineer link", "Enlace para el ingeniero", "Link für den Renningenieur", "Link para o engenheiro")} onFocus={(e) => (e.target as HTMLInputElement).select()} />
          <button
            onClick={() =>
              navigator.clipboard
                ?.writeText(s.link)
                .then(() => setCopied(true))
                .catch(() => {})
            }
          >
            {copied ? tr("Copied", "Copiado", "Kopiert", "Copiado") : tr("Copy", "Copiar", "Kopieren", "Copiar")}
          </button>
          <QR src={"/api/qr.png?u=" + encodeURIComponent(s.link)} label={tr("QR code of the link", "Código QR del enlace", "QR-Code des Links", "Código QR do link")} />
        </div>
      )}
      {s && (s.active || s.starting) && (
        <button
          onClick={() => {
            setCopied(false);
            act("stop");
          }}
        >
          {tr("Stop sharing", "Dejar de compartir", "Teilen beenden", "Parar de compartilhar")}
        </button>
      )}
    </div>
  );
}

export function ShareView() {
  return (
    <div class="cards">
      <Phones />
      <Engineer />
    </div>
  );
}

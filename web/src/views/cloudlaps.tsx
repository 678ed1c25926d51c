// My races: every session uploaded to the account's lap store with its laps, and what still waits in
// this PC's outbox.
import { useEffect, useState } from "preact/hooks";
import { app } from "../app/state";
import { tr } from "../app/i18n";
import { lapTime } from "../app/units";
import {
  accountSessions,
  accountStatus,
  bestLap,
  cloudStatus,
  markLap,
  type CloudStatus,
  type StoredSession,
} from "../app/account";

function OutboxLine(props: { cs: CloudStatus | null }) {
  const cs = props.cs;
  if (!cs) return null;
  return (
    <div class="row small outbox">
      <span>
        {tr("Waiting to upload", "Pendientes de subir", "Wartet auf Upload", "Aguardando envio")}: <b class="waiting">{cs.waiting}</b>
      </span>
      <span>
        {tr("Sent since start", "Enviadas desde el inicio", "Seit dem Start gesendet", "Enviadas desde o início")}: <b>{cs.sent}</b>
      </span>
      {cs.last != null && (
        <span class="muted">
          {tr("last upload", "última subida", "letzter Upload", "último envio")} {new Date(cs.last).toLocaleTimeString()}
        </span>
      )}
      {cs.error && <span class="bad">{cs.error}</span>}
    </div>
  );
}

function SessionRow(props: { s: StoredSession; onMark: (lapId: string, valid: boolean) => void }) {
  const [open, setOpen] = useState(false);
  const s = props.s;
  const best = bestLap(s);
  const when = s.started ? new Date(s.started) : null;
  return (
    <>
      <tr class="session" data-id={s.id} onClick={() => setOpen(!open)}>
        <td>{when ? when.toLocaleDateString() + " " + when.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" }) : ""}</td>
        <td class="name">
          {s.track ?? ""}
          {s.trackConfig ? " · " + s.trackConfig : ""}
        </td>
        <td class="name">{s.car ?? ""}</td>
        <td class="muted">{s.kind ?? ""}</td>
        <td class="num laps">{s.lapCount ?? s.laps.length}</td>
        <td class="num best">{best ? lapTime(best.time as number) : "—"}</td>
      </tr>
      {open &&
        s.laps.map((l) => (
          <tr key={l.id} class={"lap" + (l.valid ? "" : " muted")}>
            <td />
            <td colSpan={2}>
              {tr("Lap", "Vuelta", "Runde", "Volta")} {l.n ?? ""}
              {l.pit ? " · pit" : ""}
              {l.inc ? " · " + l.inc + "x" : ""}
            </td>
            <td />
            <td class="num">{typeof l.time === "number" && l.time > 0 ? lapTime(l.time) : "—"}</td>
            <td>
              <label class="small">
                <input type="checkbox" checked={!!l.valid} onChange={(e) => props.onMark(l.id, (e.target as HTMLInputElement).checked)} />{" "}
                {tr("valid", "válida", "gültig", "válida")}
              </label>
            </td>
          </tr>
        ))}
    </>
  );
}

export function CloudLapsView() {
  const [signedIn, setSignedIn] = useState<boolean | null>(null);
  const [sessions, setSessions] = useState<StoredSession[] | null>(null);
  const [cs, setCs] = useState<CloudStatus | null>(null);
  const [err, setErr] = useState("");
  const load = async () => {
    setErr("");
    cloudStatus().then(setCs, () => {});
    try {
      const st = await accountStatus();
      setSignedIn(st.signedIn);
      if (st.signedIn) setSessions(await accountSessions(100));
    } catch (e: any) {
      setErr(String(e?.message ?? e));
    }
  };
  useEffect(() => {
    load();
  }, []);
  const mark = async (lapId: string, valid: boolean) => {
    try {
      await markLap(lapId, valid);
      setSessions((list) =>
        (list ?? []).map((s) => ({ ...s, laps: s.laps.map((l) => (l.id === lapId ? { ...l, valid } : l)) })),
      );
    } catch (e: any) {
      setErr(String(e?.message ?? e));
    }
  };
  if (app.REMOTE) return <div class="muted">{tr("Not available in the engineer view", "No disponible en la vista del ingeniero", "In der Ansicht des Renningenieurs nicht verfügbar", "Não disponível na visão do engenheiro")}</div>;
  return (
    <div class="card wide cloudlaps">
      <div class="toolbar">
        <h3>{tr("My races", "Mis carreras", "Meine Rennen", "Minhas corridas")}</h3>
        <button onClick={load}>{tr("Refresh", "Actualizar", "Aktualisieren", "Atualizar")}</button>
      </div>
      <OutboxLine cs={cs} />
      {err && <div class="notice bad">{err}</div>}
      {signedIn === false && (
        <p class="muted">
          {tr("Sign in with your Vantor account (Account tab) to keep your laps online.", "Inicia sesión con tu cuenta de Vantor (pestaña Cuenta) para guardar tus vueltas en línea.", "Melde dich mit deinem Vantor-Konto an (Reiter Konto), um deine Runden online zu behalten.", "Entre com sua conta Vantor (aba Conta) para manter suas voltas online.")}
        </p>
      )}
      {sessions && sessions.length === 0 && <p class="muted">{tr("No sessions uploaded yet", "Aún no hay sesiones subidas", "Noch keine Sitzungen hochgeladen", "Nenhuma sessão enviada ainda")}</p>}
      {sessions && sessions.length > 0 && (
        <table class="tbl sessions">
          <thead>
            <tr>
              <th>{tr("When", "Cuándo", "Wann", "Quando")}</th>
              <th>{tr("Track", "Circuito", "Strecke", "Pista")}</th>
              <th>{tr("Car", "Coche", "Fahrzeug", "Carro")}</th>
              <th />
              <th>{tr("Laps", "Vueltas", "Runden", "Voltas")}</th>
              <th>{tr("Best", "Mejor", "Beste", "Melhor")}</th>
            </tr>
          </thead>
          <tbody>
            {sessions.map((s) => (
              <SessionRow key={s.id} s={s} onMark={mark} />
            ))}
          </tbody>
        </table>
      )}
    </div>
  );
}

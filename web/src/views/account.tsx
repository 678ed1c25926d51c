// The iRacing account: sign-in with the OAuth client of the user, then licences, ratings and recent races
// from iRacing's data API (through the local server, which keeps the tokens).
import { useEffect, useState } from "preact/hooks";
import { tr } from "../app/i18n";
import { getJSON, postJSON } from "../api";
import { dateText } from "./format";

interface Status {
  loggedIn: boolean;
  username?: string;
  clientId?: string;
}

interface Licence {
  category: string;
  group: string;
  sr: number | null;
  ir: number | null;
  color: string;
}

function licences(info: any): Licence[] {
  const raw = info?.licenses;
  const list: any[] = Array.isArray(raw) ? raw : raw && typeof raw === "object" ? Object.values(raw) : [];
  return list
    .filter((l) => l && typeof l === "object")
    .map((l) => ({
      category: String(l.category_name ?? l.category ?? ""),
      group: String(l.group_name ?? ""),
      sr: typeof l.safety_rating === "number" ? l.safety_rating : null,
      ir: typeof l.irating === "number" ? l.irating : null,
      color: /^[0-9a-f]{6}$/i.test(String(l.color ?? "")) ? "#" + l.color : "",
    }));
}

function SignIn(props: { status: Status; onDone: (s: Status) => void }) {
  const [f, setF] = useState({ clientId: props.status.clientId ?? "", clientSecret: "", username: props.status.username ?? "", password: "" });
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const field = (k: keyof typeof f, label: string, type = "text") => (
    <label class="row">
      <span class="fl">{label}</span>
      <input
        name={k}
        type={type}
        autocomplete={type === "password" ? "off" : "on"}
        value={f[k]}
        onInput={(e) => setF({ ...f, [k]: (e.target as HTMLInputElement).value })}
      />
    </label>
  );
  return (
    <form
      class="card signin"
      onSubmit={async (e) => {
        e.preventDefault();
        setBusy(true);
        setError("");
        const r = await postJSON<Status>("/api/account/login", f);
        setBusy(false);
        if (!r.ok || !r.data) return setError(r.error);
        setF({ ...f, clientSecret: "", password: "" });
        props.onDone(r.data);
      }}
    >
      <h3>{tr("Connect your iRacing account", "Conecta tu cuenta de iRacing", "Verbinde dein iRacing-Konto", "Conecte sua conta iRacing")}</h3>
      <p class="muted small">
        {tr(
          "Use the OAuth client iRacing gave you. Your password and client secret are sent masked and never stored.",
          "Usa el cliente OAuth que te dio iRacing. La contraseña y el secreto se envían enmascarados y nunca se guardan.", "Verwende den OAuth-Client, den iRacing dir gegeben hat. Passwort und Client-Secret werden maskiert gesendet und nie gespeichert.", "Use o cliente OAuth que o iRacing lhe deu. Sua senha e o segredo do cliente são enviados mascarados e nunca guardados.",
        )}
      </p>
      {field("clientId", tr("Client ID", "ID de cliente", "Client-ID", "ID do cliente"))}
      {field("clientSecret", tr("Client secret", "Secreto del cliente", "Client-Secret", "Segredo do cliente"), "password")}
      {field("username", tr("iRacing e-mail", "Correo de iRacing", "iRacing-E-Mail", "E-mail do iRacing"))}
      {field("password", tr("Password", "Contraseña", "Passwort", "Senha"), "password")}
      {error && (
        <div class="error" role="alert">
          {error}
        </div>
      )}
      <button type="submit" disabled={busy}>
        {busy ? tr("Signing in…", "Entrando…", "Anmeldung läuft…", "Entrando…") : tr("Sign in", "Entrar", "Anmelden", "Entrar")}
      </button>
    </form>
  );
}

function Member(props: { status: Status; onOut: (s: Status) => void }) {
  const [info, setInfo] = useState<any>(null);
  const [races, setRaces] = useState<any[] | null>(null);
  const [error, setError] = useState("");
  useEffect(() => {
    let live = true;
    (async () => {
      const m = await getJSON("/api/iracing/member/info");
      if (!live) return;
      if (!m.ok) return setError(m.error);
      setInfo(m.data);
      const cust = m.data?.cust_id;
      const r = await getJSON("/api/iracing/stats/member_recent_races" + (cust ? "?cust_id=" + encodeURIComponent(cust) : ""));
      if (!live) return;
      if (!r.ok) return setError(r.error);
      setRaces(Array.isArray(r.data?.races) ? r.data.races : []);
    })();
    return () => {
      live = false;
    };
  }, []);
  const lic = licences(info);
  return (
    <div class="cards">
      <div class="card">
        <h3>{String(info?.display_name ?? props.status.username ?? "")}</h3>
        <div class="muted small">
          {tr("Signed in to iRacing as", "Conectado a iRacing como", "Bei iRacing angemeldet als", "Conectado ao iRacing como")} {props.status.username}
          {info?.cust_id ? " · #" + String(info.cust_id) : ""}
        </div>
        <button
          onClick={async () => {
            const r = await postJSON<Status>("/api/account/logout");
            if (r.ok && r.data) props.onOut(r.data);
          }}
        >
          {tr("Sign out", "Salir", "Abmelden", "Sair")}
        </button>
      </div>
      {error && (
        <div class="card wide error" role="alert">
          {error}
        </div>
      )}
      {lic.length > 0 && (
        <div class="card">
          <h3>{tr("Licences and ratings", "Licencias y ratings", "Lizenzen und Wertungen", "Licenças e ratings")}</h3>
          <table class="tbl licences">
            <thead>
              <tr>
                <th>{tr("Category", "Categoría", "Kategorie", "Categoria")}</th>
                <th>{tr("Licence", "Licencia", "Lizenz", "Licença")}</th>
                <th class="num">SR</th>
                <th class="num">iRating</th>
              </tr>
            </thead>
            <tbody>
              {lic.map((l) => (
                <tr key={l.category}>
                  <td>{l.category}</td>
                  <td>
                    <span class="classdot" style={l.color ? { background: l.color } : undefined} /> {l.group}
                  </td>
                  <td class="num">{l.sr != null ? l.sr.toFixed(2) : "—"}</td>
                  <td class="num">{l.ir != null ? String(l.ir) : "—"}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
      {races && (
        <div class="card wide">
          <h3>{tr("Recent races", "Carreras recientes", "Letzte Rennen", "Corridas recentes")}</h3>
          {races.length === 0 ? (
            <div class="muted">{tr("No races yet", "Aún no hay carreras", "Noch keine Rennen", "Nenhuma corrida ainda")}</div>
          ) : (
            <table class="tbl races">
              <thead>
                <tr>
                  <th>{tr("Date", "Fecha", "Datum", "Data")}</th>
                  <th>{tr("Series", "Serie", "Serie", "Série")}</th>
                  <th>{tr("Track", "Circuito", "Strecke", "Pista")}</th>
                  <th class="num">{tr("Start", "Salida", "Start", "Largada")}</th>
                  <th class="num">{tr("Finish", "Final", "Ziel", "Chegada")}</th>
                  <th class="num">Inc</th>
                  <th class="num">iRating</th>
                </tr>
              </thead>
              <tbody>
                {races.map((r, i) => {
                  const d = typeof r.newi_rating === "number" && typeof r.oldi_rating === "number" ? r.newi_rating - r.oldi_rating : null;
                  return (
                    <tr key={String(r.subsession_id ?? i)}>
                      <td>{dateText(r.session_start_time)}</td>
                      <td>{String(r.series_name ?? "")}</td>
                      <td>{String(r.track?.track_name ?? "")}</td>
                      <td class="num">{r.start_position != null ? "P" + r.start_position : "—"}</td>
                      <td class="num">{r.finish_position != null ? "P" + r.finish_position : "—"}</td>
                      <td class="num">{r.incidents != null ? String(r.incidents) : "—"}</td>
                      <td class={"num " + (d == null ? "" : d >= 0 ? "good" : "bad")}>
                        {typeof r.newi_rating === "number" ? String(r.newi_rating) : "—"}
                        {d != null ? " (" + (d >= 0 ? "+" : "") + d + ")" : ""}
                      </td>
                    </tr>
                  );
                })}
              </tbody>
            </table>
          )}
        </div>
      )}
    </div>
  );
}

export function AccountView() {
  const [status, setStatus] = useState<Status | null>(null);
  const [error, setError] = useState("");
  useEffect(() => {
    getJSON<Status>("/api/account").then((r) => (r.ok && r.data ? setStatus(r.data) : setError(r.error)));
  }, []);
  if (error)
    return (
      <div class="card error" role="alert">
        {error}
      </div>
    );
  if (!status) return <div class="muted">{tr("Loading…", "Cargando…", "Wird geladen…", "Carregando…")}</div>;
  return status.loggedIn ? <Member status={status} onOut={setStatus} /> : <SignIn status={status} onDone={setStatus} />;
}

// The community: the sharing settings and public name, the best laps per car and track, setups to
// download (installed with their checksum checked by the program) and to share, and the shared race
// reports. Everything goes through the program's /api/community routes.
import { useEffect, useState } from "preact/hooks";
import { app } from "../app/state";
import { tr } from "../app/i18n";
import { lapTime } from "../app/units";
import { getJSON, postJSON, unwrap } from "../api";

/** A read of the community routes: the reply's data, or an ApiError with the text to show. */
export async function communityGet(path: string): Promise<any> {
  return unwrap(await getJSON(path));
}

export async function communityPost(path: string, body: Record<string, unknown>): Promise<any> {
  return unwrap(await postJSON(path, body));
}

export interface CommunityStatus {
  alias: string;
  url: string;
  defaultUrl: string;
  server: string;
  ready: boolean;
  shareTimes: boolean;
  shareTraces: boolean;
  shareReports: boolean;
  shareMaps: boolean;
  liveWeb: boolean;
  anonymous: boolean;
  deleteAfter: string;
  nameKind: string;
  account: boolean;
  registered: boolean;
  shared: number;
  error: string;
  live?: { connected: boolean; viewers: number; error: string; otherPC?: boolean };
}

interface Combo {
  carId: number;
  car: string;
  trackId: number;
  track: string;
  laps: number;
  best: number;
}

interface BoardLap {
  id: string;
  name: string;
  time: number;
  hasTrace?: boolean;
}

interface Setup {
  id: string;
  alias: string;
  carPath: string;
  car: string;
  track: string;
  name: string;
  notes: string;
  size: number;
}

function errText(e: any): string {
  return String(e?.message ?? e);
}

// The live relay to the phone: sending, or why not; a PC that another PC of the account replaced can take
// the relay back. The line follows the relay while it is shown.
function LiveLine(props: { st: CommunityStatus }) {
  const { st } = props;
  const [live, setLive] = useState(st.live);
  const [err, setErr] = useState("");
  const shown = st.account && st.liveWeb;
  useEffect(() => {
    if (!shown) return;
    const t = setInterval(() => {
      communityGet("/api/community").then(
        (j) => j?.live && setLive(j.live),
        () => {},
      );
    }, 3000);
    return () => clearInterval(t);
  }, [shown]);
  if (!shown || !live) return null;
  const takeOver = async () => {
    setErr("");
    try {
      const out = await communityPost("/api/community", { action: "liveTakeOver" });
      if (out?.live) setLive(out.live);
    } catch (e) {
      setErr(errText(e));
    }
  };
  return (
    <div class="row small live-status">
      {live.connected ? (
        <span class="good live-on">
          {tr("Live data to my phone: on", "Datos en vivo al móvil: activos", "Live-Daten aufs Handy: an", "Dados ao vivo no celular: ligados")} · {tr("viewers", "espectadores", "Zuschauer", "espectadores")}: <b class="viewers">{live.viewers}</b>
        </span>
      ) : (
        <span class="muted live-off">{tr("Live data to my phone: not connected", "Datos en vivo al móvil: sin conexión", "Live-Daten aufs Handy: nicht verbunden", "Dados ao vivo no celular: sem conexão")}</span>
      )}
      {!live.connected && live.error && <span class={live.otherPC ? "muted live-error" : "bad live-error"}>{live.error}</span>}
      {live.otherPC && (
        <button class="take-over" onClick={takeOver}>
          {tr("Send from this PC", "Enviar desde este PC", "Von diesem PC senden", "Enviar deste PC")}
        </button>
      )}
      {err && <span class="bad">{err}</span>}
    </div>
  );
}

function Settings(props: { st: CommunityStatus; onSaved: (st: CommunityStatus) => void }) {
  const st = props.st;
  const [alias, setAlias] = useState(st.alias);
  const [url, setUrl] = useState(st.url);
  const [times, setTimes] = useState(st.shareTimes);
  const [traces, setTraces] = useState(st.shareTraces);
  const [reports, setReports] = useState(st.shareReports);
  const [maps, setMaps] = useState(st.shareMaps);
  const [live, setLive] = useState(st.liveWeb);
  const [anon, setAnon] = useState(st.anonymous);
  const [msg, setMsg] = useState("");
  const [check, setCheck] = useState("");
  const save = async () => {
    setMsg("");
    try {
      const out = await communityPost("/api/community", {
        action: "save",
        alias,
        url,
        nameKind: "nick",
        shareTimes: times,
        shareTraces: times && traces,
        shareReports: reports,
        shareMaps: maps,
        liveWeb: live,
        anonymous: anon,
        deleteAfter: st.deleteAfter,
      });
      props.onSaved(out);
      setMsg(tr("Saved", "Guardado", "Gespeichert", "Salvo"));
    } catch (e) {
      setMsg(errText(e));
    }
  };
  const nameCheck = async () => {
    setCheck("");
    try {
      const out = await communityPost("/api/community", { action: "nameCheck", guest: alias });
      setCheck(out?.taken ? tr("This name is taken", "Este nombre ya está en uso", "Dieser Name ist vergeben", "Este nome já está em uso") : tr("This name is free", "Este nombre está libre", "Dieser Name ist frei", "Este nome está livre"));
    } catch (e) {
      setCheck(errText(e));
    }
  };
  const box = (label: string, v: boolean, set: (b: boolean) => void, cls: string, disabled = false) => (
    <label class={"small " + cls}>
      <input type="checkbox" checked={v} disabled={disabled} onChange={(e) => set((e.target as HTMLInputElement).checked)} /> {label}
    </label>
  );
  return (
    <div class="card community-settings">
      <h3>{tr("Sharing", "Compartir", "Teilen", "Compartilhamento")}</h3>
      <div class="row">
        <label>
          {tr("Public name", "Nombre público", "Öffentlicher Name", "Nome público")}{" "}
          <input class="alias" value={alias} maxLength={32} onInput={(e) => setAlias((e.target as HTMLInputElement).value)} />
        </label>
        <button class="namecheck" onClick={nameCheck}>
          {tr("Check name", "Comprobar nombre", "Name prüfen", "Verificar nome")}
        </button>
        {check && <span class="checked small">{check}</span>}
      </div>
      <div class="row">
        <label>
          {tr("Server", "Servidor", "Server", "Servidor")}{" "}
          <input class="url" value={url} placeholder={st.defaultUrl} onInput={(e) => setUrl((e.target as HTMLInputElement).value)} />
        </label>
      </div>
      <div class="row">
        {box(tr("Share my best lap times", "Compartir mis mejores tiempos", "Meine Bestzeiten teilen", "Compartilhar meus melhores tempos"), times, setTimes, "times")}
        {box(tr("with the lap trace", "con la traza de la vuelta", "mit der Rundenspur", "com o traçado da volta"), traces && times, setTraces, "traces", !times)}
        {box(tr("Share without my name", "Compartir sin mi nombre", "Ohne meinen Namen teilen", "Compartilhar sem meu nome"), anon, setAnon, "anon")}
        {box(tr("Share race analyses", "Compartir análisis de carreras", "Rennanalysen teilen", "Compartilhar análises de corrida"), reports, setReports, "reports")}
        {box(tr("Share track layouts", "Compartir trazados", "Streckenverläufe teilen", "Compartilhar traçados de pista"), maps, setMaps, "maps")}
        {box(tr("Live data to my phone", "Datos en vivo al móvil", "Live-Daten aufs Handy", "Dados ao vivo no celular"), live, setLive, "live")}
      </div>
      <div class="row">
        <button class="save" onClick={save}>
          {tr("Save", "Guardar", "Speichern", "Salvar")}
        </button>
        {msg && <span class="small msg">{msg}</span>}
      </div>
      <div class="row small muted status">
        <span>
          {tr("Shared", "Compartidas", "Geteilt", "Compartilhadas")}: <b class="shared">{st.shared}</b>
        </span>
        <span>{st.registered || st.account ? tr("registered", "registrado", "registriert", "registrado") : tr("not registered yet", "aún sin registrar", "noch nicht registriert", "ainda não registrado")}</span>
        {st.server ? <span>{st.server}</span> : <span class="bad">{tr("No server set up", "Sin servidor", "Kein Server eingerichtet", "Nenhum servidor configurado")}</span>}
        {st.error && <span class="bad error">{st.error}</span>}
      </div>
      <LiveLine st={st} />
    </div>
  );
}

function Board() {
  const [game, setGame] = useState("iracing");
  const [combos, setCombos] = useState<Combo[] | null>(null);
  const [pick, setPick] = useState<Combo | null>(null);
  const [laps, setLaps] = useState<BoardLap[] | null>(null);
  const [err, setErr] = useState("");
  useEffect(() => {
    setErr("");
    setPick(null);
    setLaps(null);
    communityGet("/api/community/combos?game=" + encodeURIComponent(game)).then(
      (j) => setCombos(Array.isArray(j?.combos) ? j.combos : []),
      (e) => setErr(errText(e)),
    );
  }, [game]);
  const open = async (c: Combo) => {
    setPick(c);
    try {
      const j = await communityGet(`/api/community/laps?trackId=${c.trackId}&carId=${c.carId}&game=${encodeURIComponent(game)}`);
      setLaps(Array.isArray(j?.laps) ? j.laps : []);
    } catch (e) {
      setErr(errText(e));
    }
  };
  return (
    <div class="card wide community-board">
      <div class="toolbar">
        <h3>{tr("Best laps", "Mejores vueltas", "Beste Runden", "Melhores voltas")}</h3>
        <select class="game" aria-label={tr("Game", "Juego", "Spiel", "Jogo")} value={game} onChange={(e) => setGame((e.target as HTMLSelectElement).value)}>
          <option value="iracing">iRacing</option>
          <option value="acc">ACC</option>
          <option value="ac">AC</option>
          <option value="lmu">LMU</option>
          <option value="demo">Demo</option>
        </select>
      </div>
      {err && <div class="notice bad">{err}</div>}
      {combos && combos.length === 0 && <p class="muted">{tr("No laps shared yet", "Aún no hay vueltas compartidas", "Noch keine Runden geteilt", "Nenhuma volta compartilhada ainda")}</p>}
      {combos && combos.length > 0 && (
        <table class="tbl combos">
          <tbody>
            {combos.map((c) => (
              <tr key={c.carId + ":" + c.trackId} class={"combo" + (pick === c ? " sel" : "")} onClick={() => open(c)}>
                <td class="name">{c.track}</td>
                <td class="name">{c.car}</td>
                <td class="num">{c.laps}</td>
                <td class="num">{lapTime(c.best)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {pick && laps && (
        <table class="tbl board">
          <tbody>
            {laps.map((l, i) => (
              <tr key={l.id} class="lap">
                <td class="num">{i + 1}</td>
                <td class="name driver">{l.name}</td>
                <td class="num time">{lapTime(l.time)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </div>
  );
}

function Setups() {
  const [q, setQ] = useState("");
  const [list, setList] = useState<Setup[] | null>(null);
  const [msg, setMsg] = useState("");
  const [key, setKey] = useState("");
  const search = async () => {
    setMsg("");
    try {
      const j = await communityGet("/api/community/setups" + (q ? "?q=" + encodeURIComponent(q) : ""));
      setList(Array.isArray(j?.setups) ? j.setups : []);
    } catch (e) {
      setMsg(errText(e));
    }
  };
  useEffect(() => {
    search();
  }, []);
  const install = async (s: Setup) => {
    setMsg("");
    try {
      const j = await communityPost("/api/community/setups", { action: "install", id: s.id });
      setMsg(tr("Installed: ", "Instalado: ", "Installiert: ", "Instalado: ") + j.installed);
    } catch (e) {
      setMsg(errText(e));
    }
  };
  const share = async () => {
    setMsg("");
    try {
      await communityPost("/api/community/setups", { action: "share", key });
      setMsg(tr("Shared", "Compartido", "Geteilt", "Compartilhado"));
      search();
    } catch (e) {
      setMsg(errText(e));
    }
  };
  return (
    <div class="card wide community-setups">
      <div class="toolbar">
        <h3>{tr("Setups", "Reglajes", "Setups", "Setups")}</h3>
        <input class="q" type="search" aria-label={tr("Search setups", "Buscar reglajes", "Setups suchen", "Buscar setups")} value={q} placeholder={tr("Search", "Buscar", "Suchen", "Buscar")} onInput={(e) => setQ((e.target as HTMLInputElement).value)} />
        <button onClick={search}>{tr("Search", "Buscar", "Suchen", "Buscar")}</button>
      </div>
      {msg && <div class="notice msg">{msg}</div>}
      {list && list.length === 0 && <p class="muted">{tr("No setups found", "No hay reglajes", "Keine Setups gefunden", "Nenhum setup encontrado")}</p>}
      {list && list.length > 0 && (
        <table class="tbl setups">
          <tbody>
            {list.map((s) => (
              <tr key={s.id} class="setup">
                <td class="name">{s.name}</td>
                <td class="name">{s.car || s.carPath}</td>
                <td>{s.track}</td>
                <td class="muted">{s.alias}</td>
                <td>
                  <button class="install" onClick={() => install(s)}>
                    {tr("Install", "Instalar", "Installieren", "Instalar")}
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <div class="row">
        <input class="key" aria-label={tr("Setup file to share (car folder/file.sto)", "Archivo de reglaje a compartir (carpeta del coche/archivo.sto)", "Zu teilende Setup-Datei (Fahrzeugordner/Datei.sto)", "Arquivo de setup a compartilhar (pasta do carro/arquivo.sto)")} value={key} placeholder="car folder/file.sto" onInput={(e) => setKey((e.target as HTMLInputElement).value)} />
        <button class="share" onClick={share} disabled={!key}>
          {tr("Share setup", "Compartir reglaje", "Setup teilen", "Compartilhar setup")}
        </button>
      </div>
    </div>
  );
}

export function CommunityView() {
  const [st, setSt] = useState<CommunityStatus | null>(null);
  const [err, setErr] = useState("");
  useEffect(() => {
    communityGet("/api/community").then(setSt, (e) => setErr(errText(e)));
  }, []);
  if (app.REMOTE) return <div class="muted">{tr("Not available in the engineer view", "No disponible en la vista del ingeniero", "In der Ansicht des Renningenieurs nicht verfügbar", "Não disponível na visão do engenheiro")}</div>;
  return (
    <div class="community">
      {err && <div class="notice bad">{err}</div>}
      {st && <Settings st={st} onSaved={setSt} />}
      <Board />
      <Setups />
    </div>
  );
}

// "Connect your sim": the panel behind the connection button. It shows which games the program looks for
// and what it sees of each right now (memory, the Wine/Proton bridge, the latest tick), the Steam launch
// option with the bridge for each supported game found in the Steam libraries, the plain-Wine command,
// and the demo race one click away. Also the demo's note for the views of recorded laps.
import { useEffect, useRef, useState } from "preact/hooks";
import { app, events } from "../app/state";
import { t } from "../app/i18n";
import { Emitter } from "../app/emitter";
import { useEvents } from "../widgets/base";
import { Dialog } from "./dialog";
import { getJSON, postJSON } from "../api";

interface GameSight {
  key: string;
  name: string;
  looked: boolean;
  wip: boolean;
  memory: boolean;
  bridge: boolean;
  current: boolean;
  inCar: boolean;
  tick: number | null;
  tickRate: number;
}

interface SteamFound {
  key: string;
  name: string;
  appId: string;
  library: string;
  launchOption: string;
}

export interface ConnectReport {
  connected: boolean;
  demo: boolean;
  source: string;
  pref: string;
  games: GameSight[];
  bridge: { running: boolean; folder: string; script: string; scriptFound: boolean; exeFound: boolean };
  launchOption: string;
  steam: SteamFound[];
  wine: { prefix: string; found: boolean; command: string }[];
}

const opener = new Emitter<void>();

/** Opens the panel (the connection button does). */
export function openConnect(): void {
  opener.emit();
}

/** Whether the demo race is the source now. */
function demoRuns(): boolean {
  return !!(app.STATUS?.demo || app.STATUS?.source === "demo");
}

/** A command to copy: selectable text and a Copy button. */
function CopyLine(props: { text: string; label: string }) {
  const [done, setDone] = useState(false);
  const box = useRef<HTMLInputElement>(null);
  const copy = async () => {
    let ok = false;
    try {
      await navigator.clipboard.writeText(props.text);
      ok = true;
    } catch {
      // Without the clipboard interface (an insecure page), the selected text is copied the old way.
      box.current?.select();
      ok = document.execCommand?.("copy") ?? false;
    }
    setDone(ok);
  };
  return (
    <div class="row copyline">
      <input ref={box} readOnly value={props.text} aria-label={props.label} onFocus={(e) => (e.currentTarget as HTMLInputElement).select()} />
      <button onClick={copy}>{done ? t("cn.copied") : t("cn.copy")}</button>
    </div>
  );
}

function lookedText(g: GameSight, pref: string): string {
  if (g.looked) return t("cn.yes");
  if (pref !== "auto") return t("cn.otherChosen");
  return t("cn.wipOnly");
}

function Sights(props: { r: ConnectReport }) {
  const { r } = props;
  return (
    <div class="cscroll">
      <table class="csight">
        <thead>
          <tr>
            <th>{t("cn.game")}</th>
            <th>{t("cn.looked")}</th>
            <th>{t("cn.memory")}</th>
            <th>{t("cn.bridge")}</th>
            <th>{t("cn.lastTick")}</th>
          </tr>
        </thead>
        <tbody>
          {r.games.map((g) => (
            <tr key={g.key} class="cgame" data-game={g.key}>
              <td>{g.name}</td>
              <td class="c-looked">{lookedText(g, r.pref)}</td>
              <td class={"c-memory " + (g.memory ? "good" : "muted")}>{g.memory ? t("cn.found") : t("cn.notFound")}</td>
              <td class={"c-bridge " + (g.bridge ? "good" : "muted")}>{g.bridge ? t("cn.seen") : t("cn.notSeen")}</td>
              <td class="c-tick">
                {g.tick != null ? String(g.tick) : "—"}
                {g.inCar ? " · " + t("cn.inCar") : ""}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

function Panel(props: { onClose: () => void }) {
  useEvents(events.status);
  const [r, setR] = useState<ConnectReport | null>(null);
  const [problem, setProblem] = useState("");
  const [busy, setBusy] = useState(false);
  // What the program sees changes as games and the bridge start: asked again every 2 s while open.
  useEffect(() => {
    let live = true;
    let timer = 0;
    const ask = async () => {
      const a = await getJSON<ConnectReport>("/api/connect");
      if (!live) return;
      if (a.ok && a.data) {
        setR(a.data);
        setProblem("");
      } else {
        setProblem(a.error);
      }
      timer = window.setTimeout(ask, 2000);
    };
    ask();
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, []);
  const demo = async (on: boolean) => {
    setBusy(true);
    const a = await postJSON("/api/demo", { on });
    setBusy(false);
    if (!a.ok) setProblem(a.error);
  };
  const running = demoRuns();
  return (
    <Dialog label={t("cn.title")} onClose={props.onClose} class="connect">
      <div id="connect">
        <div class="row">
          <h3>{t("cn.title")}</h3>
          <button class="cclose" aria-label={t("cn.close")} onClick={props.onClose}>
            ✕
          </button>
        </div>
        <p class="muted small">{t("cn.intro")}</p>
        {problem && (
          <div class="warn small" role="status">
            {problem}
          </div>
        )}
        {r && (
          <>
            <h4>{t("cn.seesNow")}</h4>
            <Sights r={r} />
            <p class={"small cbridge " + (r.bridge.running ? "good" : "muted")}>{r.bridge.running ? t("cn.bridgeRunning") : t("cn.bridgeNotRunning")}</p>
            {(!r.bridge.scriptFound || !r.bridge.exeFound) && <p class="warn small cmissing">{t("cn.filesMissing").replace("{dir}", r.bridge.folder)}</p>}
            <h4>{t("cn.steamTitle")}</h4>
            <p class="small">{r.steam.length ? t("cn.steamHow") : t("cn.steamNone")}</p>
            {r.steam.length ? (
              r.steam.map((s) => (
                <div key={s.appId} class="steamopt" data-app={s.appId}>
                  <b>{s.name}</b>{" "}
                  <span class="muted small">
                    {t("cn.library")}: {s.library}
                  </span>
                  <CopyLine text={s.launchOption} label={s.name} />
                </div>
              ))
            ) : (
              <div class="steamopt" data-app="">
                <CopyLine text={r.launchOption} label={t("cn.steamTitle")} />
              </div>
            )}
            <h4>{t("cn.wineTitle")}</h4>
            <p class="small">{t("cn.wineHow")}</p>
            {r.wine.map((w) => (
              <div key={w.prefix} class="wineopt">
                <CopyLine text={w.command} label={t("cn.wineTitle") + " " + w.prefix} />
                {!w.found && <div class="muted small">{t("cn.wineExample")}</div>}
              </div>
            ))}
          </>
        )}
        <h4>{t("cn.demoTitle")}</h4>
        {running ? (
          <>
            <p class="small">{t("cn.demoRuns")}</p>
            <DemoNotKept />
            <button id="stopdemo" disabled={busy} onClick={() => demo(false)}>
              {t("cn.stopDemo")}
            </button>
          </>
        ) : (
          <button id="trydemo" class="primary" disabled={busy} onClick={() => demo(true)}>
            {t("cn.tryDemo")}
          </button>
        )}
      </div>
    </Dialog>
  );
}

/** The panel, mounted once by the page shell and opened by openConnect. */
export function ConnectPanel() {
  const [open, setOpen] = useState(false);
  useEffect(() => opener.on(() => setOpen(true)), []);
  if (!open) return null;
  return <Panel onClose={() => setOpen(false)} />;
}

/** On the views of recorded laps, races and tracks while the demo runs: its laps are not kept (and how to keep them). */
export function DemoNotKept() {
  useEvents(events.status);
  const runs = demoRuns();
  // Started with -cloud-demo the program records the demo like a game: then there is nothing to say.
  const [keeps, setKeeps] = useState<boolean | null>(null);
  useEffect(() => {
    if (!runs || keeps != null) return;
    let live = true;
    getJSON<{ keeps?: boolean }>("/api/demo").then((a) => live && a.ok && setKeeps(!!a.data?.keeps));
    return () => {
      live = false;
    };
  }, [runs]);
  if (!runs || keeps !== false) return null;
  return (
    <p class="notice small demonote" role="note">
      {t("cn.demoNotKept")}
    </p>
  );
}

// The page shell: header with brand, connection button, version badge, tab bar and profile button; the views.
import { useEffect, useRef, useState } from "preact/hooks";
import { app, events } from "./state";
import { hasChosenLang, langCode, t } from "./i18n";
import { ui, wantVars } from "./boot";
import { useEvents } from "../widgets/base";
import { OverlayView, visibleWidgetIds } from "../views/live";
import { LangPicker, useAdmin } from "../views/views";
import { groups, VIEWS } from "../views/registry";
import { Inbox } from "../views/inbox";
import { FEATURES, liveWidgets, varsFor } from "../widgets/registry";

export { groups };

/** The view to show for a requested name: gated or unknown views fall back as the tabs allow. */
export function resolveView(v: string, admin: boolean): string {
  if (v === "strategy" && !FEATURES.strategy) return "live";
  if (v === "rig" || v === "haptics") return "settings";
  const all = groups(admin).flatMap((g) => g.views);
  return all.includes(v) ? v : "live";
}

function viewFromHash(admin: boolean): string {
  const h = decodeURIComponent(location.hash.replace(/^#/, ""));
  if (!h) return "home";
  return resolveView(h, admin);
}

/** Variables that the current view needs ("*" for the data views). */
export function wantedFor(view: string): string[] | "*" {
  if (view === "data" || view === "fulltelemetry") return "*";
  let ids: string[] = [];
  if (app.OV) ids = visibleWidgetIds();
  else if (view === "live") ids = visibleWidgetIds();
  else if (view === "home") ids = ["relative", "coach", "timing", "fuel", "map"];
  else if (view === "strategy") ids = ["pit", "fuel", "relative"];
  else if (view === "coach" || view === "laps") ids = ["coach", "brakes", "map"];
  else if (view === "overlays") ids = liveWidgets().map((w) => w.id);
  else if (view === "field" || view === "engineer") ids = ["standings"];
  const extra = view === "engineer" ? ["Precipitation", "WeatherDeclaredWet", "TrackWetness"] : [];
  return [...varsFor(ids, ui), ...extra];
}

function ConnButton() {
  useEvents(events.status);
  let cls = "probe";
  let text = t("st.probe");
  if (app.MODE === "local") {
    cls = "off";
    text = t("st.local");
  } else if (app.MODE === "bridge") {
    if (app.offline) {
      cls = "off";
      text = t("st.offline");
    } else if (app.STATUS?.connected) {
      cls = "on";
      text = app.STATUS.demo || app.STATUS.source === "demo" ? t("st.demo") : t("st.live");
    } else {
      cls = "wait";
      text = t("st.waiting");
    }
  }
  return (
    <button class={"conn " + cls} id="conn" title={t("l.connection")} aria-live="polite">
      <i />
      {text}
    </button>
  );
}

function TitleBar() {
  const w = window as any;
  if (typeof w.gnWin !== "function") return null;
  return (
    <div class="titlebar" onMouseDown={(e) => e.target === e.currentTarget && w.gnWin("drag")}>
      <span>Vantor - Telemetry & Coach</span>
      <span class="winbtns">
        <button aria-label="minimise" onClick={() => w.gnWin("min")}>
          –
        </button>
        <button aria-label="maximise" onClick={() => w.gnWin("max")}>
          ▢
        </button>
        <button aria-label="close" onClick={() => w.gnWin("close")}>
          ✕
        </button>
      </span>
    </div>
  );
}

export function App() {
  useEvents(events.prefs, events.config);
  const admin = useAdmin();
  const [view, setView] = useState(() => (app.OV ? "live" : viewFromHash(admin)));
  const [pickLang, setPickLang] = useState(!app.OV && !hasChosenLang());
  const history = useRef<string[]>([]);
  const goingBack = useRef(false);
  useEffect(() => {
    const on = () => {
      const v = viewFromHash(admin);
      setView((prev) => {
        if (prev !== v && !goingBack.current) history.current = [...history.current, prev].slice(-30);
        goingBack.current = false;
        return v;
      });
    };
    window.addEventListener("hashchange", on);
    return () => window.removeEventListener("hashchange", on);
  }, [admin]);
  useEffect(() => {
    if (!app.OV) setView(viewFromHash(admin));
  }, [admin]);
  // Keep the stream matched to what is on screen.
  useEffect(() => {
    const sync = () => wantVars(wantedFor(view));
    sync();
    const a = events.prefs.on(sync);
    const b = events.config.on(sync);
    return () => {
      a();
      b();
    };
  }, [view]);
  useEffect(() => {
    if (!app.OV) document.title = "Vantor - Telemetry & Coach";
  }, []);
  // The document's language follows the chosen one (screen readers, hyphenation, spelling).
  useEffect(() => {
    const apply = () => {
      const l = langCode();
      document.documentElement.lang = l === "pt" ? "pt-BR" : l === "both" ? "en" : l;
    };
    apply();
    return events.prefs.on(apply);
  }, []);

  if (app.OV) {
    return (
      <main id="v-live" class="view ovmain">
        <OverlayView />
      </main>
    );
  }

  const gs = groups(admin);
  const go = (v: string) => {
    location.hash = v;
  };
  const group = gs.find((g) => g.views.includes(view));
  const View = VIEWS[view];
  const profileName = String(app.INFO?.profileName ?? "");
  return (
    <>
      <TitleBar />
      <header class="top">
        <span class="brand">
          <b>Vantor</b>
        </span>
        <ConnButton />
        <span class="badge">{String(app.INFO?.version ?? __APP_VERSION__)}</span>
        <nav class="tabs" role="tablist">
          {gs.map((g) => (
            <button
              key={g.id}
              role="tab"
              aria-selected={group?.id === g.id}
              class={group?.id === g.id ? "on" : ""}
              data-tab={g.id}
              onClick={() => go(g.views[0])}
            >
              {t("tab." + g.id)}
            </button>
          ))}
        </nav>
        {profileName ? <span class="profile">{profileName}</span> : null}
      </header>
      {group && group.views.length > 1 && (
        <nav class="subtabs">
          {history.current.length > 0 && (
            <button
              class="back"
              aria-label="back"
              onClick={() => {
                const prev = history.current.pop();
                if (!prev) return;
                goingBack.current = true;
                location.hash = prev;
              }}
            >
              ←
            </button>
          )}
          {group.views.map((v) => (
            <button key={v} class={v === view ? "on" : ""} data-view={v} onClick={() => go(v)}>
              {t("view." + v)}
            </button>
          ))}
        </nav>
      )}
      {app.MODE === "local" && <div class="notice">{t("l.notConnected")}</div>}
      <main id={"v-" + view} class="view">
        {View && <View />}
      </main>
      <Inbox />
      {pickLang && <LangPicker onDone={() => setPickLang(false)} />}
    </>
  );
}

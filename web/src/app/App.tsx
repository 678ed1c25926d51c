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
import { RaceSummary } from "../views/raceSummary";
import { ConnectPanel, openConnect } from "../views/connect";
import { FEATURES, liveWidgets, varsFor } from "../widgets/registry";

export { groups };

/** Narrow screens (phones): one row of tabs, with community and account in a "More" menu. */
const NARROW = "(max-width: 600px)";
const MORE_GROUPS = new Set(["community", "account"]);
/** Views that need a desktop around them: sharing to a phone, and the car profiles' wide table. */
const NOT_ON_PHONES = new Set(["share", "cars"]);

/** The tab groups for this screen: on phones without the views that need a desktop. */
export function screenGroups(admin: boolean, narrow: boolean) {
  const gs = groups(admin);
  if (!narrow) return gs;
  return gs.map((g) => ({ ...g, views: g.views.filter((v) => !NOT_ON_PHONES.has(v)) })).filter((g) => g.views.length > 0);
}

/** The view to show for a requested name: gated or unknown views fall back as the tabs allow. */
export function resolveView(v: string, admin: boolean, narrow = false): string {
  if (v === "strategy" && !FEATURES.strategy) return "live";
  if (v === "goals" && !FEATURES.goals) return "calendar";
  if (v === "rig" || v === "haptics" || (narrow && v === "cars")) return "settings";
  const all = screenGroups(admin, narrow).flatMap((g) => g.views);
  return all.includes(v) ? v : "live";
}

function viewFromHash(admin: boolean, narrow: boolean): string {
  // "#settings/connections": the view, then the view's own sub-page.
  const h = decodeURIComponent(location.hash.replace(/^#/, "")).split("/")[0];
  if (!h) return "home";
  return resolveView(h, admin, narrow);
}

function useNarrow(): boolean {
  const q = typeof matchMedia === "function" ? matchMedia(NARROW) : null;
  const [narrow, setNarrow] = useState(!!q?.matches);
  useEffect(() => {
    if (!q) return;
    const on = () => setNarrow(q.matches);
    q.addEventListener("change", on);
    return () => q.removeEventListener("change", on);
  }, []);
  return narrow;
}

/** Arrow keys, Home and End move between the tabs of a tab bar (focus and choice together). */
function tabKeys(e: KeyboardEvent) {
  const bar = e.currentTarget as HTMLElement;
  const tabs = [...bar.querySelectorAll<HTMLElement>("[role=tab]")];
  const at = tabs.indexOf(document.activeElement as HTMLElement);
  if (at < 0) return;
  const to =
    e.key === "ArrowRight" ? (at + 1) % tabs.length : e.key === "ArrowLeft" ? (at - 1 + tabs.length) % tabs.length : e.key === "Home" ? 0 : e.key === "End" ? tabs.length - 1 : -1;
  if (to < 0) return;
  e.preventDefault();
  tabs[to].focus();
  tabs[to].click();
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
    <button class={"conn " + cls} id="conn" title={t("l.connection")} aria-live="polite" aria-haspopup="dialog" onClick={openConnect}>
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
  const narrow = useNarrow();
  const [view, setView] = useState(() => (app.OV ? "live" : viewFromHash(admin, narrow)));
  const [moreOpen, setMoreOpen] = useState(false);
  const [pickLang, setPickLang] = useState(!app.OV && !hasChosenLang());
  const history = useRef<string[]>([]);
  const goingBack = useRef(false);
  useEffect(() => {
    const on = () => {
      setMoreOpen(false);
      const v = viewFromHash(admin, narrow);
      setView((prev) => {
        if (prev !== v && !goingBack.current) history.current = [...history.current, prev].slice(-30);
        goingBack.current = false;
        return v;
      });
    };
    window.addEventListener("hashchange", on);
    return () => window.removeEventListener("hashchange", on);
  }, [admin, narrow]);
  useEffect(() => {
    if (!app.OV) setView(viewFromHash(admin, narrow));
  }, [admin, narrow]);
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
  // The "More" menu closes with Escape or a press anywhere outside it.
  useEffect(() => {
    if (!moreOpen) return;
    const away = (e: PointerEvent) => {
      const el = e.target as Element | null;
      if (!el?.closest(".moremenu, [data-tab=more]")) setMoreOpen(false);
    };
    const key = (e: KeyboardEvent) => e.key === "Escape" && setMoreOpen(false);
    document.addEventListener("pointerdown", away);
    document.addEventListener("keydown", key);
    return () => {
      document.removeEventListener("pointerdown", away);
      document.removeEventListener("keydown", key);
    };
  }, [moreOpen]);
  // On a phone the sub-views are a strip that scrolls sideways: keep the chosen one in sight.
  useEffect(() => {
    document.querySelector(".subtabs button.on")?.scrollIntoView({ block: "nearest", inline: "nearest" });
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

  const gs = screenGroups(admin, narrow);
  const go = (v: string) => {
    location.hash = v;
  };
  const group = gs.find((g) => g.views.includes(view));
  const tabbed = narrow ? gs.filter((g) => !MORE_GROUPS.has(g.id)) : gs;
  const more = narrow ? gs.filter((g) => MORE_GROUPS.has(g.id)) : [];
  const inMore = !!group && more.includes(group);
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
        <nav class="tabs" role="tablist" onKeyDown={tabKeys as any}>
          {tabbed.map((g) => (
            <button
              key={g.id}
              role="tab"
              aria-selected={group?.id === g.id}
              tabIndex={group?.id === g.id || (!group && g === tabbed[0]) ? 0 : -1}
              class={group?.id === g.id ? "on" : ""}
              data-tab={g.id}
              onClick={() => go(g.views[0])}
            >
              {t("tab." + g.id)}
            </button>
          ))}
          {more.length > 0 && (
            <button
              role="tab"
              aria-selected={inMore}
              aria-haspopup="menu"
              aria-expanded={moreOpen}
              tabIndex={inMore ? 0 : -1}
              class={"more " + (inMore ? "on" : "")}
              data-tab="more"
              onClick={() => setMoreOpen((o) => !o)}
            >
              {t("tab.more")} ▾
            </button>
          )}
        </nav>
        {profileName ? <span class="profile">{profileName}</span> : null}
        <Inbox />
        {moreOpen && (
          <div class="moremenu" role="menu">
            {more.map((g) => (
              <button key={g.id} role="menuitem" data-tab={g.id} class={group?.id === g.id ? "on" : ""} onClick={() => go(g.views[0])}>
                {t("tab." + g.id)}
              </button>
            ))}
          </div>
        )}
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
      <RaceSummary onRaces={view === "races"} />
      <ConnectPanel />
      {pickLang && <LangPicker onDone={() => setPickLang(false)} />}
    </>
  );
}

// The views that live data fills: standings, engineer, tyres, data, overlays and settings.
import { useEffect, useState } from "preact/hooks";
import { getJSON, postJSON } from "../api";
import { app, events } from "../app/state";
import { getLang, LANGS, setLang, t, tr, type Lang } from "../app/i18n";
import { fix, fuelOf, fuelUnit, getUnits, setUnits, tempOf, tempUnit, type Units } from "../app/units";
import { setConfig } from "../app/boot";
import { load, save } from "../app/storage";
import { applyTheme, getTheme, type Theme } from "../app/theme";
import { currentSession, toNum } from "../app/session";
import { WETNESS } from "../race/items";
import { StandingsTable, Items } from "../widgets/tables";
import { CORNERS, fmtValue, FuelSourceNote, Tyre, fuelFigures } from "../widgets/basic";
import { num, useEvents, useFrame } from "../widgets/base";
import { WidgetBox } from "./live";
import { Dialog } from "./dialog";
import { liveWidgets } from "../widgets/registry";
import { beepsHere } from "../widgets/coach";
import { UpdateSettings } from "./updates";
import { Garage61Settings } from "./garage61";
import { ServiceSettings } from "./services";
import { LapStoreCard } from "./lapstore";
import { DiscordSettings } from "./discord";
import { ProfilesCard } from "./profiles";
import { AppsCard } from "./apps";
import { RadioCard } from "./radio";
import { Engineer, Phones } from "./share";
import { openConnect } from "./connect";
import { CostPanel } from "../widgets/cost";
import "./settings.css";

export function FieldView() {
  useFrame();
  useEvents(events.session);
  return (
    <div class="card wide">
      <Items keys={["session", "lapsleft", "timeleft", "sof", "cars"]} cls="head" />
      {app.race.field.length ? <StandingsTable all={true} /> : <div class="muted">{t("l.noData")}</div>}
    </div>
  );
}

export function EngineerView() {
  useFrame();
  useEvents(events.session);
  const T = app.T;
  const S = app.S;
  const wk = S?.WeekendInfo ?? {};
  const { fuel, use, src, left } = fuelFigures();
  const classes = new Map<number, { name: string; color: string; n: number }>();
  for (const d of app.race.field) {
    const c = classes.get(d.classId) ?? { name: d.classShort || String(d.classId), color: d.classColor, n: 0 };
    c.n++;
    classes.set(d.classId, c);
  }
  const wet = num(T.TrackWetness);
  const tv = (v: unknown) => (num(v) != null ? fix(tempOf(num(v)!), 1) + tempUnit() : "—");
  return (
    <div class="cards">
      <div class="card">
        <h3>{t("view.engineer")}</h3>
        <Items keys={["session", "lap", "pos", "lapsleft", "timeleft", "inc"]} cls="head" />
        <div class="grid2">
          <div class="stat">
            <span class="sl">{t("l.fuel")}</span>
            <span class="sv">
              {fix(fuel != null ? fuelOf(fuel) : null, 1)} {fuelUnit()}
            </span>
          </div>
          <div class="stat">
            <span class="sl">{t("l.perLap")}</span>
            <span class="sv">
              {fix(use != null ? fuelOf(use) : null, 2)} {fuelUnit()}
            </span>
          </div>
          <div class="stat">
            <span class="sl">{t("l.lapsOfFuel")}</span>
            <span class="sv">{fuel != null && use ? fix(fuel / use, 1) : "—"}</span>
          </div>
          <div class="stat">
            <span class="sl">{t("l.lapsLeft")}</span>
            <span class="sv">{left ? (left.est ? "~" : "") + left.laps : "—"}</span>
          </div>
        </div>
        <FuelSourceNote src={src} />
      </div>
      <div class="card">
        <h3>{t("l.weather")}</h3>
        <div class="grid2">
          <div class="stat">
            <span class="sl">{t("l.air")}</span>
            <span class="sv">{tv(T.AirTemp)}</span>
          </div>
          <div class="stat">
            <span class="sl">{t("l.track.temp")}</span>
            <span class="sv">{tv(T.TrackTempCrew)}</span>
          </div>
          <div class="stat">
            <span class="sl">{t("l.wet")}</span>
            <span class="sv">{wet != null && wet >= 1 && wet <= 7 ? t(WETNESS[wet]) : "—"}</span>
          </div>
          <div class="stat">
            <span class="sl">{t("l.rain")}</span>
            <span class="sv">{num(T.Precipitation) != null ? Math.round(num(T.Precipitation)! * 100) + "%" : "—"}</span>
          </div>
        </div>
        <div class="muted small">
          {String(wk.TrackSkies ?? "")} {T.WeatherDeclaredWet === true ? "· " + t("l.declaredWet") : ""}
        </div>
      </div>
      <div class="card">
        <h3>{t("l.classes")}</h3>
        <table class="tbl small">
          <tbody>
            {[...classes.entries()].map(([id, c]) => (
              <tr key={id}>
                <td>
                  <span class="classdot" style={c.color ? { background: c.color } : undefined} /> {c.name}
                </td>
                <td class="num">
                  {c.n} {t("l.cars").toLowerCase()}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
      <div class="card wide">
        <StandingsTable all={true} />
      </div>
    </div>
  );
}

export const TYRE_EXTRA = ["LFpressure", "RFpressure", "LRpressure", "RRpressure"];

export function TyresView() {
  useFrame();
  return (
    <div class="card">
      <div class="tyres big4">
        {CORNERS.map((c) => (
          <Tyre key={c} c={c} big />
        ))}
      </div>
    </div>
  );
}

export function DataView(props: { full: boolean }) {
  useFrame();
  useEvents(events.schema, events.session);
  const [filter, setFilter] = useState("");
  const [snap, setSnap] = useState<string>("");
  const schema = app.SCHEMA ?? [];
  const f = filter.toLowerCase();
  const rows = schema.filter((h) => !f || h.name.toLowerCase().includes(f) || (h.desc ?? "").toLowerCase().includes(f));
  const shown = props.full ? rows : rows.slice(0, 150);
  return (
    <div class="card wide">
      <div class="row">
        <input
          placeholder={t("l.filter")}
          aria-label={t("l.filter")}
          value={filter}
          onInput={(e) => setFilter((e.target as HTMLInputElement).value)}
        />
        <button
          onClick={async () => {
            const r = await getJSON("/api/snapshot");
            setSnap(r.data != null ? JSON.stringify(r.data, null, 1).slice(0, 200000) : "—");
          }}
        >
          {t("l.snapshot")}
        </button>
        <span class="muted">
          {rows.length} / {schema.length}
        </span>
      </div>
      <table class="tbl small data">
        <thead>
          <tr>
            <th>{t("l.name")}</th>
            <th>{t("l.value")}</th>
            <th>{t("l.unit")}</th>
            <th>{t("l.type")}</th>
            <th>{t("l.desc")}</th>
          </tr>
        </thead>
        <tbody>
          {shown.map((h) => (
            <tr key={h.name}>
              <th>{h.name}</th>
              <td class="num">{fmtValue(app.T[h.name])}</td>
              <td>{h.unit}</td>
              <td>
                {h.type}
                {h.count && h.count > 1 ? "[" + h.count + "]" : ""}
              </td>
              <td class="muted">{h.desc}</td>
            </tr>
          ))}
        </tbody>
      </table>
      {snap && <pre class="pre">{snap}</pre>}
      <h3>{t("l.session")}</h3>
      <pre class="pre">{app.sessionText}</pre>
    </div>
  );
}

/** The sub-pages of Settings, in their order; "#settings/<page>" opens one. */
export const SETTINGS_PAGES = ["general", "connections", "phone", "about"] as const;
export type SettingsPage = (typeof SETTINGS_PAGES)[number];

function pageTitle(p: SettingsPage): string {
  switch (p) {
    case "general":
      return tr("General", "General", "Allgemein", "Geral");
    case "connections":
      return tr("Connections", "Conexiones", "Verbindungen", "Conexões");
    case "phone":
      return tr("Phone and sharing", "Móvil y compartir", "Handy und Teilen", "Celular e compartilhamento");
    case "about":
      return tr("About", "Acerca de", "Über", "Sobre");
  }
}

/** The sub-page named after the view in the address ("#settings/about"); General when none or unknown. */
export function settingsPageOf(hash: string): SettingsPage {
  const sub = decodeURIComponent(hash.replace(/^#/, "")).split("/")[1] ?? "";
  return (SETTINGS_PAGES as readonly string[]).includes(sub) ? (sub as SettingsPage) : "general";
}

function useSettingsPage(): SettingsPage {
  const [page, setPage] = useState(() => settingsPageOf(location.hash));
  useEffect(() => {
    const on = () => setPage(settingsPageOf(location.hash));
    window.addEventListener("hashchange", on);
    return () => window.removeEventListener("hashchange", on);
  }, []);
  return page;
}

export function SettingsView() {
  useEvents(events.prefs, events.status);
  const [, force] = useState(0);
  const page = useSettingsPage();
  const refresh = () => {
    events.prefs.emit();
    force((n) => n + 1);
  };
  const info = app.INFO;
  const here = app.MODE === "bridge" && !app.REMOTE;
  return (
    <>
      {/* The same strip as the sub-views of a tab group (sideways scrolling on phones). */}
      <nav class="subtabs settings-pages" aria-label={t("view.settings")}>
        {SETTINGS_PAGES.map((p) => (
          <button
            key={p}
            data-page={p}
            class={p === page ? "on" : ""}
            aria-current={p === page ? "page" : undefined}
            onClick={() => {
              location.hash = "settings/" + p;
            }}
          >
            {pageTitle(p)}
          </button>
        ))}
      </nav>
      <div class="cards" data-settings-page={page}>
        {page === "general" && (
          <>
            <div class="card">
              <h3>{t("l.language")}</h3>
              <select
                value={getLang()}
                aria-label={t("l.language")}
                onChange={(e) => {
                  chooseLang((e.target as HTMLSelectElement).value as Lang);
                  refresh();
                }}
              >
                {LANGS.map(([k, n]) => (
                  <option key={k} value={k}>
                    {n}
                  </option>
                ))}
              </select>
              <h3>{t("l.units")}</h3>
              <select
                value={getUnits()}
                aria-label={t("l.units")}
                onChange={(e) => {
                  setUnits((e.target as HTMLSelectElement).value as Units);
                  refresh();
                }}
              >
                <option value="metric">{t("l.metric")}</option>
                <option value="imperial">{t("l.imperial")}</option>
              </select>
              <h3>{t("l.theme")}</h3>
              <select
                value={getTheme()}
                aria-label={t("l.theme")}
                onChange={(e) => {
                  applyTheme((e.target as HTMLSelectElement).value as Theme, true);
                  refresh();
                }}
              >
                <option value="dark">{t("l.dark")}</option>
                <option value="light">{t("l.light")}</option>
                <option value="system">{t("l.system")}</option>
              </select>
              <label class="row">
                <input
                  type="checkbox"
                  checked={beepsHere()}
                  onChange={(e) => {
                    save("beepHere", (e.target as HTMLInputElement).checked);
                    refresh();
                  }}
                />{" "}
                {t("l.beepHere")}
              </label>
            </div>
            <ProfilesCard />
            <AppsCard />
          </>
        )}
        {page === "connections" && (
          <>
            <div class="card">
              <h3>{t("l.connection")}</h3>
              {app.REMOTE && <p class="muted">{t("l.remoteNote")}</p>}
              {app.MODE === "local" && <p class="muted">{t("l.localNote")}</p>}
              {here && (
                <p class="muted">
                  {tr("This page comes from the program on this PC.", "Esta página viene del programa en este PC.", "Diese Seite kommt vom Programm auf diesem PC.", "Esta página vem do programa neste PC.")}
                </p>
              )}
              {app.MODE === "bridge" && (
                <button type="button" class="connect-open" onClick={openConnect}>
                  {t("cn.title")}
                </button>
              )}
            </div>
            {here && <ServiceSettings />}
            {here && <Garage61Settings />}
            {here && <DiscordSettings />}
            {here && <LapStoreCard />}
            <RadioCard />
          </>
        )}
        {page === "phone" && (
          <>
            {/* Pairing and sharing are the business of the PC that runs the program. */}
            {here ? (
              <>
                <Phones />
                <Engineer />
              </>
            ) : (
              <div class="card">
                <h3>{pageTitle("phone")}</h3>
                <p class="muted">
                  {tr(
                    "Phones are paired and links shared on the PC that runs Vantor.",
                    "Los móviles se emparejan y los enlaces se comparten en el PC que ejecuta Vantor.",
                    "Handys werden auf dem PC gekoppelt, auf dem Vantor läuft, und Links dort geteilt.",
                    "Celulares são pareados e links compartilhados no PC que executa o Vantor.",
                  )}
                </p>
              </div>
            )}
          </>
        )}
        {page === "about" && (
          <>
            <div class="card">
              <h3>{pageTitle("about")}</h3>
              <div class="muted small">
                {t("l.version")} {info?.version ?? __APP_VERSION__} {info?.stage ?? ""} · {app.MODE}
                {info?.host ? " · " + String(info.host) : ""}
              </div>
              <CostPanel />
            </div>
            {here && <UpdateSettings />}
          </>
        )}
      </div>
    </>
  );
}

/** Takes a language for the page and, on this PC's own page, tells the program (its tray menu and notices). */
export function chooseLang(l: Lang): void {
  setLang(l);
  const h = location.hostname;
  if (app.MODE === "bridge" && !app.REMOTE && (h === "localhost" || h === "127.0.0.1"))
    void postJSON("/api/lang?l=" + encodeURIComponent(l));
}

export function LangPicker(props: { onDone: () => void }) {
  return (
    // Escape keeps the language already shown, as choosing it would.
    <Dialog
      label={t("l.pickLang")}
      onClose={() => {
        chooseLang(getLang());
        events.prefs.emit();
        props.onDone();
      }}
    >
      <h3>{t("l.pickLang")}</h3>
      {LANGS.map(([k, n]) => (
        <button
          key={k}
          onClick={() => {
            chooseLang(k);
            events.prefs.emit();
            props.onDone();
          }}
        >
          {n}
        </button>
      ))}
    </Dialog>
  );
}

export function useAdmin(): boolean {
  const [admin, setAdmin] = useState(load<boolean>("admin", false));
  useEffect(() => {
    if (app.MODE !== "bridge" || app.REMOTE) return;
    getJSON("/api/sync").then((r) => {
      if (r.status === 0) return; // no answer: keep what was known
      const a = !!(r.ok && r.data && r.data.admin === true);
      save("admin", a);
      setAdmin(a);
    });
  }, []);
  return admin;
}

export { toNum };

// The cars view: every car driven on this PC, and per car the overlays that open by themselves in it.
import { useEffect, useState } from "preact/hooks";
import { getJSON, postJSON } from "../api";
import { app, events } from "../app/state";
import { t } from "../app/i18n";
import { useEvents } from "../widgets/base";

export interface CarProfile {
  name: string;
  overlays?: string[];
  useOverlays: boolean;
  saved: string;
}

export interface CarRow {
  key: string;
  name: string;
  profile: CarProfile | null;
}

export interface CarsAnswer {
  current: string;
  cars: CarRow[];
  general: CarProfile | null;
}

function parseProfile(v: unknown): CarProfile | null {
  if (!v || typeof v !== "object") return null;
  const o = v as Record<string, unknown>;
  return {
    name: typeof o.name === "string" ? o.name : "",
    overlays: Array.isArray(o.overlays) ? o.overlays.filter((w): w is string => typeof w === "string") : [],
    useOverlays: o.useOverlays === true,
    saved: typeof o.saved === "string" ? o.saved : "",
  };
}

/** Reads /api/cars; anything odd is left out. */
export function parseCars(j: unknown): CarsAnswer {
  const o = (j && typeof j === "object" ? j : {}) as Record<string, unknown>;
  const cars: CarRow[] = [];
  if (Array.isArray(o.cars))
    for (const r of o.cars) {
      if (!r || typeof r !== "object" || typeof (r as any).key !== "string") continue;
      cars.push({ key: (r as any).key, name: String((r as any).name ?? (r as any).key), profile: parseProfile((r as any).profile) });
    }
  return { current: typeof o.current === "string" ? o.current : "", cars, general: parseProfile(o.general) };
}

/** Whether the page runs on this PC (the cars view is not offered to phones and tablets). */
export function onThisPC(host: string = typeof location !== "undefined" ? location.hostname : ""): boolean {
  return host === "localhost" || host === "[::1]" || host === "::1" || /^127\.\d+\.\d+\.\d+$/.test(host);
}

async function postCars(body: Record<string, unknown>): Promise<{ answer?: CarsAnswer; error?: string }> {
  const r = await postJSON("/api/cars", body);
  return r.ok ? { answer: parseCars(r.data) } : { error: r.error };
}

function ProfileCell(props: { p: CarProfile | null }) {
  const p = props.p;
  if (!p) return <span class="muted">{t("car.noProfile")}</span>;
  const ov = p.useOverlays ? (p.overlays?.length ? p.overlays.map((w) => t("w." + w)).join(", ") : "—") : t("car.keepOv");
  return (
    <span>
      {ov} <span class="muted small">· {t("car.saved")} {p.saved.slice(0, 10)}</span>
    </span>
  );
}

export function CarsView() {
  useEvents(events.config);
  const [data, setData] = useState<CarsAnswer | null>(null);
  const [err, setErr] = useState("");
  const [picked, setPicked] = useState<string[]>([]);
  const load = () =>
    getJSON("/api/cars").then((r) => r.ok && r.data && setData(parseCars(r.data)));
  useEffect(() => {
    load();
    const h = setInterval(load, 5000);
    return () => clearInterval(h);
  }, []);
  const run = async (body: Record<string, unknown>) => {
    const r = await postCars(body);
    setErr(r.error ?? "");
    if (r.answer) setData(r.answer);
  };
  if (!onThisPC() || app.REMOTE) return <div class="card muted">{t("car.pcOnly")}</div>;
  if (!data) return <div class="card muted">…</div>;
  const auto = Array.isArray(app.CFG.autoWidgets) ? app.CFG.autoWidgets : [];
  const autoText = auto.length ? auto.map((w) => t("w." + w)).join(", ") : "—";
  const buttons = (key: string, p: CarProfile | null) => (
    <span class="row">
      <button class="car-save-ov" onClick={() => run({ action: "save", key, overlays: true })}>
        {t("car.saveOv")}
      </button>
      <button class="car-save" onClick={() => run({ action: "save", key, overlays: false })}>
        {t("car.saveNoOv")}
      </button>
      {p && (
        <button class="car-apply" onClick={() => run({ action: "apply", key })}>
          {t("car.apply")}
        </button>
      )}
      {p && (
        <button class="car-delete" onClick={() => run({ action: "delete", key })}>
          {t("car.delete")}
        </button>
      )}
    </span>
  );
  return (
    <div class="cards">
      <div class="card wide" id="cars">
        <h3>{t("car.title")}</h3>
        <p class="muted small">
          {t("car.help")} {t("car.autoNow")}: <b id="car-auto-now">{autoText}</b>
        </p>
        {data.cars.length === 0 && <p class="muted">{t("car.none")}</p>}
        <table class="tbl small">
          <tbody>
            {data.cars.map((r) => (
              <tr key={r.key} data-car={r.key} class={r.key === data.current ? "on" : ""}>
                <td>
                  <input
                    type="checkbox"
                    aria-label={r.name}
                    checked={picked.includes(r.key)}
                    onChange={(e) =>
                      setPicked((e.target as HTMLInputElement).checked ? [...picked, r.key] : picked.filter((k) => k !== r.key))
                    }
                  />
                </td>
                <td>
                  <b>{r.name}</b> {r.key === data.current && <span class="badge">{t("car.current")}</span>}
                  <div class="muted small">{r.key}</div>
                </td>
                <td>
                  <ProfileCell p={r.profile} />
                </td>
                <td>{buttons(r.key, r.profile)}</td>
              </tr>
            ))}
          </tbody>
        </table>
        {picked.length > 0 && (
          <button
            id="car-forget"
            onClick={() => {
              const [key, ...keys] = picked;
              setPicked([]);
              run({ action: "forgetMany", key, keys });
            }}
          >
            {t("car.forget")} ({picked.length})
          </button>
        )}
      </div>
      <div class="card" id="car-general">
        <h3>{t("car.general")}</h3>
        <p>
          <ProfileCell p={data.general} />
        </p>
        {buttons("*", data.general)}
      </div>
      {err && (
        <div class="notice" id="car-error">
          {err}
        </div>
      )}
    </div>
  );
}

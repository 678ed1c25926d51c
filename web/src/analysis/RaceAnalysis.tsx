// The analysis of one stored race: its findings in plain words, the figures behind them, the lap times,
// where the incidents happened and the braking points against another driver. Every text from the
// report (driver names above all) is rendered as text, never as markup.
import { useEffect, useMemo, useState } from "preact/hooks";
import { t, tr } from "../app/i18n";
import { getJSON } from "../api";
import { lapTime, speedOf, speedUnit, tempUnit } from "../app/units";
import { brakeRemarks, figures, incidentCorner, incKind, INC_NAMES, insights, lapAxis, type Corner } from "./race";
import { readReport, type RaceReport } from "./report";

/** When the race was, in the browser's own form (ISO where the browser has no usable locale). */
function whenText(ms: number): string {
  const d = new Date(ms);
  try {
    return d.toLocaleString();
  } catch {
    return d.toISOString().slice(0, 16).replace("T", " ");
  }
}

const speedText = (ms: number) => Math.round(speedOf(ms)) + " " + speedUnit();
const tempChange = (c: number) => {
  const v = tempUnit() === "°F" ? c * 1.8 : c;
  return (v > 0 ? "+" : "−") + Math.abs(Math.round(v)) + tempUnit();
};

/** The corners the driver noted per track (the track notes), read once per page. */
let noted: Promise<Map<number, Corner[]>> | null = null;
function notedCorners(): Promise<Map<number, Corner[]>> {
  noted ??= getJSON("/api/notes").then((r) => {
    const j = r.ok ? r.data : null;
    const out = new Map<number, Corner[]>();
    const notes = j && typeof j === "object" ? (j as { notes?: unknown }).notes : null;
    if (!notes || typeof notes !== "object") return out;
    for (const v of Object.values(notes as Record<string, unknown>)) {
      const n = v as { trackId?: unknown; corners?: unknown };
      if (typeof n?.trackId !== "number" || !Array.isArray(n.corners)) continue;
      const cs: Corner[] = [];
      for (const c of n.corners as { n?: unknown; dist?: unknown }[]) {
        if (typeof c?.n === "number" && typeof c.dist === "number" && Number.isFinite(c.dist) && c.dist > 0) cs.push({ n: c.n, d: c.dist });
      }
      if (cs.length) out.set(n.trackId, cs);
    }
    return out;
  });
  return noted;
}

/** The analysis as a panel of a race report: with the corners noted for the report's track. */
export default function RacePanel(props: { report: unknown }) {
  const [corners, setCorners] = useState<Corner[] | undefined>(undefined);
  const trackId = (props.report as { trackId?: unknown } | null)?.trackId;
  useEffect(() => {
    let live = true;
    notedCorners().then((m) => live && setCorners(typeof trackId === "number" ? m.get(trackId) : undefined));
    return () => {
      live = false;
    };
  }, [trackId]);
  return <RaceAnalysis report={props.report} corners={corners} />;
}

export function RaceAnalysis(props: { report: unknown; corners?: Corner[] }) {
  const r = useMemo(() => readReport(props.report), [props.report]);
  if (!r) return <div class="card warn" role="status">{t("l.reportUnreadable")}</div>;
  return <Analysis r={r} corners={props.corners} />;
}

function Analysis(props: { r: RaceReport; corners?: Corner[] }) {
  const { r, corners } = props;
  const F = useMemo(() => figures(r), [r]);
  const list = useMemo(() => insights(r, { corners, tempChange }), [r, corners]);
  const me = r.brakes.find((b) => b.me);
  const others = r.brakes.filter((b) => !b.me && b.d.length);
  const [other, setOther] = useState(0);
  const cmp = me && others[other] ? brakeRemarks(me, others[other], speedText, corners) : [];
  return (
    <div class="analysis" data-analysis={r.id}>
      <div class="card">
        <h3>
          {r.track} · {r.car}
        </h3>
        <div class="row wrap">
          <span class="big">{r.dnf ? "DNF" : "P" + (r.finish || "—")}</span>
          <span>
            {t("l.started")} P{r.start || "—"} · {r.field} {t("l.cars").toLowerCase()}
          </span>
          {r.sof > 0 && <span>SoF {r.sof}</span>}
          {r.ir > 0 && <span class={r.irChange >= 0 ? "good" : "bad"}>iR {(r.irChange > 0 ? "+" : r.irChange < 0 ? "−" : "") + Math.abs(r.irChange)}</span>}
          <span>{r.inc}x</span>
          {r.when > 0 && <span class="muted">{whenText(r.when)}</span>}
        </div>
        <ul class="insights">
          {list.map((i) => (
            <li key={i.key} class={i.tone} data-insight={i.key}>
              {tr(i.en, i.es, i.de, i.pt)}
            </li>
          ))}
          {list.length === 0 && <li class="muted">{t("l.noFindings")}</li>}
        </ul>
      </div>
      <div class="cards">
        <div class="card">
          <h3>{t("l.figures")}</h3>
          <table class="tbl small">
            <tbody>
              <Row k={t("l.best")} v={lapTime(F.best)} />
              <Row k={t("l.ideal")} v={lapTime(F.ideal)} />
              {F.sectorBest && <Row k={t("l.sectorBests")} v={F.sectorBest.map((s) => s.toFixed(3)).join(" · ")} />}
              {r.avg > 0 && <Row k={t("l.average")} v={lapTime(r.avg)} />}
              {r.consistency > 0 && <Row k={t("l.consistency")} v={"± " + r.consistency.toFixed(2) + " s"} />}
              {F.full != null && <Row k={t("l.fullThrottle")} v={Math.round(F.full * 100) + "%"} />}
              {F.brk != null && <Row k={t("l.braking")} v={Math.round(F.brk * 100) + "%"} />}
              {F.coast != null && <Row k={t("l.coasting")} v={Math.round(F.coast * 100) + "%"} />}
              {F.vmax != null && <Row k={t("l.topSpeed")} v={speedText(F.vmax)} />}
              {F.pitTime > 0 && <Row k={t("l.pitTime")} v={F.pitTime.toFixed(1) + " s"} />}
              <Row k={t("l.placesOnTrack")} v={`+${F.gained} / −${F.lost}`} />
              <Row k={t("l.cleanLaps")} v={`${F.clean.length} / ${F.used.length}`} />
            </tbody>
          </table>
        </div>
        <div class="card">
          <h3>{t("l.lapTimes")}</h3>
          <LapBars r={r} />
        </div>
        {r.incidents.length > 0 && (
          <div class="card">
            <h3>{t("l.incidents")}</h3>
            <table class="tbl small">
              <tbody>
                {r.incidents.map((e, k) => {
                  const c = incidentCorner(e.d, r, corners);
                  const kind = INC_NAMES[incKind(e.kind, e.pts)];
                  return (
                    <tr key={k}>
                      <td>
                        {t("l.lap")} {e.lap}
                      </td>
                      <td class="num">{Math.round(e.d)} m</td>
                      <td>{c ? (c.known ? "T" + c.n : t("l.corner") + " " + c.n) : ""}</td>
                      <td>{tr(kind[0], kind[1], kind[2], kind[3])}</td>
                      <td class="num">{e.pts}x</td>
                    </tr>
                  );
                })}
              </tbody>
            </table>
          </div>
        )}
        {me && others.length > 0 && (
          <div class="card">
            <h3>{t("l.brakingVs")}</h3>
            <select aria-label={t("l.brakingVs")} value={other} onChange={(e) => setOther(Number((e.target as HTMLSelectElement).value))}>
              {others.map((o, k) => (
                <option key={k} value={k}>
                  {(o.pos ? "P" + o.pos + " " : "") + (o.name || "?")}
                </option>
              ))}
            </select>
            {cmp.length === 0 ? (
              <p class="muted">{t("l.brakingSame")}</p>
            ) : (
              <ul class="remarks">
                {cmp.map((c) => (
                  <li key={c.corner}>
                    <b>
                      {t("l.corner")} {c.corner}
                    </b>{" "}
                    ({Math.round(c.d)} m): {tr(c.en, c.es, c.de, c.pt)}
                  </li>
                ))}
              </ul>
            )}
          </div>
        )}
      </div>
    </div>
  );
}

function Row(props: { k: string; v: string }) {
  return (
    <tr>
      <th>{props.k}</th>
      <td class="num">{props.v}</td>
    </tr>
  );
}

/** Lap times as bars (an SVG that scales to any width): clean laps plain, others marked. */
function LapBars(props: { r: RaceReport }) {
  const laps = props.r.laps.filter((l) => l.t > 0);
  if (!laps.length) return <p class="muted">{t("l.noData")}</p>;
  const times = laps.map((l) => l.t);
  const lo = Math.min(...times);
  const { floor, top, ticks } = lapAxis(times);
  const W = 300;
  const H = 120;
  const bw = W / laps.length;
  const y = (v: number) => H - (Math.min(Math.max(v, floor), top) - floor) / (top - floor) * H;
  const pct = (v: number) => ((Math.min(Math.max(v, floor), top) - floor) / (top - floor)) * 100;
  const every = Math.max(1, Math.ceil(laps.length / 10));
  return (
    <div class="lapchart">
      <div class="lapaxis" aria-hidden="true">
        {ticks.map((v) => (
          <span key={v} style={{ bottom: pct(v) + "%" }}>
            {lapTime(v)}
          </span>
        ))}
      </div>
      <div class="lapplot">
        <svg class="lapbars" viewBox={`0 0 ${W} ${H}`} preserveAspectRatio="none" role="img" aria-label={t("l.lapTimes")}>
          {ticks.map((v) => (
            <line key={"g" + v} x1={0} x2={W} y1={y(v)} y2={y(v)} class="grid" vector-effect="non-scaling-stroke" />
          ))}
          {laps.map((l, k) => {
            const cls = l.cut || l.i > 0 ? "bad" : l.pit ? "muted" : l.t === lo ? "good" : "";
            const yt = y(l.t);
            return (
              <g key={k}>
                <rect x={k * bw + 0.5} y={yt} width={Math.max(1, bw - 1)} height={H - yt} class={"bar-" + (cls || "plain")}>
                  <title>{`${t("l.lap")} ${l.n}: ${lapTime(l.t)}`}</title>
                </rect>
                {l.t > top && <rect x={k * bw + 0.5} y={0} width={Math.max(1, bw - 1)} height={3} class="bar-over" />}
              </g>
            );
          })}
        </svg>
        <div class="lapxaxis muted small" aria-hidden="true">
          {laps.map((l, k) => (
            <span key={k} style={{ left: ((k + 0.5) / laps.length) * 100 + "%" }}>
              {k % every === 0 || k === laps.length - 1 ? l.n : ""}
            </span>
          ))}
        </div>
      </div>
    </div>
  );
}

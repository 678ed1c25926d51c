// The lap analyzer: two laps side by side over distance (speed, throttle, brake, gear and the time
// delta), the braking table and the braking points on the track map.
import { useMemo, useRef, useState, useLayoutEffect } from "preact/hooks";
import { app, events } from "../app/state";
import { t } from "../app/i18n";
import { distOf, distUnit, lapTime, signed, speedOf, speedUnit } from "../app/units";
import { brakeTable, diffText, traces } from "../coach/analyzer";
import { coachRef } from "../coach/compare";
import type { PageLap } from "../coach/laps";
import { col, useEvents } from "../widgets/base";
import { drawMapBase, layers, Projection } from "../widgets/map";
import { Chart } from "./plots";
import { defaultPair, LapSelect, pageId, useLap, useLapChoices } from "./lapsource";
import { DemoNotKept } from "./connect";

function defaults(): [string | null, string | null] {
  const laps = app.race.laps.laps;
  const last = app.race.laps.last();
  const ref = coachRef(laps, last);
  return [last ? pageId(last) : null, ref ? pageId(ref) : null];
}

export default function LapsView() {
  useEvents(events.prefs);
  const { choices, listProblem } = useLapChoices();
  const [sel, setSel] = useState<[string | null, string | null]>(defaults);
  // Until the driver picks, follow the newest laps of this screen.
  const picked = useRef(false);
  const d0 = defaults();
  const d = defaultPair(choices, d0[0], d0[1]);
  const aId = picked.current ? sel[0] : (sel[0] ?? d[0]);
  const bId = picked.current ? sel[1] : (sel[1] ?? d[1]);
  const A = useLap(aId);
  const B = useLap(bId);
  const here = String(app.S?.WeekendInfo?.TrackDisplayName ?? "");
  const onTrack = (id: string | null) => !!id && !!here && (choices.find((c) => c.id === id)?.track ?? "").startsWith(here);
  const pick = (k: 0 | 1) => (id: string) => {
    picked.current = true;
    const next: [string | null, string | null] = [aId, bId];
    next[k] = id || null;
    setSel(next);
  };
  return (
    <div class="laps">
      <div class="card">
        <div class="row wrap lapsels">
          <LapSelect name="lapA" label={t("l.lapA")} value={aId} choices={choices} onChange={pick(0)} />
          <LapSelect name="lapB" label={t("l.lapB")} value={bId} choices={choices} onChange={pick(1)} />
        </div>
        {listProblem && <div class="muted small">{listProblem}</div>}
        {[A, B].map((x, k) =>
          x.problem ? (
            <div key={k} class="warn small" role="status">
              {k ? t("l.lapB") : t("l.lapA")}: {x.problem}
            </div>
          ) : null,
        )}
        {!choices.length && <p class="muted">{t("l.noLapsYet")}</p>}
        <DemoNotKept />
      </div>
      {A.lap && B.lap ? (
        <Compare A={A.lap} B={B.lap} here={onTrack(aId) && onTrack(bId)} />
      ) : A.loading || B.loading ? (
        <div class="muted">…</div>
      ) : A.lap && !bId ? (
        <p class="muted">{t("l.pickLapB")}</p>
      ) : null}
    </div>
  );
}

function Compare(props: { A: PageLap; B: PageLap; here: boolean }) {
  const { A, B } = props;
  const tr = useMemo(() => traces(A, B), [A, B]);
  const rows = useMemo(() => brakeTable(A, B), [A, B]);
  const sp = (ys: (number | null)[]) => ys.map((v) => (v == null ? null : speedOf(v)));
  const pc = (ys: (number | null)[]) => ys.map((v) => (v == null ? null : v * 100));
  const x = tr.x.map((m) => distOf(m));
  const du = distUnit();
  const xFmt = (v: number) => Math.round(v) + " " + du;
  const cA = col("accent");
  const cB = col("warn");
  const two = (unit: string) => [
    { label: `${t("l.lapA")} ${unit}`, color: cA },
    { label: `${t("l.lapB")} ${unit}`, color: cB, dash: [5, 3] },
  ];
  const h = window.innerWidth < 600 ? 150 : 190;
  const total = A.time - B.time;
  return (
    <>
      <div class="card">
        <div class="row wrap">
          <span>
            {t("l.lapA")} <b>{lapTime(A.time)}</b>
          </span>
          <span>
            {t("l.lapB")} <b>{lapTime(B.time)}</b>
          </span>
          <span class={total <= 0 ? "good" : "bad"}>Δ {signed(total, 3)} s</span>
        </div>
        <div class="charts" data-charts="laps">
          <Chart title={t("l.delta") + " (s)"} x={x} ys={[tr.delta]} series={[{ label: "Δ A − B", color: col("info"), width: 2 }]} height={h} sync="laps" xLabel={t("l.distance")} xFmt={xFmt} zero yFmt={(v) => v.toFixed(2)} />
          <Chart title={t("l.speed") + " (" + speedUnit() + ")"} x={x} ys={[sp(tr.speed[0]), sp(tr.speed[1])]} series={two("")} height={h} sync="laps" xLabel={t("l.distance")} xFmt={xFmt} yFmt={(v) => v.toFixed(0)} />
          <Chart title={t("l.throttleBrake") + " (%)"} x={x} ys={[pc(tr.throttle[0]), pc(tr.throttle[1]), pc(tr.brake[0]), pc(tr.brake[1])]}
            series={[
              { label: `${t("l.lapA")} ${t("l.throttle")}`, color: col("good") },
              { label: `${t("l.lapB")} ${t("l.throttle")}`, color: col("info"), dash: [5, 3] },
              { label: `${t("l.lapA")} ${t("l.brake")}`, color: col("bad") },
              { label: `${t("l.lapB")} ${t("l.brake")}`, color: col("warn"), dash: [5, 3] },
            ]}
            height={h} sync="laps" xLabel={t("l.distance")} xFmt={xFmt} yRange={[0, 100]} yFmt={(v) => v.toFixed(0)} />
          <Chart title={t("l.gear")} x={x} ys={[tr.gear[0], tr.gear[1]]} series={two("").map((s) => ({ ...s, step: true }))} height={Math.round(h * 0.7)} sync="laps" xLabel={t("l.distance")} xFmt={xFmt} yFmt={(v) => v.toFixed(0)} />
        </div>
      </div>
      <div class="cards fit">
        <div class="card">
          <h3>{t("l.brakeTable")}</h3>
          <table class="tbl small braketable">
            <thead>
              <tr>
                <th>#</th>
                <th>{t("l.lapA")}</th>
                <th>{t("l.lapB")}</th>
                <th>{t("l.difference")}</th>
                <th>{t("l.minSpeed")}</th>
              </tr>
            </thead>
            <tbody>
              {rows.map((r, k) => (
                <tr key={k}>
                  <td class="num">{k + 1}</td>
                  <td class="num">{r.a ? Math.round(distOf(r.a.i * 5)) + " " + du : "—"}</td>
                  <td class="num">{r.b ? Math.round(distOf(r.b.i * 5)) + " " + du : "—"}</td>
                  <td class={"num " + (r.diff == null || Math.abs(r.diff) < 3 ? "" : r.diff > 0 ? "good" : "bad")}>{diffText(r.diff, distOf, du)}</td>
                  <td class="num">
                    {r.a ? Math.round(speedOf(r.a.vmin)) : "—"} / {r.b ? Math.round(speedOf(r.b.vmin)) : "—"} {speedUnit()}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
          <div class="muted small">{t("l.brakeTableNote")}</div>
        </div>
        <div class="card">
          <h3>{t("w.map")}</h3>
          {props.here ? <LapsMap A={A} B={B} /> : <div class="muted small">{t("l.mapOtherTrack")}</div>}
        </div>
      </div>
    </>
  );
}

/** The session's track map with the braking zones of both laps (A filled, B ringed). */
function LapsMap(props: { A: PageLap; B: PageLap }) {
  const ref = useRef<HTMLCanvasElement>(null);
  const m = app.race.map.map;
  useLayoutEffect(() => {
    const c = ref.current;
    if (!c || !m) return;
    const w = c.clientWidth;
    const h = c.clientHeight;
    const dpr = window.devicePixelRatio || 1;
    c.width = Math.round(w * dpr);
    c.height = Math.round(h * dpr);
    const ctx = c.getContext("2d");
    if (!ctx) return;
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    const L = { ...layers(), brakes: false };
    const pr = new Projection(L.rot, L.mirror);
    pr.fit(m.x, m.y, w, h, 16);
    drawMapBase(ctx, m, pr, L);
    const len = m.len || app.race.trackLen;
    const p = new Float64Array(2);
    const xy: [number, number] = [0, 0];
    const mark = (lap: PageLap, fill: boolean, color: string) => {
      brakeTable(lap, lap).forEach((r) => {
        if (!r.a || !app.race.map.at((r.a.i * 5) / len, xy)) return;
        pr.P(xy[0], xy[1], p);
        ctx.beginPath();
        ctx.arc(p[0], p[1], fill ? 4 : 7, 0, Math.PI * 2);
        ctx.lineWidth = 2;
        if (fill) {
          ctx.fillStyle = color;
          ctx.fill();
        } else {
          ctx.strokeStyle = color;
          ctx.stroke();
        }
      });
    };
    mark(props.B, false, col("warn"));
    mark(props.A, true, col("accent"));
  });
  if (!m) return <div class="muted small">{t("l.mapBuilding")}</div>;
  return <canvas ref={ref} class="lc" style={{ height: "260px" }} role="img" aria-label={t("w.map")} />;
}

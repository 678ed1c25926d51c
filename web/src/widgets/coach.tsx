// Coaching widgets: corner losses of the last lap and braking markers for the next corner.
import { useMemo, useRef } from "preact/hooks";
import { app } from "../app/state";
import { getLang, t, tr } from "../app/i18n";
import { distOf, distUnit, signed, speedOf, speedUnit } from "../app/units";
import { lapTimeAt } from "../coach/laps";
import { ui } from "../app/boot";
import { load } from "../app/storage";
import { coachCompare, coachRef } from "../coach/compare";
import { coachTips } from "../coach/tips";
import { BrakeMarkers, beep } from "../coach/markers";
import { arr } from "../race/live";
import { wrapPct } from "../race/radar";
import { num, useFrame } from "./base";
import { NoSimData, useNoSimData } from "./nodata";

const txt = (x: { en: string; es: string; de: string; pt: string }) => tr(x.en, x.es, x.de, x.pt);

function recordingLine() {
  const cur = app.race.laps.cur;
  const L = app.race.trackLen;
  const pct = cur && cur.maxBin >= 0 ? Math.min(100, Math.round(((cur.maxBin * 5) / L) * 100)) : 0;
  return (
    <div class="muted">
      {t("l.recording")} · {t("l.lap")} {cur?.n ?? "—"} · {pct}%
    </div>
  );
}

export function CoachW() {
  useFrame();
  const noData = useNoSimData();
  const laps = app.race.laps;
  const last = laps.last();
  const ref = coachRef(laps.laps, last);
  const corners = useMemo(
    () => (last && ref ? coachCompare(last, ref, speedOf, speedUnit()) : []),
    [laps.version, last, ref, getLang()],
  );
  if (!last || !ref) return noData ? <NoSimData /> : recordingLine();
  const tips = coachTips(corners);
  const total = corners.reduce((a, c) => a + Math.max(0, c.lost), 0);
  // Live: time of this lap against the reference at the same distance.
  const d = num(app.T.LapDist);
  const clk = num(app.T.LapCurrentLapTime);
  const refAt = d != null && d >= 20 ? lapTimeAt(ref.bins, d) : null;
  const now = refAt != null && clk != null ? clk - refAt : null;
  return (
    <div>
      <div class={"big lv " + (now == null ? "" : now <= 0 ? "good" : "bad")}>
        {t("l.thisLap")} {now == null ? "—" : signed(now, 2) + " s"}
      </div>
      <div class="muted small">
        {t("l.lap")} {last.n} vs {ref.n} · {corners.length} {t("l.corners").toLowerCase()} · +{total.toFixed(2)} s
      </div>
      {tips.length === 0 ? (
        <div>{t("l.noTips")}</div>
      ) : (
        <ol class="tips">
          {tips.map((c) => (
            <li key={c.corner}>
              <b>
                {t("l.corner")} {c.corner}
              </b>
              : {txt(c)} <span class="bad">+{c.lost.toFixed(2)} s</span>
            </li>
          ))}
        </ol>
      )}
      <div class="cornerchips small" aria-label={t("l.corners")}>
        {corners.map((c) => (
          <span key={c.n} class={"chip " + (c.lost > 0.03 ? "bad" : c.lost < -0.03 ? "good" : "")} title={c.tip ? txt(c.tip) : ""}>
            C{c.n} {signed(c.lost, 2)}
          </span>
        ))}
      </div>
    </div>
  );
}

// What the coach sees, for the browser tests: the laps this screen kept and the last lap's corners.
(globalThis as any).__vtCoach = () => {
  const laps = app.race.laps;
  const last = laps.last();
  const ref = coachRef(laps.laps, last);
  const corners = last && ref ? coachCompare(last, ref, speedOf, speedUnit()) : [];
  return { laps: laps.laps.map((l) => ({ n: l.n, time: l.time, bins: l.maxBin + 1 })), corners: corners.map((c) => ({ n: c.n, lost: c.lost, tip: c.tip?.en ?? null })) };
};

// Shift beeps sound where braking beeps do: on this screen only when it beeps.
app.race.shift.play = (pitch, ms, vol) => {
  if (beepsHere()) beep(pitch, ms, vol);
};

export function beepsHere(): boolean {
  if (app.OV) return false;
  const stored = load<boolean | null>("beepHere", null);
  if (stored != null) return stored;
  const h = location.hostname;
  return app.MODE === "local" || h === "localhost" || h === "127.0.0.1" || h === "[::1]";
}

function carAhead(): number | null {
  const r = app.race;
  const T = app.T;
  const pct = arr(T, "CarIdxLapDistPct");
  const surf = arr(T, "CarIdxTrackSurface");
  const pit = arr(T, "CarIdxOnPitRoad") as unknown[];
  const me = num(pct[r.player]);
  if (me == null || me < 0) return null;
  let best: number | null = null;
  for (const d of r.field) {
    if (d.idx === r.player) continue;
    const p = num(pct[d.idx]);
    const s = surf[d.idx];
    if (p == null || p < 0 || pit[d.idx] === true || s === -1 || s === 1 || s === 2) continue;
    const m = wrapPct(p - me) * r.trackLen;
    if (m > 6 && m < 150 && (best == null || m < best)) best = m;
  }
  return best;
}

export function BrakesW() {
  useFrame();
  const noData = useNoSimData();
  const cfg = ui("brakes");
  const mk = useRef(new BrakeMarkers());
  const laps = app.race.laps;
  const ref = coachRef(laps.laps, null);
  mk.current.setRef(ref);
  const T = app.T;
  const d = num(T.LapDist);
  const on = cfg.on !== false && T.IsOnTrack === true && T.OnPitRoad !== true && d != null;
  if (!ref) return noData ? <NoSimData /> : recordingLine();
  const vol = Number(cfg.vol) || 0.7;
  const st = on
    ? mk.current.frame(
        {
          dist: d!,
          lap: num(T.Lap) ?? 0,
          speed: num(T.Speed) ?? 0,
          brake: num(T.Brake) ?? 0,
          trackLen: app.race.trackLen,
          carAheadM: carAhead(),
          now: performance.now(),
        },
        (String(cfg.beeps) as "off" | "one" | "count") || "count",
        cfg.traffic !== false,
        beepsHere() ? (f, ms) => beep(f, ms, vol) : null,
      )
    : mk.current.state;
  const fb = st.feedback;
  const urgency = st.time == null ? "" : st.time < 0.3 ? "bad" : st.time < 1 ? "warn" : "";
  return (
    <div class="brakes">
      <div class={"big lv " + urgency}>
        {st.corner ? (
          <>
            {t("l.corner")} {st.corner} · {st.dist != null ? Math.max(0, Math.round(distOf(st.dist))) : "—"} {distUnit()}
          </>
        ) : (
          "—"
        )}
      </div>
      <div class="muted small">
        {t("l.brakeIn")} {st.time != null ? Math.max(0, st.time).toFixed(1) + " s" : "—"}
        {st.traffic ? " · " + t("l.traffic") : ""} · {mk.current.zones.length} {t("l.zones")}
      </div>
      {fb && (
        <div class="fb">
          {txt(fb.text)}
          {fb.traffic ? " · " + t("l.traffic") : ""}
        </div>
      )}
    </div>
  );
}

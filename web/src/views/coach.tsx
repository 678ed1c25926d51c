// The braking coach: a lap against a reference lap corner by corner, with tips, the phase that costs
// most, the least steady corners and how the lap was driven; and the settings of the braking markers
// and shift beeps.
import { useMemo, useRef, useState } from "preact/hooks";
import { app, events } from "../app/state";
import { getLang, t, tr } from "../app/i18n";
import { distOf, distUnit, lapTime, signed, signedOrZero, speedOf, speedUnit } from "../app/units";
import { setUI, ui } from "../app/boot";
import { coachCompare, coachRef } from "../coach/compare";
import { coachTips, cornerConsistency, cornerSummary, drivingSummary, PHASES } from "../coach/tips";
import { setShiftSettings, shiftSettings } from "../coach/shift";
import { useEvents } from "../widgets/base";
import { defaultPair, LapSelect, pageId, useLap, useLapChoices } from "./lapsource";

const txt = (x: { en: string; es: string; de: string; pt: string }) => tr(x.en, x.es, x.de, x.pt);

export default function CoachView() {
  useEvents(events.prefs, events.config, events.session);
  const { choices, listProblem } = useLapChoices();
  const [sel, setSel] = useState<[string | null, string | null]>([null, null]);
  const laps = app.race.laps.laps;
  const last = app.race.laps.last();
  const aId = sel[0] ?? (last ? pageId(last) : defaultPair(choices, null, null)[0]);
  const A = useLap(aId);
  const autoRef = A.lap ? coachRef(laps, laps.includes(A.lap) ? A.lap : null) : null;
  const bId = sel[1] ?? (autoRef ? pageId(autoRef) : defaultPair(choices, aId, null)[1]);
  const B = useLap(bId);
  const unit = speedUnit();
  const corners = useMemo(() => (A.lap && B.lap && A.lap !== B.lap ? coachCompare(A.lap, B.lap, speedOf, unit) : []), [A.lap, B.lap, unit]);
  const tips = coachTips(corners);
  const sum = cornerSummary(corners);
  const steady = B.lap ? cornerConsistency(laps, B.lap) : [];
  const drive = A.lap && B.lap && A.lap !== B.lap ? drivingSummary(A.lap, B.lap) : null;
  const phaseName = (p: string) => t("l.phase." + p);
  return (
    <div class="coachv">
      <div class="card">
        <div class="row wrap lapsels">
          <LapSelect name="judged" label={t("l.judgedLap")} value={aId} choices={choices} onChange={(id) => setSel([id || null, sel[1]])} />
          <LapSelect name="reference" label={t("l.reference")} value={bId} choices={choices} onChange={(id) => setSel([aId, id || null])} />
        </div>
        {listProblem && <div class="muted small">{listProblem}</div>}
        {A.problem && <div class="warn small">{t("l.judgedLap")}: {A.problem}</div>}
        {B.problem && <div class="warn small">{t("l.reference")}: {B.problem}</div>}
        {!A.lap && <p class="muted">{t("l.coachNeedsLaps")}</p>}
        {A.lap && B.lap && (
          <div class="row wrap">
            <span>
              {t("l.judgedLap")} <b>{lapTime(A.lap.time)}</b>
            </span>
            <span>
              {t("l.reference")} <b>{lapTime(B.lap.time)}</b>
            </span>
            <span class={A.lap.time <= B.lap.time ? "good" : "bad"}>Δ {signed(A.lap.time - B.lap.time, 3)} s</span>
          </div>
        )}
      </div>
      {A.lap && B.lap && A.lap !== B.lap && (
        <div class="cards fit">
          <div class="card">
            <h3>{t("l.tips")}</h3>
            {tips.length === 0 ? (
              <p>{t("l.noTips")}</p>
            ) : (
              <ol class="tips">
                {tips.map((tp) => (
                  <li key={tp.corner}>
                    <b>
                      {t("l.corner")} {tp.corner}
                    </b>
                    : {txt(tp)} <span class="bad">+{tp.lost.toFixed(2)} s</span>
                  </li>
                ))}
              </ol>
            )}
            {tips.length > 0 && typeof speechSynthesis !== "undefined" && (
              <button
                type="button"
                onClick={() => {
                  const l = getLang();
                  const voice = l === "es" || l === "de" || l === "pt" ? l : "en";
                  const tongue = { en: "en-GB", es: "es-ES", de: "de-DE", pt: "pt-BR" }[voice];
                  for (const tp of tips) {
                    const u = new SpeechSynthesisUtterance(tp.say[voice]);
                    u.lang = tongue;
                    speechSynthesis.speak(u);
                  }
                }}
              >
                {t("l.readTips")}
              </button>
            )}
            {sum.worst && (
              <p>
                {t("l.worstPhase")}: <b>{phaseName(sum.worst)}</b> (+{sum.sums[sum.worst].toFixed(2)} s)
              </p>
            )}
            <div class="muted small">
              {PHASES.map((p) => `${phaseName(p)} +${sum.sums[p].toFixed(2)} s`).join(" · ")}
            </div>
          </div>
          {drive && (
            <div class="card">
              <h3>{t("l.howDriven")}</h3>
              <table class="tbl small">
                <thead>
                  <tr>
                    <th />
                    <th>{t("l.judgedLap")}</th>
                    <th>{t("l.reference")}</th>
                  </tr>
                </thead>
                <tbody>
                  <tr>
                    <th>{t("l.fullThrottle")}</th>
                    <td class="num">{Math.round(drive.a.flat * 100)}%</td>
                    <td class="num">{Math.round(drive.b.flat * 100)}%</td>
                  </tr>
                  <tr>
                    <th>{t("l.coasting")}</th>
                    <td class="num">{Math.round(drive.a.coast * 100)}%</td>
                    <td class="num">{Math.round(drive.b.coast * 100)}%</td>
                  </tr>
                  <tr>
                    <th>{t("l.lifts")}</th>
                    <td class="num">{drive.a.lifts}</td>
                    <td class="num">{drive.b.lifts}</td>
                  </tr>
                  <tr>
                    <th>{t("l.corrections")}</th>
                    <td class="num">{drive.a.corrections}</td>
                    <td class="num">{drive.b.corrections}</td>
                  </tr>
                </tbody>
              </table>
              <ul>
                {drive.remarks.map((r) => (
                  <li key={r.key}>{txt(r)}</li>
                ))}
              </ul>
              {steady.length > 0 && (
                <p>
                  {t("l.leastSteady")}: {steady.map((s) => `${t("l.corner")} ${s.corner} (± ${s.sd.toFixed(2)} s)`).join(", ")}
                </p>
              )}
            </div>
          )}
          <div class="card wide">
            <h3>{t("l.corners")}</h3>
            <div class="scrollx">
              <table class="tbl small cornertable">
                <thead>
                  <tr>
                    <th class="num">#</th>
                    <th class="num">{t("l.timeLostS")}</th>
                    <th class="num">{t("l.brakePointDiff")}</th>
                    <th class="num">{t("l.minSpeedLap")}</th>
                    <th class="num">{t("l.minSpeedDiff")}</th>
                    <th>{t("l.phase")}</th>
                    <th>{t("l.tip")}</th>
                  </tr>
                </thead>
                <tbody>
                  {corners.map((c) => (
                    <tr key={c.n}>
                      <td class="num">{c.n}</td>
                      <td class={"num " + (c.lost > 0.03 ? "bad" : c.lost < -0.03 ? "good" : "")}>{signedOrZero(c.lost, 2)} s</td>
                      <td class="num">{c.dd == null ? "—" : signedOrZero(distOf(c.dd), 0) + " " + distUnit()}</td>
                      <td class="num">{c.vmin == null ? "—" : Math.round(speedOf(c.vmin)) + " " + unit}</td>
                      <td class={"num " + (c.dvmin == null ? "" : speedOf(c.dvmin) <= -1 ? "bad" : speedOf(c.dvmin) >= 1 ? "good" : "")}>
                        {c.dvmin == null ? "—" : signedOrZero(speedOf(c.dvmin), 0) + " " + unit}
                      </td>
                      <td>{phaseName(c.phase)}</td>
                      <td class="wrap">{c.tip ? txt(c.tip) : ""}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </div>
            <div class="muted small">{t("l.cornersNote")}</div>
          </div>
        </div>
      )}
      <div class="cards fit">
        <BrakeSettings />
        <ShiftSettingsCard />
      </div>
    </div>
  );
}

function BrakeSettings() {
  const c = ui("brakes");
  return (
    <div class="card">
      <h3>{t("w.brakes")}</h3>
      <label class="row">
        <input type="checkbox" checked={c.on !== false} onChange={(e) => setUI("brakes", { on: (e.target as HTMLInputElement).checked })} /> {t("set.brakes.on")}
      </label>
      <label class="row">
        {t("set.brakes.beeps")}{" "}
        <select value={String(c.beeps)} onChange={(e) => setUI("brakes", { beeps: (e.target as HTMLSelectElement).value })}>
          <option value="off">{t("set.beeps.off")}</option>
          <option value="one">{t("set.beeps.one")}</option>
          <option value="count">{t("set.beeps.count")}</option>
        </select>
      </label>
      <label class="row">
        <input type="checkbox" checked={c.traffic !== false} onChange={(e) => setUI("brakes", { traffic: (e.target as HTMLInputElement).checked })} />{" "}
        {t("set.brakes.traffic")}
      </label>
      <label class="row">
        {t("set.volume")}{" "}
        <input type="range" min={0} max={1} step={0.05} value={Number(c.vol)} onChange={(e) => setUI("brakes", { vol: Number((e.target as HTMLInputElement).value) })} />
      </label>
    </div>
  );
}

function ShiftSettingsCard() {
  const car = app.race.shift.car;
  const [, force] = useState(0);
  const gearsRef = useRef<number>(Number(app.S?.DriverInfo?.DriverCarGearNumForward) || 6);
  if (!car) return <div class="card muted">{t("l.shiftNoCar")}</div>;
  const s = shiftSettings(car);
  const set = (patch: Parameters<typeof setShiftSettings>[1]) => {
    setShiftSettings(car, patch);
    app.race.shift.reloadSettings();
    force((n) => n + 1);
  };
  const est = app.race.shift.estimates();
  const gears = [];
  for (let g = 1; g < gearsRef.current; g++) gears.push(g);
  return (
    <div class="card">
      <h3>{t("l.shiftBeeps")}</h3>
      <div class="muted small">{car}</div>
      <label class="row">
        <input type="checkbox" checked={s.on} onChange={(e) => set({ on: (e.target as HTMLInputElement).checked })} /> {t("set.shift.on")}
      </label>
      <label class="row">
        {t("set.shift.mode")}{" "}
        <select value={s.mode} onChange={(e) => set({ mode: (e.target as HTMLSelectElement).value as "ir" })}>
          <option value="ir">{t("set.shift.ir")}</option>
          <option value="est">{t("set.shift.est")}</option>
          <option value="custom">{t("set.shift.custom")}</option>
        </select>
      </label>
      <label class="row">
        {t("set.shift.lead")}{" "}
        <input type="number" min={0} max={0.5} step={0.01} value={s.lead} class="tiny" onChange={(e) => set({ lead: Number((e.target as HTMLInputElement).value) })} /> s
      </label>
      <label class="row">
        {t("set.shift.pitch")}{" "}
        <input type="number" min={200} max={4000} step={50} value={s.pitch} class="tiny" onChange={(e) => set({ pitch: Number((e.target as HTMLInputElement).value) })} /> Hz
      </label>
      <label class="row">
        {t("set.volume")}{" "}
        <input type="range" min={0} max={1} step={0.05} value={s.vol} onChange={(e) => set({ vol: Number((e.target as HTMLInputElement).value) })} />
      </label>
      <table class="tbl small">
        <thead>
          <tr>
            <th>{t("l.gear")}</th>
            <th>{t("set.shift.est")}</th>
            <th>{t("set.shift.custom")}</th>
          </tr>
        </thead>
        <tbody>
          {gears.map((g) => (
            <tr key={g}>
              <td class="num">{g}</td>
              <td class="num">{est[g] ? est[g] + " rpm" : "—"}</td>
              <td>
                <input
                  type="number"
                  min={1000}
                  max={20000}
                  step={50}
                  class="tiny"
                  aria-label={`${t("set.shift.custom")} ${g}`}
                  value={s.custom[String(g)] ?? ""}
                  onChange={(e) => {
                    const v = Math.round(Number((e.target as HTMLInputElement).value));
                    const custom = { ...s.custom };
                    if (v >= 1000 && v <= 20000) custom[String(g)] = v;
                    else delete custom[String(g)];
                    set({ custom });
                  }}
                />
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      <div class="muted small">{t("l.shiftNote")}</div>
    </div>
  );
}

// Race strategy: the pit stop plan from the live fuel figures, with the inputs a driver may want to
// change (fuel per lap, tank, laps to go, pit loss, margin), and where the car would rejoin.
import { useState } from "preact/hooks";
import { app } from "../app/state";
import { t } from "../app/i18n";
import { fix, fuelOf, fuelUnit } from "../app/units";
import { setUI, ui } from "../app/boot";
import { pitPlan } from "../coach/fuel";
import { FuelSourceNote, fuelFigures, rejoin } from "../widgets/basic";
import { num, Stat, useFrame } from "../widgets/base";

const unitToL = (v: number) => v / fuelOf(1);

export default function StrategyView() {
  useFrame();
  const live = fuelFigures();
  const cfg = ui("pit");
  const loss = Number(cfg.loss) || 25;
  const margin = Number(cfg.margin) || 0.3;
  // Overrides typed by the driver, in the user's fuel unit; empty follows the live figure.
  const [useIn, setUseIn] = useState("");
  const [tankIn, setTankIn] = useState("");
  const [lapsIn, setLapsIn] = useState("");
  const parse = (s: string) => {
    const v = Number(s.replace(",", "."));
    return s.trim() && Number.isFinite(v) && v > 0 ? v : null;
  };
  const use = parse(useIn) != null ? unitToL(parse(useIn)!) : live.use;
  const tank = parse(tankIn) != null ? unitToL(parse(tankIn)!) : live.tank;
  const left = parse(lapsIn) ?? live.left?.laps ?? null;
  const T = app.T;
  const frac = parse(lapsIn) != null ? 0 : (num(T.LapDistPct) ?? 0);
  const plan = live.fuel != null && use ? pitPlan(live.fuel, use, tank, left, frac, num(T.Lap) ?? 0, margin) : null;
  const rj = rejoin(loss);
  const field = (label: string, value: string, set: (v: string) => void, placeholder: string, unit: string) => (
    <label class="row">
      <span class="grow">{label}</span>
      <input inputMode="decimal" class="tiny" value={value} placeholder={placeholder} onInput={(e) => set((e.target as HTMLInputElement).value)} /> {unit}
    </label>
  );
  return (
    <div class="cards">
      <div class="card">
        <h3>{t("l.plan")}</h3>
        <div class="grid2">
          <Stat label={t("l.stops")} value={plan ? String(plan.stops) : "—"} cls="big" />
          <Stat label={t("l.window")} value={plan && plan.stops > 0 ? `${t("l.lap")} ${plan.windowOpen}–${plan.windowClose}` : plan ? t("l.noStop") : "—"} />
          <Stat label={t("l.toAdd")} value={fix(plan ? fuelOf(plan.toAdd) : null, 1)} unit={fuelUnit()} />
          <Stat label={t("l.lapsOfFuel")} value={fix(plan ? plan.lapsOfFuel : null, 2)} />
          <Stat label={t("l.tankLaps")} value={fix(plan ? plan.tankLaps : null, 1)} />
          <Stat label={t("l.rejoin")} value={rj.pos != null ? "P" + rj.pos : "—"} />
        </div>
        {rj.near && (
          <div class="muted small">
            {t("l.rejoin")} {t("l.near")} <b>{rj.near}</b>
          </div>
        )}
        <FuelSourceNote src={live.src} />
      </div>
      <div class="card">
        <h3>{t("l.inputs")}</h3>
        {field(t("l.perLap"), useIn, setUseIn, fix(live.use != null ? fuelOf(live.use) : null, 2), fuelUnit())}
        {field(t("l.tank"), tankIn, setTankIn, fix(fuelOf(live.tank), 1), fuelUnit())}
        {field(t("l.lapsLeft"), lapsIn, setLapsIn, live.left ? (live.left.est ? "~" : "") + live.left.laps : "—", "")}
        <label class="row">
          <span class="grow">{t("l.pitLoss")}</span>
          <input
            type="number"
            min={5}
            max={180}
            step={1}
            class="tiny"
            value={loss}
            onChange={(e) => setUI("pit", { loss: Math.max(5, Math.min(180, Math.round(Number((e.target as HTMLInputElement).value) || 25))) })}
          />{" "}
          s
        </label>
        <label class="row">
          <span class="grow">{t("l.margin")}</span>
          <input
            type="number"
            min={0}
            max={3}
            step={0.1}
            class="tiny"
            value={margin}
            onChange={(e) => setUI("pit", { margin: Math.max(0, Math.min(3, Number((e.target as HTMLInputElement).value) || 0)) })}
          />{" "}
          {t("l.laps").toLowerCase()}
        </label>
        <div class="muted small">{t("l.strategyNote")}</div>
      </div>
    </div>
  );
}

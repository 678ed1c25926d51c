// What the coach says after a lap: the three corners that cost most with their tips, which phase of the
// corners costs most, how steady each corner is over the laps, and how the lap was driven overall.
import { coachCompare, type Corner } from "./compare";
import { brakeZones, lapSeries, type PageLap, type Row } from "./laps";

export interface Tip {
  corner: number;
  lost: number;
  en: string;
  es: string;
  de: string;
  pt: string;
  /** The tip worded for speech. */
  say: { en: string; es: string; de: string; pt: string };
}

/** The corners of `corners` that lose more than 0.03 s and have a tip, the three largest losses first. */
export function coachTips(corners: Corner[]): Tip[] {
  return corners
    .filter((c) => c.lost > 0.03 && c.tip)
    .sort((a, b) => b.lost - a.lost)
    .slice(0, 3)
    .map((c) => ({
      corner: c.n,
      lost: c.lost,
      en: c.tip!.en,
      es: c.tip!.es,
      de: c.tip!.de,
      pt: c.tip!.pt,
      say: {
        en: `Corner ${c.n}: ${c.tip!.en}, ${c.lost.toFixed(2)} s lost`,
        es: `Curva ${c.n}: ${c.tip!.es}, ${c.lost.toFixed(2)} s perdidos`,
        de: `Kurve ${c.n}: ${c.tip!.de}, ${c.lost.toFixed(2)} s verloren`,
        pt: `Curva ${c.n}: ${c.tip!.pt}, ${c.lost.toFixed(2)} s perdidos`,
      },
    }));
}

export type Phase = Corner["phase"];
export const PHASES: Phase[] = ["braking", "entry", "apex", "exit"];

/** Per phase the sum of the positive phase losses over all corners; the worst phase when above 0.05 s. */
export function cornerSummary(corners: Corner[]): { sums: Record<Phase, number>; worst: Phase | null } {
  const sums: Record<Phase, number> = { braking: 0, entry: 0, apex: 0, exit: 0 };
  for (const c of corners) for (const p of PHASES) sums[p] += Math.max(0, c.phases[p]);
  let worst: Phase | null = null;
  for (const p of PHASES) if (sums[p] > 0.05 && (worst == null || sums[p] > sums[worst])) worst = p;
  return { sums, worst };
}

/**
 * How steady each corner of the reference is: the population standard deviation of the corner's window
 * time over the laps (three laps or more); the three least steady corners above 0.05 s.
 */
export function cornerConsistency(laps: PageLap[], ref: PageLap): { corner: number; sd: number }[] {
  if (laps.length < 3) return [];
  const sB = lapSeries(ref);
  const series = laps.map(lapSeries);
  const out: { corner: number; sd: number }[] = [];
  brakeZones(sB).forEach((z, k) => {
    const times: number[] = [];
    for (const s of series) {
      const n = Math.min(s.length, sB.length);
      const i0 = Math.max(0, z.i - 10);
      const i1 = Math.min(n - 1, z.imin + 30);
      const a = s[i0];
      const b = s[i1];
      if (a && b && i1 > i0) times.push(b[1] - a[1]);
    }
    if (times.length < 3) return;
    const m = times.reduce((x, y) => x + y, 0) / times.length;
    const sd = Math.sqrt(times.reduce((x, t) => x + (t - m) * (t - m), 0) / times.length);
    if (sd > 0.05) out.push({ corner: k + 1, sd });
  });
  return out.sort((a, b) => b.sd - a.sd).slice(0, 3);
}

export interface Driving {
  flat: number; // share of bins flat out
  coast: number; // share of bins without throttle or brake
  lifts: number;
  steerWork: number; // rad
  corrections: number;
}

function driving(s: (Row | undefined)[], n: number): Driving {
  let flat = 0;
  let coast = 0;
  let lifts = 0;
  let work = 0;
  let corr = 0;
  let bins = 0;
  let lastMove = 0;
  for (let i = 0; i < n; i++) {
    const r = s[i];
    if (!r) continue;
    bins++;
    if (r[2] > 0.95) flat++;
    if (r[2] < 0.05 && r[3] < 0.05) coast++;
    const p = s[i - 1];
    if (p) {
      if (p[2] > 0.9 && r[2] < 0.6 && r[3] < 0.05) lifts++;
      const mv = r[5] - p[5];
      work += Math.abs(mv);
      if (Math.abs(mv) > 0.004) {
        if (lastMove !== 0 && Math.sign(mv) !== Math.sign(lastMove)) corr++;
        lastMove = mv;
      }
    }
  }
  // A lap without rows has no shares rather than a division by zero.
  return { flat: bins ? flat / bins : 0, coast: bins ? coast / bins : 0, lifts, steerWork: work, corrections: corr };
}

export interface Remark {
  key: "flat" | "coast" | "lifts" | "steer";
  en: string;
  es: string;
  de: string;
  pt: string;
}

/** The lap driving summary of A against B over the shorter series, with the remarks it calls for. */
export function drivingSummary(A: PageLap, B: PageLap): { a: Driving; b: Driving; remarks: Remark[] } {
  const sA = lapSeries(A);
  const sB = lapSeries(B);
  const n = Math.min(sA.length, sB.length);
  const a = driving(sA, n);
  const b = driving(sB, n);
  const remarks: Remark[] = [];
  const pts = (x: number) => Math.round(x * 100);
  if ((b.flat - a.flat) * 100 > 3)
    remarks.push({
      key: "flat",
      en: `The reference is flat out ${pts(b.flat - a.flat)} points more of the lap (${pts(a.flat)}% vs ${pts(b.flat)}%)`,
      es: `La referencia va a fondo ${pts(b.flat - a.flat)} puntos más de la vuelta (${pts(a.flat)}% vs ${pts(b.flat)}%)`,
      de: `Die Referenz fährt ${pts(b.flat - a.flat)} Punkte mehr der Runde Vollgas (${pts(a.flat)} % gegen ${pts(b.flat)} %)`,
      pt: `A referência vai a fundo ${pts(b.flat - a.flat)} pontos a mais da volta (${pts(a.flat)}% vs ${pts(b.flat)}%)`,
    });
  if ((a.coast - b.coast) * 100 > 2)
    remarks.push({
      key: "coast",
      en: `You coast ${pts(a.coast - b.coast)} points more of the lap (${pts(a.coast)}% vs ${pts(b.coast)}%)`,
      es: `Vas sin pedales ${pts(a.coast - b.coast)} puntos más de la vuelta (${pts(a.coast)}% vs ${pts(b.coast)}%)`,
      de: `Du rollst ${pts(a.coast - b.coast)} Punkte mehr der Runde ohne Pedale (${pts(a.coast)} % gegen ${pts(b.coast)} %)`,
      pt: `Você vai sem pedais ${pts(a.coast - b.coast)} pontos a mais da volta (${pts(a.coast)}% vs ${pts(b.coast)}%)`,
    });
  if (a.lifts > b.lifts + 1)
    remarks.push({
      key: "lifts",
      en: `You lift ${a.lifts} times (reference ${b.lifts}): keep the throttle flat where you can`,
      es: `Levantas ${a.lifts} veces (referencia ${b.lifts}): mantén el gas a fondo donde puedas`,
      de: `Du lupfst ${a.lifts}-mal (Referenz ${b.lifts}): bleib voll auf dem Gas, wo es geht`,
      pt: `Você tira o pé ${a.lifts} vezes (referência ${b.lifts}): mantenha o acelerador a fundo onde puder`,
    });
  if (b.steerWork > 0 && a.steerWork > b.steerWork * 1.15)
    remarks.push({
      key: "steer",
      en: `${Math.round((a.steerWork / b.steerWork - 1) * 100)}% more steering work (${a.corrections} corrections vs ${b.corrections}): smoother hands`,
      es: `${Math.round((a.steerWork / b.steerWork - 1) * 100)}% más trabajo de volante (${a.corrections} correcciones vs ${b.corrections}): manos más suaves`,
      de: `${Math.round((a.steerWork / b.steerWork - 1) * 100)} % mehr Lenkarbeit (${a.corrections} Korrekturen gegen ${b.corrections}): ruhigere Hände`,
      pt: `${Math.round((a.steerWork / b.steerWork - 1) * 100)}% mais trabalho de volante (${a.corrections} correções vs ${b.corrections}): mãos mais suaves`,
    });
  return { a, b, remarks };
}

/** Corner-by-corner comparison and its tips for the last lap against its reference. */
export function lastLapTips(A: PageLap, B: PageLap, unit: (ms: number) => number, unitName: string): { corners: Corner[]; tips: Tip[] } {
  const corners = coachCompare(A, B, unit, unitName);
  return { corners, tips: coachTips(corners) };
}

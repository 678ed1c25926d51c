// Race analysis: the findings of one stored race report in plain words (English, Spanish, German and
// Portuguese), with the figures behind them, and the comparison of the player's braking points with
// another driver's.
import type { CarBrakes, RaceLap, RaceReport } from "./report";

export type Tone = "good" | "bad" | "";

export interface Insight {
  key: string;
  tone: Tone;
  en: string;
  es: string;
  de: string;
  pt: string;
}

export interface Figures {
  used: RaceLap[]; // laps with a time
  clean: RaceLap[]; // lap number above 1, no pit, no incidents, not cut
  sectorBest: [number, number, number] | null;
  sectorDev: [number, number, number] | null;
  ideal: number | null;
  best: number | null;
  full: number | null;
  brk: number | null;
  coast: number | null;
  vmax: number | null;
  pitTime: number;
  gained: number;
  lost: number;
}

/** A known corner of the track: its number and lap distance (m). */
export interface Corner {
  n: number;
  d: number;
}

export interface Options {
  corners?: Corner[];
  /** Track temperature change in the user's unit: text of a change in °C. */
  tempChange?: (c: number) => string;
}

const mean = (xs: number[]) => xs.reduce((a, b) => a + b, 0) / xs.length;
function sd(xs: number[]): number {
  if (xs.length < 2) return 0;
  const m = mean(xs);
  return Math.sqrt(xs.reduce((a, x) => a + (x - m) * (x - m), 0) / xs.length);
}

export function isClean(l: RaceLap): boolean {
  return l.n > 1 && !l.pit && !(l.i > 0) && !l.cut;
}

/** Lap time as m:ss.mmm (s.mmm under a minute). */
export function lapText(s: number): string {
  const m = Math.floor(s / 60);
  const r = s - m * 60;
  return m > 0 ? `${m}:${r.toFixed(3).padStart(6, "0")}` : r.toFixed(3);
}

function meanOf(laps: RaceLap[], k: "full" | "brk" | "coast"): number | null {
  const xs = laps.map((l) => l[k]).filter((x): x is number => x != null);
  return xs.length ? mean(xs) : null;
}

/**
 * Places gained and lost on track: from the grid to the end of the first recorded lap, then between
 * consecutive laps, each counted only where both ends were on track with a known position (a pit lap's
 * places are the pit stop's, not overtakes). A report that starts after lap 1 (the program joined the
 * race late) counts the grid against its first lap when no pit stop can hide in the laps not seen. In
 * a multiclass race the grid place is the class's while lap places are overall, so there the count
 * starts at the first lap.
 */
export function placesOnTrack(r: Pick<RaceReport, "laps" | "start" | "multiclass" | "pits">): { gained: number; lost: number } {
  let gained = 0;
  let lost = 0;
  const count = (from: number, to: number) => {
    if (to < from) gained += from - to;
    else lost += to - from;
  };
  const laps = r.laps.filter((l) => l.t > 0 || l.p > 0);
  const first = laps[0];
  const pitsSeen = laps.filter((l) => l.pit).length;
  const unseenPit = first != null && first.n > 1 && r.pits > pitsSeen;
  if (first && !r.multiclass && r.start > 0 && first.p > 0 && !first.pit && !unseenPit) count(r.start, first.p);
  for (let k = 1; k < laps.length; k++) {
    const a = laps[k - 1];
    const b = laps[k];
    if (a.pit || b.pit || b.n !== a.n + 1 || !(a.p > 0) || !(b.p > 0)) continue;
    count(a.p, b.p);
  }
  return { gained, lost };
}

/** The time axis of a lap chart: from a floor below the best lap to a top above the typical laps, with ticks. */
export function lapAxis(times: number[]): { floor: number; top: number; ticks: number[] } {
  const sorted = times.filter((x) => x > 0 && Number.isFinite(x)).sort((a, b) => a - b);
  if (!sorted.length) return { floor: 0, top: 1, ticks: [] };
  const lo = sorted[0];
  // The top covers every lap within 7 % of the best; slower ones (a pit stop, a spin) run off the top
  // and are marked there, so that one such lap does not flatten the rest.
  const typical = sorted.filter((x) => x <= lo * 1.07).pop() ?? lo;
  const span = Math.max(1, typical - lo);
  const step = [0.2, 0.5, 1, 2, 5, 10, 20, 30, 60].find((s) => span / s <= 4) ?? 120;
  const floor = Math.floor((lo - span * 0.6) / step) * step;
  const top = Math.ceil((typical + span * 0.1) / step) * step;
  const ticks: number[] = [];
  for (let v = floor; v <= top + 1e-9; v += step) ticks.push(Math.round(v * 1000) / 1000);
  return { floor: Math.max(0, floor), top, ticks: ticks.filter((v) => v >= 0) };
}

export function figures(r: RaceReport): Figures {
  const used = r.laps.filter((l) => l.t > 0);
  const clean = used.filter(isClean);
  const withS = clean.filter((l) => l.s && l.s.every((x) => x > 0));
  let sectorBest: Figures["sectorBest"] = null;
  let sectorDev: Figures["sectorDev"] = null;
  let ideal: number | null = null;
  if (withS.length) {
    const col = (k: number) => withS.map((l) => l.s![k]);
    sectorBest = [Math.min(...col(0)), Math.min(...col(1)), Math.min(...col(2))];
    sectorDev = [sd(col(0)), sd(col(1)), sd(col(2))];
    ideal = sectorBest[0] + sectorBest[1] + sectorBest[2];
  }
  const best = r.best > 0 ? r.best : used.length ? Math.min(...used.map((l) => l.t)) : null;
  const vs = used.map((l) => l.vmax).filter((x): x is number => x != null);
  const { gained, lost } = placesOnTrack(r);
  return {
    used,
    clean,
    sectorBest,
    sectorDev,
    ideal,
    best,
    full: meanOf(used, "full"),
    brk: meanOf(used, "brk"),
    coast: meanOf(used, "coast"),
    vmax: vs.length ? Math.max(...vs) : null,
    pitTime: used.reduce((a, l) => a + (l.pitT ?? 0), 0),
    gained,
    lost,
  };
}

/** Incident kind: "light", "loss", "contact" or "off" from the kind given or the points. */
export function incKind(kind: string, pts: number): "light" | "loss" | "contact" | "off" {
  if (kind === "light") return "light";
  if (kind === "loss" || (!kind && pts === 2)) return "loss";
  if (kind === "contact" || (!kind && pts >= 4)) return "contact";
  if (kind === "off" || (!kind && pts === 1)) return "off";
  return "contact";
}

export const INC_NAMES: Record<string, [string, string, string, string]> = {
  off: ["off track", "salida de pista", "neben der Strecke", "fora da pista"],
  loss: ["loss of control", "pérdida de control", "Kontrollverlust", "perda de controle"],
  light: ["light contact", "contacto leve", "leichter Kontakt", "toque leve"],
  contact: ["contact", "contacto", "Kontakt", "contato"],
};

/** Distance between two lap distances, around the lap when its length is known. */
function around(a: number, b: number, len: number): number {
  const d = Math.abs(a - b);
  return len > 0 ? Math.min(d, len - (d % len)) : d;
}

/** Where an incident happened: a known corner ("T") or a corner counted from the braking points. */
export function incidentCorner(d: number, r: RaceReport, corners: Corner[] | undefined): { n: number; known: boolean } | null {
  if (corners && corners.length) {
    let best: Corner | null = null;
    let bd = Infinity;
    for (const c of corners) {
      const x = around(d, c.d, r.trackLen);
      if (x < 181 && x < bd) {
        bd = x;
        best = c;
      }
    }
    return best ? { n: best.n, known: true } : null;
  }
  const me = r.brakes.find((b) => b.me);
  if (!me || !me.d.length) return null;
  let k = -1;
  for (let i = 0; i < me.d.length; i++) if (me.d[i] <= d + 40) k = i;
  // Before the first braking point of the lap: still the corner of the last one, around the line.
  if (k < 0) k = me.d.length - 1;
  return { n: k + 1, known: false };
}

const f2 = (x: number) => x.toFixed(2);

export function insights(r: RaceReport, o: Options = {}): Insight[] {
  const F = figures(r);
  const out: Insight[] = [];
  const add = (key: string, tone: Tone, en: string, es: string, de: string, pt: string) => out.push({ key, tone, en, es, de, pt });

  const cut = F.used.filter((l) => l.cut).map((l) => l.n);
  if (cut.length) {
    const one = cut.length === 1;
    add(
      "cut",
      "bad",
      `${cut.length} lap${one ? " was" : "s were"} not valid because you left the track (lap ${cut.join(", ")}).`,
      `${cut.length} vuelta${one ? " no fue válida" : "s no fueron válidas"} por salirte de la pista (vuelta ${cut.join(", ")}).`,
      `${cut.length} Runde${one ? " war" : "n waren"} ungültig, weil du die Strecke verlassen hast (Runde ${cut.join(", ")}).`,
      `${cut.length} volta${one ? " não foi válida" : "s não foram válidas"} porque você saiu da pista (volta ${cut.join(", ")}).`,
    );
  }
  if (F.ideal != null && F.best != null && F.best - F.ideal > 0.05) {
    const d = f2(F.best - F.ideal);
    add(
      "ideal",
      "",
      `Your ideal lap (best sectors) is ${lapText(F.ideal)}: ${d} s faster than your best.`,
      `Tu vuelta ideal (mejores sectores) es ${lapText(F.ideal)}: ${d} s más rápida que tu mejor vuelta.`,
      `Deine Idealrunde (beste Sektoren) ist ${lapText(F.ideal)}: ${d} s schneller als deine beste.`,
      `Sua volta ideal (melhores setores) é ${lapText(F.ideal)}: ${d} s mais rápida que sua melhor.`,
    );
  }
  if (F.sectorDev) {
    let k = 0;
    for (let i = 1; i < 3; i++) if (F.sectorDev[i] > F.sectorDev[k]) k = i;
    if (F.sectorDev[k] > 0.12) {
      const d = f2(F.sectorDev[k]);
      add(
        "sector",
        "",
        `Sector ${k + 1} is your least consistent (± ${d} s): focus there.`,
        `El sector ${k + 1} es el menos constante (± ${d} s): céntrate ahí.`,
        `Sektor ${k + 1} ist dein unbeständigster (± ${d} s): konzentriere dich dort.`,
        `O setor ${k + 1} é o menos consistente (± ${d} s): concentre-se nele.`,
      );
    }
  }
  if (F.clean.length >= 6) {
    const h = Math.floor(F.clean.length / 2);
    const a = mean(F.clean.slice(0, h).map((l) => l.t));
    const b = mean(F.clean.slice(h).map((l) => l.t));
    const d = f2(Math.abs(b - a));
    if (b - a > 0.25)
      add(
        "halves",
        "bad",
        `You lost ${d} s per lap in the second half (tyres, fuel load or focus).`,
        `Perdiste ${d} s por vuelta en la segunda mitad (neumáticos, carga de combustible o concentración).`,
        `Du hast in der zweiten Hälfte ${d} s pro Runde verloren (Reifen, Tankfüllung oder Konzentration).`,
        `Você perdeu ${d} s por volta na segunda metade (pneus, carga de combustível ou concentração).`,
      );
    else if (a - b > 0.25)
      add(
        "halves",
        "good",
        `You got ${d} s per lap faster in the second half.`,
        `Fuiste ${d} s por vuelta más rápido en la segunda mitad.`,
        `In der zweiten Hälfte warst du ${d} s pro Runde schneller.`,
        `Você ficou ${d} s por volta mais rápido na segunda metade.`,
      );
  }
  const near = F.clean.filter((l) => l.gapA != null && l.gapA < 1);
  const free = F.clean.filter((l) => l.gapA != null && l.gapA >= 1.5);
  if (near.length >= 2 && free.length >= 2) {
    const d = mean(near.map((l) => l.t)) - mean(free.map((l) => l.t));
    if (d > 0.2)
      add(
        "traffic",
        "bad",
        `With a car less than 1 s ahead you were ${f2(d)} s per lap slower: work on passing or keep out of the dirty air.`,
        `Con un coche a menos de 1 s delante fuiste ${f2(d)} s por vuelta más lento: trabaja el adelantamiento o sal del aire sucio.`,
        `Mit einem Auto weniger als 1 s vor dir warst du ${f2(d)} s pro Runde langsamer: übe das Überholen oder bleib aus der verwirbelten Luft.`,
        `Com um carro a menos de 1 s à frente você foi ${f2(d)} s por volta mais lento: trabalhe a ultrapassagem ou saia do ar sujo.`,
      );
  }
  if (F.coast != null && F.coast > 0.07) {
    const p = Math.round(F.coast * 100);
    add(
      "coast",
      "",
      `${p}% of the lap with no pedal: brake later or get back on the throttle sooner.`,
      `${p}% de la vuelta sin pedales: frena más tarde o vuelve antes al acelerador.`,
      `${p} % der Runde ohne Pedal: bremse später oder geh früher wieder ans Gas.`,
      `${p}% da volta sem pedais: freie mais tarde ou volte antes ao acelerador.`,
    );
  }
  // The report leaves `consistency` out when it is 0 (no clean laps), which is not a sign of consistency.
  if (r.consistency > 0 && r.consistency < 0.3) {
    const c = f2(r.consistency);
    add(
      "consistent",
      "good",
      `Very consistent: ± ${c} s on clean laps.`,
      `Muy constante: ± ${c} s en vueltas limpias.`,
      `Sehr beständig: ± ${c} s in sauberen Runden.`,
      `Muito consistente: ± ${c} s nas voltas limpas.`,
    );
  }
  if (F.gained || F.lost) {
    add(
      "places",
      F.gained >= F.lost ? "good" : "",
      `On track you gained ${F.gained} and lost ${F.lost} places.`,
      `En pista ganaste ${F.gained} y perdiste ${F.lost} posiciones.`,
      `Auf der Strecke hast du ${F.gained} Plätze gewonnen und ${F.lost} verloren.`,
      `Na pista você ganhou ${F.gained} e perdeu ${F.lost} posições.`,
    );
  }
  if (F.pitTime > 0) {
    const p = F.pitTime.toFixed(1);
    add("pit", "", `${p} s on pit road.`, `${p} s en el pit lane.`, `${p} s in der Boxengasse.`, `${p} s no pit lane.`);
  }
  if (r.incidents.length >= 2) {
    const tally = new Map<string, { n: number; known: boolean; pts: number }>();
    for (const e of r.incidents) {
      const c = incidentCorner(e.d, r, o.corners);
      if (!c) continue;
      const k = (c.known ? "T" : "c") + c.n;
      const t = tally.get(k) ?? { ...c, pts: 0 };
      t.pts += e.pts;
      tally.set(k, t);
    }
    let top: { n: number; known: boolean; pts: number } | null = null;
    for (const t of tally.values()) if (!top || t.pts > top.pts) top = t;
    if (top && top.pts >= 2) {
      const en = top.known ? "T" + top.n : "corner " + top.n;
      const es = top.known ? "T" + top.n : "la curva " + top.n;
      const de = top.known ? "T" + top.n : "Kurve " + top.n;
      const pt = top.known ? "T" + top.n : "a curva " + top.n;
      add(
        "incidents",
        "bad",
        `${top.pts}x of your incidents were in ${en}.`,
        `${top.pts}x de tus incidentes fueron en ${es}.`,
        `${top.pts}x deiner Zwischenfälle waren in ${de}.`,
        `${top.pts}x dos seus incidentes foram em ${pt}.`,
      );
    }
  }
  const temps = F.used.map((l) => l.track).filter((x): x is number => x != null && x !== 0);
  if (temps.length >= 3) {
    const c = temps[temps.length - 1] - temps[0];
    if (Math.abs(c) >= 3) {
      const txt = o.tempChange ? o.tempChange(c) : `${c > 0 ? "+" : "−"}${Math.abs(Math.round(c))}°C`;
      add(
        "temp",
        "",
        `Track temperature changed ${txt} during the race.`,
        `La temperatura de la pista cambió ${txt} durante la carrera.`,
        `Die Streckentemperatur hat sich während des Rennens um ${txt} geändert.`,
        `A temperatura da pista mudou ${txt} durante a corrida.`,
      );
    }
  }
  return out;
}

// ---- braking comparison ----

export interface BrakeRemark {
  corner: number;
  d: number; // the player's braking point, m
  diff: number; // the other's braking point − the player's, m
  dv: number; // the other's minimum speed − the player's, m/s
  en: string;
  es: string;
  de: string;
  pt: string;
}

/** The known corner a braking point leads into: the first from 20 m before it to 350 m after it. */
export function cornerOf(bp: number, corners: Corner[]): Corner | null {
  for (const c of [...corners].sort((a, b) => a.d - b.d)) if (c.d >= bp - 20 && c.d <= bp + 350) return c;
  return null;
}

/**
 * Compares the player's braking points with another car's: each of the player's points with the other
 * car's point at the same corner (a known corner when corners are given, else the other's nearest point
 * within 80 m). `speed` writes a speed difference in m/s with the user's unit.
 */
export function brakeRemarks(me: CarBrakes, other: CarBrakes, speed: (ms: number) => string, corners?: Corner[]): BrakeRemark[] {
  const name = other.name.trim() || "They";
  const nameEs = other.name.trim() || "Ellos";
  const nameDe = other.name.trim() || "Sie";
  const namePt = other.name.trim() || "Eles";
  const out: BrakeRemark[] = [];
  const used = new Set<number>();
  for (let i = 0; i < me.d.length; i++) {
    let j = -1;
    if (corners && corners.length) {
      const c = cornerOf(me.d[i], corners);
      if (c) j = other.d.findIndex((x, k) => !used.has(k) && cornerOf(x, corners) === c);
    } else {
      let bd = 80;
      for (let k = 0; k < other.d.length; k++) {
        const x = Math.abs(other.d[k] - me.d[i]);
        if (!used.has(k) && x < bd) {
          bd = x;
          j = k;
        }
      }
    }
    if (j < 0) continue;
    used.add(j);
    const diff = other.d[j] - me.d[i];
    const dv = other.vmin[j] - me.vmin[i];
    const m = Math.round(Math.abs(diff));
    const sp = speed(Math.abs(dv));
    let en = "";
    let es = "";
    let de = "";
    let pt = "";
    if (diff > 8 && dv > 0.8) {
      en = `${name} brakes ${m} m later and is ${sp} faster at the slowest point. Brake a little later (5-10 m more each lap) and come off the brake sooner to carry speed in.`;
      es = `${nameEs} frena ${m} m más tarde y va ${sp} más rápido en el punto más lento. Frena un poco más tarde (5-10 m más cada vuelta) y suelta antes el freno para llevar velocidad.`;
      de = `${nameDe} bremst ${m} m später und ist am langsamsten Punkt ${sp} schneller. Bremse etwas später (jede Runde 5-10 m mehr) und geh früher von der Bremse, um Tempo mitzunehmen.`;
      pt = `${namePt} freia ${m} m mais tarde e está ${sp} mais rápido no ponto mais lento. Freie um pouco mais tarde (5-10 m a mais a cada volta) e solte o freio antes para levar velocidade.`;
    } else if (diff > 8) {
      en = `${name} brakes ${m} m later than you. Move your braking point a few metres later each lap until it costs you the exit.`;
      es = `${nameEs} frena ${m} m más tarde que tú. Retrasa tu punto de frenada unos metros cada vuelta hasta que te cueste la salida.`;
      de = `${nameDe} bremst ${m} m später als du. Verschiebe deinen Bremspunkt jede Runde ein paar Meter nach hinten, bis es dich den Ausgang kostet.`;
      pt = `${namePt} freia ${m} m mais tarde que você. Atrase seu ponto de frenagem alguns metros a cada volta até custar a saída.`;
    } else if (diff < -8 && dv > 0.8) {
      en = `You brake ${m} m later than ${name} but are ${sp} slower in the corner: you go in too fast and lose the exit. Brake earlier and think about the exit.`;
      es = `Frenas ${m} m más tarde que ${nameEs} pero vas ${sp} más lento en la curva: entras demasiado rápido y pierdes la salida. Frena antes y piensa en la salida.`;
      de = `Du bremst ${m} m später als ${nameDe}, bist in der Kurve aber ${sp} langsamer: Du fährst zu schnell hinein und verlierst den Ausgang. Bremse früher und denk an den Ausgang.`;
      pt = `Você freia ${m} m mais tarde que ${namePt}, mas está ${sp} mais lento na curva: entra rápido demais e perde a saída. Freie antes e pense na saída.`;
    } else if (dv > 0.8) {
      en = `You brake at the same place, but ${name} is ${sp} faster at the slowest point: release the brake sooner and let the car roll through the corner.`;
      es = `Frenáis en el mismo sitio, pero ${nameEs} va ${sp} más rápido en el punto más lento: suelta antes el freno y deja rodar el coche en la curva.`;
      de = `Ihr bremst an derselben Stelle, aber ${nameDe} ist am langsamsten Punkt ${sp} schneller: Löse die Bremse früher und lass das Auto durch die Kurve rollen.`;
      pt = `Vocês freiam no mesmo ponto, mas ${namePt} está ${sp} mais rápido no ponto mais lento: solte o freio antes e deixe o carro rolar pela curva.`;
    } else continue;
    out.push({ corner: i + 1, d: me.d[i], diff, dv, en, es, de, pt });
  }
  return out;
}

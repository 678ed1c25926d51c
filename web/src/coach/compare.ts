// Corner-by-corner comparison of a lap with a reference lap, with one tip per corner.
import { brakeZones, lapSeries, type PageLap, type Row, type Zone } from "./laps";

export interface Corner {
  n: number;
  lost: number;
  dd: number | null; // braking point difference, m (negative: earlier)
  dvmin: number | null; // minimum speed difference, m/s (negative: slower)
  vmin: number | null; // the judged lap's own minimum speed in the corner, m/s
  phase: "braking" | "entry" | "apex" | "exit";
  phases: Record<"braking" | "entry" | "apex" | "exit", number>; // time lost per phase, s
  tip: { en: string; es: string; de: string; pt: string } | null;
}

type S = (Row | undefined)[];
const T = (s: S, k: number) => s[k]?.[1];

function span(a: S, b: S, i: number, j: number): number | null {
  const a0 = T(a, i), a1 = T(a, j), b0 = T(b, i), b1 = T(b, j);
  if (a0 == null || a1 == null || b0 == null || b1 == null) return null;
  return a1 - a0 - (b1 - b0);
}

function peak(s: S, from: number, to: number): [number, number] {
  let pv = -1, pi = from;
  for (let k = from; k <= to; k++) {
    const r = s[k];
    if (r && r[3] > pv) {
      pv = r[3];
      pi = k;
    }
  }
  return [Math.max(0, pv), pi];
}

function releaseOf(s: S, from: number, limit: number): number {
  for (let k = from; k <= limit; k++) if (s[k] && s[k]![3] < 0.05) return k;
  return limit;
}

function coast(s: S, i0: number, i1: number): number {
  let n = 0;
  for (let k = i0; k <= i1; k++) if (s[k] && s[k]![2] < 0.05 && s[k]![3] < 0.05) n++;
  return n * 5;
}

function pickup(s: S, from: number, to: number): number {
  for (let k = from; k <= to; k++) if (s[k] && s[k]![2] > 0.5) return k;
  return to;
}

/** Compares lap A (judged) with B (reference). `unit` converts m/s to the user's speed unit. */
export function coachCompare(A: PageLap, B: PageLap, unit: (ms: number) => number, unitName: string): Corner[] {
  const sA = lapSeries(A);
  const sB = lapSeries(B);
  const n = Math.min(sA.length, sB.length);
  const zB = brakeZones(sB);
  const zA = brakeZones(sA);
  const out: Corner[] = [];
  zB.forEach((z: Zone, ci) => {
    let m: Zone | null = null;
    for (const a of zA) if (Math.abs(a.i - z.i) <= 20 && (!m || Math.abs(a.i - z.i) < Math.abs(m.i - z.i))) m = a;
    const i0 = Math.max(0, z.i - 10);
    const i1 = Math.min(n - 1, z.imin + 30);
    if (!sA[i0] || !sA[i1] || !sB[i0] || !sB[i1]) return;
    const lost = span(sA, sB, i0, i1);
    if (lost == null) return;
    const dd = m ? (m.i - z.i) * 5 : null;
    const dvmin = m ? m.vmin - z.vmin : null;
    const [pb, ipb] = peak(sB, z.i, z.imin);
    const rel = Math.min(releaseOf(sB, ipb, z.imin), z.imin);
    const a0 = Math.max(rel, z.imin - 4);
    const a1 = Math.min(i1, z.imin + 4);
    const phases: [Corner["phase"], number][] = [
      ["braking", span(sA, sB, i0, rel) ?? 0],
      ["entry", span(sA, sB, rel, a0) ?? 0],
      ["apex", span(sA, sB, a0, a1) ?? 0],
      ["exit", span(sA, sB, a1, i1) ?? 0],
    ];
    const byPhase = Object.fromEntries(phases) as Corner["phases"];
    phases.sort((x, y) => y[1] - x[1]);
    const phase = phases[0][0];
    let tip: Corner["tip"] = null;
    if (lost > 0.03) {
      const r = (x: number) => Math.round(x);
      const [pa, ipa] = m ? peak(sA, m.i, m.imin) : [0, 0];
      const relA = m ? Math.min(releaseOf(sA, ipa, m.imin), m.imin) : 0;
      const trailA = m ? (relA - ipa) * 5 : 0;
      const trailB = (rel - ipb) * 5;
      const coastA = coast(sA, i0, i1);
      const coastB = coast(sB, i0, i1);
      const late = (pickup(sA, z.imin, i1) - pickup(sB, z.imin, i1)) * 5;
      if (phase === "braking") {
        if (dd != null && dd < -6) tip = { en: `Brake ${r(-dd)} m later`, es: `Frena ${r(-dd)} m más tarde`, de: `${r(-dd)} m später bremsen`, pt: `Frear ${r(-dd)} m mais tarde` };
        else if (m && pa < pb - 0.1)
          tip = {
            en: `Brake harder at first (${r(pa * 100)}% vs ${r(pb * 100)}%)`,
            es: `Frena más fuerte al principio (${r(pa * 100)}% vs ${r(pb * 100)}%)`,
            de: `Anfangs härter bremsen (${r(pa * 100)} % gegen ${r(pb * 100)} %)`,
            pt: `Frear mais forte no início (${r(pa * 100)}% vs ${r(pb * 100)}%)`,
          };
        else if (dd != null && dd > 6)
          tip = {
            en: `You braked ${r(dd)} m too late and lost the corner: brake earlier`,
            es: `Frenaste ${r(dd)} m demasiado tarde y perdiste la curva: frena antes`,
            de: `Du hast ${r(dd)} m zu spät gebremst und die Kurve verloren: früher bremsen`,
            pt: `Você freou ${r(dd)} m tarde demais e perdeu a curva: freie antes`,
          };
        else tip = { en: "Brake a little later and harder", es: "Frena un poco más tarde y más fuerte", de: "Etwas später und härter bremsen", pt: "Frear um pouco mais tarde e mais forte" };
      } else if (phase === "entry") {
        if (trailB - trailA >= 15)
          tip = {
            en: `Release the brake more gradually into the turn (trail braking: ${r(trailA)} m vs ${r(trailB)} m)`,
            es: `Suelta el freno más progresivamente al entrar (trail braking: ${r(trailA)} m vs ${r(trailB)} m)`,
            de: `Die Bremse beim Einlenken allmählicher lösen (Trail-Braking: ${r(trailA)} m gegen ${r(trailB)} m)`,
            pt: `Solte o freio mais gradualmente na entrada (trail braking: ${r(trailA)} m vs ${r(trailB)} m)`,
          };
        else if (coastA - coastB >= 10)
          tip = {
            en: `Do not coast before the apex: ${r(coastA)} m without throttle or brake (reference ${r(coastB)} m)`,
            es: `No vayas sin pedales antes del vértice: ${r(coastA)} m sin gas ni freno (referencia ${r(coastB)} m)`,
            de: `Vor dem Scheitelpunkt nicht rollen: ${r(coastA)} m ohne Gas und Bremse (Referenz ${r(coastB)} m)`,
            pt: `Não vá sem pedais antes do ápice: ${r(coastA)} m sem acelerador nem freio (referência ${r(coastB)} m)`,
          };
        else tip = { en: "Carry more speed into the turn", es: "Entra con más velocidad en la curva", de: "Mit mehr Tempo in die Kurve", pt: "Entre com mais velocidade na curva" };
      } else if (phase === "apex") {
        const d = dvmin != null ? unit(-dvmin) : 0;
        if (d > 2)
          tip = {
            en: `Carry ${r(d)} ${unitName} more through the apex`,
            es: `Lleva ${r(d)} ${unitName} más por el vértice`,
            de: `${r(d)} ${unitName} mehr durch den Scheitelpunkt mitnehmen`,
            pt: `Leve ${r(d)} ${unitName} a mais pelo ápice`,
          };
        else tip = { en: "A rounder, faster line through the apex", es: "Una trazada más redonda y rápida en el vértice", de: "Eine rundere, schnellere Linie durch den Scheitelpunkt", pt: "Um traçado mais redondo e rápido no ápice" };
      } else {
        if (late >= 8) tip = { en: `Get on the throttle ${r(late)} m earlier`, es: `Acelera ${r(late)} m antes`, de: `${r(late)} m früher ans Gas`, pt: `Acelere ${r(late)} m antes` };
        else if (coastA - coastB >= 10)
          tip = { en: "Do not wait between the brake and the throttle", es: "No esperes entre el freno y el acelerador", de: "Zwischen Bremse und Gas nicht warten", pt: "Não espere entre o freio e o acelerador" };
        else tip = { en: "Full throttle sooner on exit", es: "Gas a fondo antes a la salida", de: "Am Ausgang früher Vollgas", pt: "Acelerador a fundo mais cedo na saída" };
      }
    }
    out.push({ n: ci + 1, lost, dd, dvmin, vmin: m ? m.vmin : null, phase, phases: byPhase, tip });
  });
  return out;
}

/** The reference for a lap: the fastest recorded lap, or the fastest other one when the lap is the fastest. */
export function coachRef(laps: PageLap[], lap: PageLap | null): PageLap | null {
  let best: PageLap | null = null;
  for (const l of laps) if (!best || l.time < best.time) best = l;
  if (best && lap && best === lap) {
    let other: PageLap | null = null;
    for (const l of laps) if (l !== lap && (!other || l.time < other.time)) other = l;
    return other;
  }
  return best;
}

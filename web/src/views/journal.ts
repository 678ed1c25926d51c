// The journal's records as the page receives them (race reports, track book, notes) and the small
// pure helpers that format them.

// Race reports are declared once, with their reader, in the race analysis.
export type { CarBrakes, IncEvent, RaceLap, RaceReport, RaceResult } from "../analysis/report";
import type { RaceReport } from "../analysis/report";

export interface BookEntry {
  car: string;
  carId: number;
  track: string;
  trackId: number;
  laps: number;
  best?: number;
  fuel?: number;
  tank?: number;
  races?: number;
  updated: string;
  game?: string;
}

export interface CornerNote {
  n: number;
  dist: number;
  name?: string;
  note: string;
}

export interface TrackNotes {
  trackId: number;
  track: string;
  general?: string;
  corners?: CornerNote[];
  updated?: string;
}

/** The tracks that can carry notes: those of the book, those with notes and the current session's. */
export function noteTracks(book: BookEntry[], notes: Record<string, TrackNotes>, current?: { id: number; name: string }): { id: number; name: string }[] {
  const out = new Map<number, string>();
  for (const n of Object.values(notes)) if (n.trackId >= 1) out.set(n.trackId, n.track || "#" + n.trackId);
  for (const e of book) if (e.trackId >= 1 && !out.has(e.trackId)) out.set(e.trackId, e.track);
  if (current && current.id >= 1 && !out.has(current.id)) out.set(current.id, current.name);
  return [...out.entries()].map(([id, name]) => ({ id, name })).sort((a, b) => a.name.localeCompare(b.name));
}

/** "DNF", "P3 (+4)", "P2 (−1)" or "P5": the finish and the places gained. */
export function headline(r: Pick<RaceReport, "start" | "finish"> & { dnf?: boolean }): string {
  if (r.dnf) return "DNF";
  const g = r.start - r.finish;
  if (!r.start || g === 0) return "P" + r.finish;
  return `P${r.finish} (${g > 0 ? "+" : "−"}${Math.abs(g)})`;
}

/** A signed whole number with a real minus sign ("+38", "−12", "0"). */
export function signedInt(v: number | undefined): string {
  if (!v) return "0";
  return (v > 0 ? "+" : "−") + Math.abs(v);
}

/** Local date and time as "2026-01-31 20:15" (independent of the browser's locale). */
export function when(ms: number): string {
  const d = new Date(ms);
  if (!Number.isFinite(d.getTime()) || ms <= 0) return "—";
  const p = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`;
}


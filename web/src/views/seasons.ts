// The season schedules from iRacing's data API, shared by the calendar and the series views.
import { getJSON, type Reply } from "../api";

export interface Week {
  week: number;
  start: string; // YYYY-MM-DD
  track: string;
}

export interface Season {
  id: number;
  series: string;
  name: string;
  weeks: Week[];
}

function str(v: unknown): string {
  return typeof v === "string" ? v : v == null ? "" : String(v);
}

/** Reads the seasons list; entries that do not look like seasons are left out. */
export function readSeasons(data: unknown): Season[] {
  const list: unknown[] = Array.isArray(data) ? data : Array.isArray((data as any)?.seasons) ? (data as any).seasons : [];
  const out: Season[] = [];
  for (const s of list) {
    if (!s || typeof s !== "object") continue;
    const o = s as any;
    const weeks: Week[] = (Array.isArray(o.schedules) ? o.schedules : [])
      .filter((w: any) => w && typeof w === "object")
      .map((w: any) => ({
        week: Number(w.race_week_num ?? 0),
        start: str(w.start_date).slice(0, 10),
        track: [str(w.track?.track_name), str(w.track?.config_name)].filter((x) => x && x !== "N/A").join(" · "),
      }))
      .sort((a: Week, b: Week) => a.week - b.week);
    out.push({ id: Number(o.season_id ?? 0), series: str(o.series_name || o.season_name), name: str(o.season_name), weeks });
  }
  return out.sort((a, b) => a.series.localeCompare(b.series));
}

/** The week running on `day` (YYYY-MM-DD) and the one after it. */
export function weekOf(s: Season, day: string): { now?: Week; next?: Week } {
  let idx = -1;
  for (let i = 0; i < s.weeks.length; i++) if (s.weeks[i].start && s.weeks[i].start <= day) idx = i;
  if (idx < 0) return { next: s.weeks[0] };
  return { now: s.weeks[idx], next: s.weeks[idx + 1] };
}

export function today(): string {
  const d = new Date();
  return new Date(d.getTime() - d.getTimezoneOffset() * 60000).toISOString().slice(0, 10);
}

export async function loadSeasons(): Promise<Reply<Season[]>> {
  const r = await getJSON("/api/iracing/series/seasons?include_series=true");
  if (!r.ok) return { ...r, data: null };
  return { ...r, data: readSeasons(r.data) };
}

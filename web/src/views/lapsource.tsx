// The laps the analysis views offer: the laps this screen recorded in the session, and the laps the
// program recorded on this PC (/api/recorded), each read and checked before use.
import { useEffect, useState } from "preact/hooks";
import { getJSON } from "../api";
import { app, events } from "../app/state";
import { t } from "../app/i18n";
import { lapTime } from "../app/units";
import type { PageLap } from "../coach/laps";
import { readLapList, readStoredLap, type LapListItem, type StoredLap } from "../coach/traces";
import { useEvents } from "../widgets/base";

export interface Choice {
  id: string; // "p:<n>:<time>" for a lap of this screen, "r:<id>" for a lap of the program
  label: string;
  group: string;
  track: string;
  n: number;
  time: number;
  valid: boolean; // a lap to compare against: valid, whole and out of the pits
}

export const pageId = (l: PageLap) => `p:${l.n}:${l.time}`;

/** A date in the browser's own form; the ISO form where the browser has no usable locale. */
export function dateText(ms: number, time = false): string {
  const d = new Date(ms);
  try {
    return time ? d.toLocaleString() : d.toLocaleDateString();
  } catch {
    const iso = d.toISOString();
    return time ? iso.slice(0, 16).replace("T", " ") : iso.slice(0, 10);
  }
}

/**
 * The laps shown before the driver picks: this screen's last lap against its fastest other lap. Where
 * this screen has no other lap, lap B is the program's fastest whole valid lap of this track; without
 * laps of this screen, the program's newest lap of this track is lap A.
 */
export function defaultPair(choices: Choice[], pageA: string | null, pageB: string | null): [string | null, string | null] {
  if (pageA && pageB) return [pageA, pageB];
  const here = String(app.S?.WeekendInfo?.TrackDisplayName ?? "");
  const a = pageA ? choices.find((c) => c.id === pageA) : undefined;
  // The program records the laps this screen sees too: never the same lap against itself.
  const same = (c: Choice) => !!a && c.n === a.n && Math.abs(c.time - a.time) < 0.0005;
  const rec = choices.filter((c) => c.id.startsWith("r:") && (!here || c.track.startsWith(here)) && !same(c));
  if (!rec.length) return [pageA, null];
  const first = pageA ? null : rec[0];
  // The fastest whole valid other lap: a lap joined halfway or through the pits is no reference.
  let b: Choice | null = null;
  for (const c of rec) if (c !== first && c.valid && (!b || c.time < b.time)) b = c;
  return [pageA ?? first!.id, b?.id ?? null];
}

const cache = new Map<string, StoredLap>();

/** The choices, newest first: this session's laps, then the recorded ones (loaded once per view). */
export function useLapChoices(): { choices: Choice[]; listProblem: string | null } {
  useEvents(events.session);
  const [list, setList] = useState<LapListItem[]>([]);
  const [problem, setProblem] = useState<string | null>(null);
  const [, tick] = useState(0);
  // New laps of this screen show up as they are finished.
  useEffect(() => {
    let seen = app.race.laps.version;
    return events.frame.on(() => {
      if (app.race.laps.version !== seen) {
        seen = app.race.laps.version;
        tick((n) => n + 1);
      }
    });
  }, []);
  useEffect(() => {
    if (app.MODE !== "bridge" || app.REMOTE) return;
    getJSON("/api/recorded").then((r) => (r.ok ? setList(readLapList(r.data)) : setProblem(t("l.recordedUnavailable"))));
  }, []);
  const here = String(app.S?.WeekendInfo?.TrackDisplayName ?? "");
  const page: Choice[] = [...app.race.laps.laps].reverse().map((l) => ({
    id: pageId(l),
    label: `${t("l.lap")} ${l.n} · ${lapTime(l.time)}${l.pit ? " · pit" : ""}`,
    group: t("l.thisSession"),
    track: here,
    n: l.n,
    time: l.time,
    valid: true,
  }));
  // The program lists its laps newest first.
  const stored: Choice[] = list.map((l) => ({
    id: "r:" + l.id,
    label: `${l.track || "?"} · ${t("l.lap")} ${l.n} · ${lapTime(l.time)}${!l.valid ? " ✗" : l.clean ? "" : " ~"} · ${l.started ? dateText(l.started) : ""}`,
    group: l.car || t("l.recordedHere"),
    track: l.track,
    n: l.n,
    time: l.time,
    valid: l.valid && l.clean,
  }));
  return { choices: [...page, ...stored], listProblem: problem };
}

/** The lap behind a choice: at once for this screen's laps, after loading for the program's. */
export function useLap(id: string | null): { lap: PageLap | null; stored: StoredLap | null; problem: string | null; loading: boolean } {
  const [state, setState] = useState<{ id: string | null; stored: StoredLap | null; problem: string | null; loading: boolean }>({
    id: null,
    stored: null,
    problem: null,
    loading: false,
  });
  useEffect(() => {
    if (!id || !id.startsWith("r:")) return;
    const key = id.slice(2);
    const hit = cache.get(key);
    if (hit) {
      setState({ id, stored: hit, problem: null, loading: false });
      return;
    }
    setState({ id, stored: null, problem: null, loading: true });
    getJSON("/api/recorded?id=" + encodeURIComponent(key)).then((r) => {
      // An answer that is not JSON is read as no lap, which says what is wrong with it.
      if (!r.ok && !(r.status >= 200 && r.status < 300)) {
        setState({ id, stored: null, problem: r.error, loading: false });
        return;
      }
      const got = readStoredLap(r.data);
      if (got.lap) cache.set(key, got.lap);
      setState({ id, stored: got.lap, problem: got.problem, loading: false });
    });
  }, [id]);
  if (!id) return { lap: null, stored: null, problem: null, loading: false };
  if (id.startsWith("p:")) {
    const lap = app.race.laps.laps.find((l) => pageId(l) === id) ?? null;
    return { lap, stored: null, problem: lap ? null : t("l.lapGone"), loading: false };
  }
  if (state.id !== id) return { lap: null, stored: null, problem: null, loading: true };
  return { lap: state.stored?.lap ?? null, stored: state.stored, problem: state.problem, loading: state.loading };
}

export function LapSelect(props: { label: string; value: string | null; choices: Choice[]; onChange: (id: string) => void; name: string }) {
  const groups = new Map<string, Choice[]>();
  for (const c of props.choices) {
    const g = groups.get(c.group) ?? [];
    g.push(c);
    groups.set(c.group, g);
  }
  return (
    <label class="lapsel">
      <span>{props.label}</span>
      <select name={props.name} value={props.value ?? ""} onChange={(e) => props.onChange((e.target as HTMLSelectElement).value)}>
        <option value="">—</option>
        {[...groups.entries()].map(([g, cs]) => (
          <optgroup key={g} label={g}>
            {cs.map((c) => (
              <option key={c.id} value={c.id}>
                {c.label}
              </option>
            ))}
          </optgroup>
        ))}
      </select>
    </label>
  );
}

// The account's sync bundle in the page: the profile's files as the PC sends them (an object from file
// name to the Base64 of the file's JSON text, names in ascending order, gzipped and sealed with the data
// key), and the changes the page makes to them (settings keys, track notes, deleted and un-cut races).
import { fromBase64, gunzip, gzip, toBase64 } from "./keys";

const enc = new TextEncoder();
const dec = new TextDecoder("utf-8", { fatal: true });

/** One file of the bundle: its text as held (kept byte for byte while unchanged) and its JSON value. */
export interface BundleFile {
  text: string;
  value: unknown;
}

export type Files = Map<string, BundleFile>;

/** Seals and opens with the account's data key (the account scheme's additional data). */
export interface Sealer {
  seal(plain: Uint8Array): Promise<string>;
  open(sealed: string): Promise<Uint8Array>;
}

export function fileOf(value: unknown): BundleFile {
  return { text: JSON.stringify(value, null, 2), value };
}

/** The JSON text of the bundle object: members in ascending name order. */
export function bundleJSON(files: Files): string {
  const names = Array.from(files.keys()).sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  const obj: Record<string, string> = {};
  for (const n of names) obj[n] = toBase64(enc.encode(files.get(n)!.text));
  return JSON.stringify(obj);
}

/** Reads the bundle object; a member that is not Base64 of UTF-8 JSON text is dropped. */
export function parseBundle(text: string): Files {
  const out: Files = new Map();
  const obj = JSON.parse(text);
  if (!obj || typeof obj !== "object" || Array.isArray(obj)) throw new Error("the bundle could not be read");
  for (const [name, b64] of Object.entries(obj)) {
    if (typeof b64 !== "string") continue;
    try {
      const t = dec.decode(fromBase64(b64));
      out.set(name, { text: t, value: JSON.parse(t) });
    } catch {
      /* not decodable: left out */
    }
  }
  return out;
}

export async function encodeBundle(files: Files, sealer: Sealer): Promise<string> {
  return sealer.seal(await gzip(enc.encode(bundleJSON(files))));
}

export async function decodeBundle(blob: string, sealer: Sealer): Promise<Files> {
  let plain: Uint8Array;
  try {
    plain = await sealer.open(blob);
  } catch {
    throw new Error("could not decrypt your data (was the password changed on another PC? sign in again)");
  }
  return parseBundle(new TextDecoder().decode(await gunzip(plain)));
}

// ---- the changes the page makes ----

export interface CornerNote {
  n: number;
  dist: number;
  name?: string;
  note: string;
}

export interface TrackNotes {
  trackId: number;
  track?: string;
  general?: string;
  corners?: CornerNote[];
  updated?: string;
}

/** A change made on this device, applied to the files at once and kept until a push succeeds. */
export type Change =
  | { kind: "local"; values: Record<string, unknown> }
  | { kind: "note"; trackId: number; notes: TrackNotes | null }
  | { kind: "delRace"; id: string }
  | { kind: "uncutRace"; id: string };

/** Control characters other than the line feed removed, blanks trimmed, cut to `max` code points. */
export function cleanText(s: unknown, max: number): string {
  if (typeof s !== "string") return "";
  const t = s.replace(/[\u0000-\u0009\u000b-\u001f]/g, "").trim();
  const cps = Array.from(t);
  return cps.length > max ? cps.slice(0, max).join("").trim() : t;
}

/** A posted note cleaned as the PC cleans it; null when nothing is left (the track's entry goes). */
export function cleanNotes(n: TrackNotes, now: Date): TrackNotes | null {
  const corners: CornerNote[] = [];
  for (const c of Array.isArray(n.corners) ? n.corners : []) {
    if (corners.length >= 60 || !c || typeof c !== "object") break;
    const note = cleanText(c.note, 300);
    const num = Number(c.n);
    const dist = Number(c.dist);
    if (!note || !Number.isInteger(num) || num < 0 || num > 99 || !(dist >= 0 && dist < 50000)) continue;
    const name = cleanText(c.name, 40);
    corners.push(name ? { n: num, dist, name, note } : { n: num, dist, note });
  }
  const general = cleanText(n.general, 2000);
  if (!general && corners.length === 0) return null;
  const out: TrackNotes = { trackId: n.trackId, track: cleanText(n.track, 120), updated: now.toISOString().replace(/\.\d{3}Z$/, "Z") };
  if (general) out.general = general;
  if (corners.length) out.corners = corners;
  return out;
}

function objectOf(v: unknown): Record<string, unknown> {
  return v && typeof v === "object" && !Array.isArray(v) ? { ...(v as Record<string, unknown>) } : {};
}

/** Applies one change to the files (changed files get new text; others keep theirs). */
export function applyChange(files: Files, c: Change): void {
  switch (c.kind) {
    case "local": {
      const local = objectOf(files.get("local.json")?.value);
      for (const [k, v] of Object.entries(c.values)) {
        if (v === null || v === undefined) delete local[k];
        else local[k] = v;
      }
      files.set("local.json", fileOf(local));
      break;
    }
    case "note": {
      const notes = objectOf(files.get("notes.json")?.value);
      if (c.notes) notes[String(c.trackId)] = c.notes;
      else delete notes[String(c.trackId)];
      files.set("notes.json", fileOf(notes));
      break;
    }
    case "delRace":
    case "uncutRace": {
      const cur = files.get("races.json")?.value;
      if (!Array.isArray(cur)) break;
      let touched = false;
      let races = cur as Record<string, unknown>[];
      if (c.kind === "delRace") {
        const next = races.filter((r) => !(r && r.id === c.id));
        touched = next.length !== races.length;
        races = next;
      } else {
        races = races.map((r) => {
          if (!r || r.id !== c.id || !Array.isArray(r.laps)) return r;
          touched = true;
          // Laps without incident points lose their cut marks (as the PC does).
          const laps = (r.laps as Record<string, unknown>[]).map((l) => {
            if (!l || typeof l !== "object" || Number(l.i ?? 0) > 0 || !("cut" in l)) return l;
            const { cut: _cut, ...rest } = l;
            return rest;
          });
          return { ...r, laps };
        });
      }
      if (touched) files.set("races.json", fileOf(races));
      break;
    }
  }
}

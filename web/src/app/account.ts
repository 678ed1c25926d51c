// The page's side of the product account and the lap stores: the account routes of the local server
// (/api/sync, /api/sync/get) and the own lap store's settings (/api/cloud). The page never holds the
// account token for these: the program relays the reads it allows. Each call resolves with the reply's
// data or rejects with an ApiError holding the text to show (see api.ts).
import { getJSON, postJSON, unwrap } from "../api";

export interface AccountStatus {
  ready: boolean;
  signedIn: boolean;
  id: string;
  email: string;
  display: string;
  nameKind: string;
  autoSync: boolean;
  lapsToAccount: boolean;
  admin: boolean;
  verified: boolean;
  mail: boolean;
  twoFactor: boolean;
  recoveryLeft: number;
  version: number;
  conflict: boolean;
  error: string;
  lastSync?: number;
}

export interface CloudStatus {
  url: string;
  hasKey: boolean;
  enabled: boolean;
  waiting: number;
  sent: number;
  error: string;
  last: number | null;
}

/** A lap as the lap store lists it. */
export interface StoredLap {
  id: string;
  n?: number;
  time?: number;
  valid?: boolean;
  pit?: boolean;
  inc?: number;
  fuel?: number;
}

/** A session as the lap store lists it, with its laps. */
export interface StoredSession {
  id: string;
  started?: number;
  track?: string;
  trackConfig?: string;
  car?: string;
  kind?: string;
  game?: string;
  lapCount?: number;
  best?: number | null;
  laps: StoredLap[];
}

/** The account's status. */
export async function accountStatus(): Promise<AccountStatus> {
  return unwrap(await getJSON<AccountStatus>("/api/sync"));
}

/** One action of /api/sync; resolves with its reply (usually the new status), rejects with the error text. */
export async function accountAction(body: Record<string, unknown>): Promise<any> {
  return unwrap(await postJSON("/api/sync", body));
}

/** A read (or one of the marking requests) on the product's server, relayed with the account's token. */
export async function relay(path: string, body?: Record<string, unknown>): Promise<any> {
  const url = "/api/sync/get?p=" + encodeURIComponent(path);
  return unwrap(await (body ? postJSON(url, body) : getJSON(url)));
}

function arr(v: unknown): any[] {
  return Array.isArray(v) ? v : [];
}

/** Reads a session list reply: `{sessions: [...]}` or a bare list; entries without an id are left out. */
export function parseSessions(reply: unknown): StoredSession[] {
  const list = Array.isArray(reply) ? reply : arr((reply as any)?.sessions);
  const out: StoredSession[] = [];
  for (const s of list) {
    if (!s || typeof s.id !== "string" || !s.id) continue;
    const laps: StoredLap[] = arr(s.laps)
      .filter((l) => l && typeof l.id === "string")
      .map((l) => ({ ...l }));
    laps.sort((a, b) => (a.n ?? 0) - (b.n ?? 0));
    out.push({ ...s, laps, lapCount: typeof s.lapCount === "number" ? s.lapCount : laps.length });
  }
  out.sort((a, b) => (b.started ?? 0) - (a.started ?? 0));
  return out;
}

/** The sessions stored for the account, newest first (the laps and coach views use this too). */
export async function accountSessions(limit = 50): Promise<StoredSession[]> {
  return parseSessions(await relay("/api/sessions?limit=" + limit));
}

/** Marks a stored lap valid or not. */
export async function markLap(id: string, valid: boolean): Promise<void> {
  await relay("/api/laps/" + encodeURIComponent(id) + "/valid", { valid });
}

/** The fastest valid lap of a session that did not start or end in the pits. */
export function bestLap(s: StoredSession): StoredLap | null {
  let best: StoredLap | null = null;
  for (const l of s.laps) {
    if (!l.valid || l.pit || !(typeof l.time === "number" && l.time > 0)) continue;
    if (!best || l.time < (best.time as number)) best = l;
  }
  return best;
}

export async function cloudStatus(): Promise<CloudStatus> {
  return unwrap(await getJSON<CloudStatus>("/api/cloud"));
}

export async function cloudAction(body: Record<string, unknown>): Promise<any> {
  return unwrap(await postJSON("/api/cloud", body));
}

/** Password rules of registration and password change; the error key, or "" when it passes. */
export function passwordProblem(pw: string): "" | "short" | "long" {
  if ([...pw].length < 10) return "short";
  if (new TextEncoder().encode(pw).length > 200) return "long";
  return "";
}

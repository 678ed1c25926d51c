// Web storage helpers. Every key of this application begins with "gn." and holds JSON.
export function load<T>(key: string, fallback: T): T {
  try {
    const raw = globalThis.localStorage?.getItem("gn." + key);
    if (raw == null) return fallback;
    return JSON.parse(raw) as T;
  } catch {
    return fallback;
  }
}

/** Keys that belong to the active profile (kept by the server as the profile's browser storage). */
export const PROFILE_KEYS = ["order", "hiddenW", "units", "theme", "beepHere", "shift", "maplayers", "plan", "setSec"];

let onProfileKey: ((key: string, value: unknown) => void) | null = null;
export function setProfileKeyHook(fn: ((key: string, value: unknown) => void) | null): void {
  onProfileKey = fn;
}

export function profileKeys(): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const k of PROFILE_KEYS) {
    const v = load<unknown>(k, undefined);
    if (v !== undefined) out["gn." + k] = v;
  }
  return out;
}

export function save(key: string, value: unknown): void {
  if (onProfileKey && PROFILE_KEYS.includes(key)) onProfileKey(key, value ?? null);
  try {
    if (value === undefined || value === null) globalThis.localStorage?.removeItem("gn." + key);
    else globalThis.localStorage?.setItem("gn." + key, JSON.stringify(value));
  } catch {
    /* storage full or blocked: the setting lives for this page only */
  }
}

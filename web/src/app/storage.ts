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

export function save(key: string, value: unknown): void {
  try {
    if (value === undefined || value === null) globalThis.localStorage?.removeItem("gn." + key);
    else globalThis.localStorage?.setItem("gn." + key, JSON.stringify(value));
  } catch {
    /* storage full or blocked: the setting lives for this page only */
  }
}

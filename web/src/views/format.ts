// Small pure texts the views share: dates, lap times, sizes, and the only addresses used as links.

/** A date as the user's calendar shows it ("" for none). */
export function dateText(ms: number | string | undefined | null): string {
  if (ms == null || ms === "" || ms === 0) return "";
  const d = new Date(ms);
  if (isNaN(d.getTime())) return "";
  try {
    return d.toLocaleDateString(undefined, { year: "numeric", month: "short", day: "numeric" });
  } catch {
    return d.toISOString().slice(0, 10);
  }
}

/** Only https addresses are used as links and pictures. */
export function safeURL(u: unknown): string {
  return typeof u === "string" && /^https:\/\/[^\s]+$/i.test(u) ? u : "";
}

/** Seconds as a lap time "m:ss.mmm". */
export function lapText(s: number): string {
  if (!(s > 0)) return "—";
  const m = Math.floor(s / 60);
  const rest = s - m * 60;
  return m + ":" + (rest < 10 ? "0" : "") + rest.toFixed(3);
}

/** Bytes as "12.3 KB". */
export function sizeText(n: number): string {
  if (n < 1024) return n + " B";
  if (n < 1024 * 1024) return (n / 1024).toFixed(1) + " KB";
  return (n / 1024 / 1024).toFixed(1) + " MB";
}

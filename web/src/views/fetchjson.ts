// Requests of the views that reach outside services through the local server: every reply shape ends
// as data or as one clear error text (the server's own "error", or what went wrong with the reply).
import { tr } from "../app/i18n";

export interface Reply<T> {
  ok: boolean;
  status: number;
  data: T | null;
  error: string;
}

/** Reads a reply: JSON data, or the error to show. */
export async function readReply<T>(r: Response): Promise<Reply<T>> {
  const text = await r.text().catch(() => "");
  let data: any = null;
  let parsed = false;
  try {
    data = text ? JSON.parse(text) : null;
    parsed = true;
  } catch {
    parsed = false;
  }
  if (r.ok && parsed) return { ok: true, status: r.status, data, error: "" };
  let error = "";
  if (parsed && data && typeof data === "object" && typeof data.error === "string" && data.error) error = data.error;
  else if (parsed && data && typeof data === "object" && typeof data.message === "string" && data.message) error = data.message;
  else if (!parsed) error = tr("The reply could not be read", "No se pudo leer la respuesta", "Die Antwort konnte nicht gelesen werden", "Não foi possível ler a resposta") + " (HTTP " + r.status + ")";
  else error = "HTTP " + r.status;
  if (r.status === 429) {
    const wait = r.headers.get("Retry-After");
    if (wait && !error.includes(wait)) error += " · " + tr("try again in", "reinténtalo en", "erneut versuchen in", "tente de novo em") + " " + wait + " s";
  }
  return { ok: false, status: r.status, data: parsed ? data : null, error };
}

export async function getJSON<T = any>(url: string): Promise<Reply<T>> {
  try {
    return await readReply<T>(await fetch(url, { cache: "no-store" }));
  } catch {
    return { ok: false, status: 0, data: null, error: tr("No answer from Vantor", "Vantor no responde", "Keine Antwort von Vantor", "Sem resposta do Vantor") };
  }
}

export async function postJSON<T = any>(url: string, body?: unknown): Promise<Reply<T>> {
  try {
    const r = await fetch(url, {
      method: "POST",
      headers: body === undefined ? undefined : { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return await readReply<T>(r);
  } catch {
    return { ok: false, status: 0, data: null, error: tr("No answer from Vantor", "Vantor no responde", "Keine Antwort von Vantor", "Sem resposta do Vantor") };
  }
}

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

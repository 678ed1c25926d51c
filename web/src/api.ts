// The page's one way to ask the program's routes (and, through them, the outside services).
//
// Contract: a request never throws. It resolves to a `Reply`: either `ok` with the parsed JSON in
// `data` (null for an empty body), or not ok with the HTTP `status` (0 when nothing answered) and
// `error`, the one text to show the user:
//   - the server's own `error` member (or `message`, as some outside services name it),
//   - a plain-text refusal exactly as the server wrote it (the program's HTTP core answers many
//     refusals, 401, 403 and 413 among them, in plain text),
//   - "The reply could not be read (HTTP n)" for a body that is neither (an HTML error page, cut JSON),
//   - "HTTP n" for a refusal without any text,
//   - "No answer from Vantor" when the request did not reach the program.
// A 429 carries the wait the server asks for. A refused reply keeps its parsed body in `data` (a 409
// that says how much would be lost, say), so a caller can tell more than the text.
//
// Code written as a chain of awaits inside one try passes a reply through `unwrap`, which gives the
// data or throws an `ApiError` holding the same text and status: one set of texts either way.
import { tr } from "./app/i18n";

export interface Reply<T> {
  ok: boolean;
  /** The HTTP status; 0 when the program did not answer. */
  status: number;
  data: T | null;
  /** "" when ok; otherwise the text to show. */
  error: string;
}

/** A refused request, as `unwrap` throws it. */
export class ApiError extends Error {
  constructor(
    message: string,
    readonly status: number,
  ) {
    super(message);
  }
}

/** The text of a request that never reached the program. */
export const noAnswer = () => tr("No answer from Vantor", "Vantor no responde", "Keine Antwort von Vantor", "Sem resposta do Vantor");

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
  const plain = text.trim();
  let error = "";
  if (parsed && data && typeof data === "object" && typeof data.error === "string" && data.error) error = data.error;
  else if (parsed && data && typeof data === "object" && typeof data.message === "string" && data.message) error = data.message;
  // A short refusal in words, not markup (an HTML page from a proxy says nothing the user can act on).
  else if (!parsed && !r.ok && plain && !plain.startsWith("<") && plain.length <= 500) error = plain;
  else if (!parsed) error = tr("The reply could not be read", "No se pudo leer la respuesta", "Die Antwort konnte nicht gelesen werden", "Não foi possível ler a resposta") + " (HTTP " + r.status + ")";
  else error = "HTTP " + r.status;
  if (r.status === 429) {
    const wait = r.headers.get("Retry-After");
    if (wait && !error.includes(wait)) error += " · " + tr("try again in", "reinténtalo en", "erneut versuchen in", "tente de novo em") + " " + wait + " s";
  }
  return { ok: false, status: r.status, data: parsed ? data : null, error };
}

/** Sends one request and reads its reply; never throws. */
export async function request<T = any>(url: string, init?: RequestInit): Promise<Reply<T>> {
  let r: Response;
  try {
    r = await fetch(url, init);
  } catch {
    return { ok: false, status: 0, data: null, error: noAnswer() };
  }
  return readReply<T>(r);
}

/** GETs `url`, never from the browser's cache. `init` adds to the request (a signal, say). */
export function getJSON<T = any>(url: string, init?: RequestInit): Promise<Reply<T>> {
  return request<T>(url, { cache: "no-store", ...init });
}

/**
 * POSTs `body`: as JSON, or as it is for form data and raw text; no body when undefined. `init` adds to
 * the request (`keepalive` for a page being left, say).
 */
export function postJSON<T = any>(url: string, body?: unknown, init?: RequestInit): Promise<Reply<T>> {
  const raw = body instanceof FormData || typeof body === "string";
  return request<T>(url, {
    method: "POST",
    headers: raw || body === undefined ? undefined : { "Content-Type": "application/json" },
    body: body === undefined ? undefined : raw ? (body as BodyInit) : JSON.stringify(body),
    ...init,
  });
}

/** The data of an ok reply; throws an ApiError with the reply's text and status otherwise. */
export function unwrap<T>(r: Reply<T>): T {
  if (!r.ok) throw new ApiError(r.error, r.status);
  return r.data as T;
}

/** The text of anything a catch receives: an ApiError's own text, or the thrown value's message. */
export function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

// Small request helpers of the library views (profiles, apps, radio, setups): JSON in, JSON out, and the
// server's own error text when a request is refused.

export class ApiError extends Error {
  constructor(message: string, public status: number) {
    super(message);
  }
}

async function answer<T>(r: Response): Promise<T> {
  const text = await r.text();
  if (!r.ok) {
    let msg = text.trim();
    try {
      const j = JSON.parse(text);
      if (j && typeof j.error === "string") msg = j.error;
    } catch {
      /* a plain-text error */
    }
    throw new ApiError(msg || "HTTP " + r.status, r.status);
  }
  return (text ? JSON.parse(text) : null) as T;
}

export async function getJSON<T = any>(url: string): Promise<T> {
  return answer<T>(await fetch(url, { cache: "no-store" }));
}

/** POSTs `body` as JSON (or as it is, for form data and raw text). */
export async function postJSON<T = any>(url: string, body?: unknown): Promise<T> {
  const raw = body instanceof FormData || typeof body === "string";
  const r = await fetch(url, {
    method: "POST",
    headers: raw || body === undefined ? undefined : { "Content-Type": "application/json" },
    body: body === undefined ? undefined : raw ? (body as BodyInit) : JSON.stringify(body),
  });
  return answer<T>(r);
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

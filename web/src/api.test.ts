// The page's requests: every reply shape ends as data or as one error text, a request never throws,
// and `unwrap` throws that same text for code written with exceptions.
import { afterEach, describe, expect, it, vi } from "vitest";
import { ApiError, getJSON, postJSON, readReply, unwrap } from "./api";

const reply = (status: number, body: string, headers: Record<string, string> = {}) => new Response(body || null, { status, headers });

afterEach(() => vi.unstubAllGlobals());

describe("replies", () => {
  it("turns each shape into data or a clear error", async () => {
    const cases: [Response, boolean, string][] = [
      [reply(200, '{"a":1}'), true, ""],
      [reply(204, ""), true, ""],
      [reply(400, '{"error":"all four fields are required"}'), false, "all four fields are required"],
      [reply(404, '{"message":"no such series"}'), false, "no such series"],
      // The program's own refusals in plain text.
      [reply(403, "only from this PC\n"), false, "only from this PC"],
      [reply(413, "the body is too large\n"), false, "the body is too large"],
      [reply(401, ""), false, "HTTP 401"],
      [reply(502, "<html><body>Bad Gateway</body></html>"), false, "The reply could not be read (HTTP 502)"],
      [reply(200, '{"a":'), false, "The reply could not be read (HTTP 200)"],
      [reply(200, "plain words"), false, "The reply could not be read (HTTP 200)"],
      [reply(429, '{"error":"iRacing asks to slow down"}', { "Retry-After": "30" }), false, "iRacing asks to slow down · try again in 30 s"],
      [reply(429, '{"error":"wait 30 s"}', { "Retry-After": "30" }), false, "wait 30 s"],
      [reply(503, "{}"), false, "HTTP 503"],
    ];
    for (const [r, ok, error] of cases) {
      const status = r.status;
      const got = await readReply(r);
      expect([got.ok, got.status, got.error]).toEqual([ok, status, error]);
    }
  });

  it("keeps the body of a refusal for the caller", async () => {
    const got = await readReply(reply(409, '{"error":"3 laps would be lost","lost":3}'));
    expect(got).toEqual({ ok: false, status: 409, data: { error: "3 laps would be lost", lost: 3 }, error: "3 laps would be lost" });
  });
});

describe("requests", () => {
  it("never throw when nothing answers", async () => {
    vi.stubGlobal("fetch", async () => {
      throw new TypeError("Failed to fetch");
    });
    expect(await getJSON("/api/x")).toEqual({ ok: false, status: 0, data: null, error: "No answer from Vantor" });
    expect((await postJSON("/api/x", { a: 1 })).status).toBe(0);
  });

  it("send JSON, form data and raw text as each should go", async () => {
    const seen: RequestInit[] = [];
    vi.stubGlobal("fetch", async (_url: string, init: RequestInit) => {
      seen.push(init);
      return reply(200, "{}");
    });
    await getJSON("/api/x");
    await postJSON("/api/x", { a: 1 });
    await postJSON("/api/x", "raw text");
    const form = new FormData();
    await postJSON("/api/x", form);
    await postJSON("/api/x", undefined, { keepalive: true });
    expect(seen[0].cache).toBe("no-store");
    expect([seen[1].method, seen[1].headers, seen[1].body]).toEqual(["POST", { "Content-Type": "application/json" }, '{"a":1}']);
    expect([seen[2].headers, seen[2].body]).toEqual([undefined, "raw text"]);
    expect(seen[3].body).toBe(form);
    expect([seen[4].body, seen[4].keepalive]).toEqual([undefined, true]);
  });

  it("unwrap gives the data or throws the reply's text and status", async () => {
    expect(unwrap(await readReply(reply(200, '{"a":1}')))).toEqual({ a: 1 });
    const refused = await readReply(reply(409, '{"error":"in use"}'));
    expect(() => unwrap(refused)).toThrow(ApiError);
    expect(() => unwrap(refused)).toThrow(expect.objectContaining({ message: "in use", status: 409 }));
  });
});

import { describe, expect, it, vi } from "vitest";
import { accountAction, bestLap, parseSessions, passwordProblem, relay } from "./account";

describe("account helpers", () => {
  it("reads the session list newest first with its laps in order", () => {
    const list = parseSessions({
      sessions: [
        { id: "a", started: 100, laps: [{ id: "a-2", n: 2 }, { id: "a-1", n: 1 }] },
        { id: "", started: 300 },
        { id: "b", started: 200, lapCount: 7, laps: "nope" },
        null,
      ],
    });
    expect(list.map((s) => s.id)).toEqual(["b", "a"]);
    expect(list[1].laps.map((l) => l.id)).toEqual(["a-1", "a-2"]);
    expect(list[1].lapCount).toBe(2);
    expect(list[0].lapCount).toBe(7);
    expect(parseSessions([{ id: "x" }])[0].laps).toEqual([]);
    expect(parseSessions("garbage")).toEqual([]);
  });

  it("picks the best valid lap outside the pits", () => {
    const s = parseSessions([
      {
        id: "s",
        laps: [
          { id: "1", time: 88, valid: false },
          { id: "2", time: 90, valid: true, pit: true },
          { id: "3", time: 92.5, valid: true },
          { id: "4", time: 91.2, valid: true },
          { id: "5", time: 0, valid: true },
        ],
      },
    ])[0];
    expect(bestLap(s)?.id).toBe("4");
    expect(bestLap({ id: "e", laps: [] })).toBeNull();
  });

  it("counts password characters, not bytes, and limits the bytes", () => {
    expect(passwordProblem("ninechars")).toBe("short");
    expect(passwordProblem("ñandúñandú")).toBe("");
    expect(passwordProblem("€".repeat(67))).toBe("long");
    expect(passwordProblem("x".repeat(200))).toBe("");
  });

  it("turns error replies into their text and relays with the path escaped", async () => {
    const calls: [string, RequestInit | undefined][] = [];
    const answer = (reply: Response) =>
      vi.stubGlobal("fetch", async (url: string, init?: RequestInit) => {
        calls.push([url, init]);
        return reply;
      });
    try {
      answer(new Response('{"error":"wrong code"}', { status: 400 }));
      await expect(accountAction({ action: "login" })).rejects.toThrow("wrong code");
      answer(new Response("only from this PC\n", { status: 403 }));
      await expect(accountAction({ action: "x" })).rejects.toMatchObject({ message: "only from this PC", status: 403 });
      answer(new Response('{"ok":true}'));
      const got = await relay("/api/laps/a b/valid", { valid: true });
      expect(got).toEqual({ ok: true });
      const [url, init] = calls[calls.length - 1];
      expect(url).toBe("/api/sync/get?p=%2Fapi%2Flaps%2Fa%20b%2Fvalid");
      expect(init?.method).toBe("POST");
      expect(JSON.parse(String(init?.body))).toEqual({ valid: true });
    } finally {
      vi.unstubAllGlobals();
    }
  });
});

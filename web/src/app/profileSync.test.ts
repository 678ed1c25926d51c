import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ProfileKeyBatch } from "./profileSync";

describe("profile keys on their way to the server", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function setup(shown: string | null = "p1") {
    const posts: { url: string; body: any; keepalive: boolean; done: () => void }[] = [];
    const b = new ProfileKeyBatch({
      post: (url, body, keepalive) => new Promise<void>((done) => posts.push({ url, body: JSON.parse(body), keepalive, done })),
      shown: () => shown,
      setTimer: (fn, ms) => setTimeout(fn, ms),
      clearTimer: (h) => clearTimeout(h as any),
    });
    return { b, posts };
  }

  it("gathers a burst of changes into one request named with the shown profile", () => {
    const { b, posts } = setup();
    b.change("units", "imperial");
    vi.advanceTimersByTime(300);
    b.change("theme", "dark");
    b.change("units", "metric");
    vi.advanceTimersByTime(199);
    expect(posts).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(posts.map((p) => [p.url, p.body, p.keepalive])).toEqual([
      ["/api/profile/local?profile=p1", { "gn.units": "metric", "gn.theme": "dark" }, false],
    ]);
    vi.advanceTimersByTime(1000);
    expect(posts.length).toBe(1);
  });

  it("sends waiting changes at once when asked and ends with the server's answer", async () => {
    const { b, posts } = setup();
    b.change("units", "imperial");
    let ended = false;
    const flushed = b.flush().then(() => (ended = true));
    expect(posts.map((p) => p.body)).toEqual([{ "gn.units": "imperial" }]);
    await Promise.resolve();
    expect(ended).toBe(false);
    posts[0].done();
    await flushed;
    expect(ended).toBe(true);
    // Nothing waits any more: neither the timer nor another flush sends again.
    vi.advanceTimersByTime(1000);
    await b.flush(true);
    expect(posts.length).toBe(1);
  });

  it("asks for a request that outlives the page when the page goes away, with null for a removed key", () => {
    const { b, posts } = setup(null);
    b.change("plan", undefined);
    void b.flush(true);
    expect(posts.map((p) => [p.url, p.body, p.keepalive])).toEqual([["/api/profile/local", { "gn.plan": null }, true]]);
  });
});

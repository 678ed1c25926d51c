import { describe, expect, it } from "vitest";
import { StreamClient, type PageVisibility } from "./stream";

// A stand-in event source that records what was made and closed, and a page whose visibility the test sets.
function harness() {
  const made: any[] = [];
  const make = (url: string) => {
    const es: any = { url, closed: false, addEventListener() {} };
    es.close = () => (es.closed = true);
    made.push(es);
    return es as EventSource;
  };
  let hidden = false;
  const listeners: (() => void)[] = [];
  const vis: PageVisibility = { hidden: () => hidden, onChange: (fn) => listeners.push(fn) };
  const setHidden = (h: boolean) => {
    hidden = h;
    listeners.forEach((fn) => fn());
  };
  const open = () => made.filter((e) => !e.closed).map((e) => e.url);
  return { made, make, vis, setHidden, open };
}

const handlers = { onEvent() {}, onOpen() {}, onError() {} };

describe("stream while the page is hidden", () => {
  it("closes the stream while hidden and opens the wanted one again when the page shows", () => {
    const h = harness();
    const c = new StreamClient(handlers, h.make);
    c.pauseWhileHidden(h.vis);
    expect(c.open(["Speed"])).toBe(true);
    expect(h.open()).toEqual(["/api/stream?vars=Speed&hz=30"]);

    h.setHidden(true);
    expect(h.open()).toEqual([]);
    expect(c.paused).toBe(true);
    expect(c.url).toBe("/api/stream?vars=Speed&hz=30"); // still the wanted stream
    // A change of the wanted set while hidden opens nothing, and counts as a change.
    expect(c.open(["RPM"])).toBe(true);
    expect(c.open(["RPM"])).toBe(false);
    expect(h.made.length).toBe(1);

    h.setHidden(false);
    expect(h.open()).toEqual(["/api/stream?vars=RPM&hz=30"]);
    expect(c.paused).toBe(false);
    h.setHidden(false); // no second source for a repeated event
    expect(h.made.length).toBe(2);
  });

  it("starts closed on a page that is hidden from the start, and never opens a closed stream", () => {
    const h = harness();
    const c = new StreamClient(handlers, h.make);
    h.setHidden(true);
    c.pauseWhileHidden(h.vis);
    c.open("*");
    expect(h.made.length).toBe(0);
    c.close();
    h.setHidden(false);
    expect(h.made.length).toBe(0);
  });

  it("keeps streaming while hidden unless asked to pause", () => {
    const h = harness();
    const c = new StreamClient(handlers, h.make);
    c.open("*");
    h.setHidden(true);
    expect(h.open()).toEqual(["/api/stream?vars=*&hz=30"]);
  });
});

// The overlays view's logic: the window list and screens as the program gives them, the screen editor's
// arithmetic and drag gesture, and what an action tells the user (also through the requests).
import { afterEach, describe, expect, it, vi } from "vitest";
import { EditorDrag, actionNote, dragRect, editorItems, fitScale, moveURL, parseList, parseScreens, pictureBox, type Rect } from "./editor";
import { overlayAction, overlayList, overlayScreens } from "./io";

describe("screen editor", () => {
  const desk: Rect = [-1920, 0, 3840, 1080]; // a screen left of the primary one

  it("reads the screens, and stands in one screen when there is no answer", () => {
    const s = parseScreens({ virtual: desk, primary: [0, 0, 1920, 1080], screens: [[0, 0, 1920, 1080], [-1920, 0, 1920, 1080]], available: true });
    expect(s.virtual).toEqual(desk);
    expect(s.screens.length).toBe(2);
    expect(s.available).toBe(true);
    for (const bad of [null, {}, { virtual: [0, 0, 0, 0] }, { virtual: "x" }]) {
      expect(parseScreens(bad)).toEqual({ virtual: [0, 0, 1920, 1080], screens: [[0, 0, 1920, 1080]], available: false });
    }
    // An answer without a screen list shows the whole desktop as one screen.
    expect(parseScreens({ virtual: [0, 0, 2560, 1440] }).screens).toEqual([[0, 0, 2560, 1440]]);
  });

  it("fits the desktop into the picture", () => {
    expect(fitScale(desk, 720, 300)).toBeCloseTo(720 / 3840);
    expect(fitScale([0, 0, 1000, 2000], 720, 300)).toBeCloseTo(0.15);
  });

  it("turns drags into whole-pixel rectangles the move route accepts", () => {
    const k = 0.2;
    // Moving: picture pixels become screen pixels, also onto the left screen.
    expect(dragRect([100, 100, 600, 380], -100, 20, k, "move", desk)).toEqual([-400, 200, 600, 380]);
    expect(dragRect([100, 100, 600, 380], 0.3, 0.3, k, "move", desk)).toEqual([102, 102, 600, 380]);
    // Never dragged off the desktop: 40 pixels stay on it, and the top stays below the desktop's top.
    expect(dragRect([100, 100, 600, 380], -5000, -5000, k, "move", desk)).toEqual([-1920 - 600 + 40, 0, 600, 380]);
    expect(dragRect([100, 100, 600, 380], 5000, 5000, k, "move", desk)).toEqual([1920 - 40, 1080 - 40, 600, 380]);
    // Sizing keeps the place and never goes below 80 by 40.
    expect(dragRect([100, 100, 600, 380], 20, -10, k, "size", desk)).toEqual([100, 100, 700, 330]);
    expect(dragRect([100, 100, 600, 380], -500, -500, k, "size", desk)).toEqual([100, 100, 80, 40]);
    expect(moveURL("relative", [-400.4, 200.6, 79, 10])).toBe("/api/overlay/move?w=relative&x=-400&y=201&width=80&height=40");
  });

  it("shows open windows where they are and the saved places of the others", () => {
    const items = editorItems(
      { relative: [10, 10, 600, 380], bad: [1, 2] },
      { relative: [0, 0, 100, 100], map: [5, 5, 440, 480], odd: "x" },
    );
    expect(items).toEqual([
      { widget: "map", rect: [5, 5, 440, 480], open: false },
      { widget: "relative", rect: [10, 10, 600, 380], open: true },
    ]);
    expect(editorItems({}, undefined)).toEqual([]);
  });

  it("places rectangles in the picture, never smaller than can be seen", () => {
    expect(pictureBox([-1920, 540, 1920, 540], desk, 0.1)).toEqual({ left: 0, top: 54, width: 192, height: 54 });
    expect(pictureBox([0, 0, 20, 10], desk, 0.1)).toEqual({ left: 192, top: 0, width: 6, height: 6 });
  });

  it("asks for a move only when a drag changed the rectangle", () => {
    const drag = new EditorDrag(() => ({ k: 0.5, virtual: desk }));
    const item = { widget: "relative", rect: [100, 100, 600, 380] as Rect, open: true };
    expect(drag.move(10, 10)).toBeNull();
    expect(drag.up(10, 10)).toBeNull();
    expect(drag.down(item, "move", 50, 50)).toEqual({ widget: "relative", rect: [100, 100, 600, 380] });
    expect(drag.active).toBe(true);
    expect(drag.move(60, 45)).toEqual({ widget: "relative", rect: [120, 90, 600, 380] });
    expect(drag.up(70, 50)).toEqual({ widget: "relative", rect: [140, 100, 600, 380] });
    expect(drag.active).toBe(false);
    // Back where it started: nothing to ask for.
    drag.down(item, "size", 50, 50);
    drag.move(90, 90);
    expect(drag.up(50, 50)).toBeNull();
    expect(drag.active).toBe(false);
  });
});

describe("window list and actions", () => {
  afterEach(() => vi.unstubAllGlobals());
  const answer = (body: string, status = 200) => vi.stubGlobal("fetch", async () => new Response(body, { status }));

  it("reads the list, leaving out what is odd", () => {
    expect(parseList({ open: ["relative", 5], rects: { relative: [0, 0, 600, 380] }, supported: true })).toEqual({
      open: ["relative"],
      rects: { relative: [0, 0, 600, 380] },
      supported: true,
    });
    for (const bad of [null, "x", { open: "relative", rects: [1, 2], supported: "yes" }]) {
      expect(parseList(bad)).toEqual({ open: [], rects: {}, supported: false });
    }
  });

  it("tells a refusal beside its row, and an open that cannot be seen", () => {
    const cases: [string, string, boolean, ReturnType<typeof actionNote>][] = [
      ["/api/overlay/open?w=relative", "overlays are in development", true, { kind: "refused", error: "overlays are in development" }],
      ["/api/overlay/open?w=relative", "", false, { kind: "noScreen" }],
      ["/api/overlay/close?w=relative", "", false, null],
      ["/api/overlay/open?w=relative", "", true, null],
    ];
    for (const [url, error, supported, note] of cases) expect(actionNote(url, error, supported)).toEqual(note);
  });

  it("gives the program's refusal text, in plain text or JSON, and nothing when it went through", async () => {
    answer("this needs the administrator account\n", 403);
    expect(await overlayAction("/api/overlay/open?w=relative")).toBe("this needs the administrator account");
    answer('{"error":"no such widget"}', 400);
    expect(await overlayAction("/api/overlay/open?w=x")).toBe("no such widget");
    answer('{"opened":"relative"}');
    expect(await overlayAction("/api/overlay/open?w=relative")).toBe("");
  });

  it("keeps the shown list when the program does not answer, and stands in a screen when none is told", async () => {
    vi.stubGlobal("fetch", async () => {
      throw new TypeError("Failed to fetch");
    });
    expect(await overlayList()).toBeNull();
    expect((await overlayScreens()).available).toBe(false);
    answer('{"open":["fuel"],"rects":{},"supported":false}');
    expect(await overlayList()).toEqual({ open: ["fuel"], rects: {}, supported: false });
  });
});

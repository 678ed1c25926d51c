import { describe, expect, it } from "vitest";
import { dragRect, editorItems, fitScale, moveURL, parseScreens, type Rect } from "./overlayEditor";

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
});

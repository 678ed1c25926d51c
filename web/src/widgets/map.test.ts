import { describe, expect, it } from "vitest";
import { LabelPlacer } from "./map";

describe("map labels", () => {
  const at = () => new Float64Array(2);
  const inside = (o: Float64Array, w: number, h: number, W: number, H: number) => o[0] >= 0 && o[1] >= 0 && o[0] + w <= W && o[1] + h <= H;

  it.each([
    ["a car at the right edge", 295, 100],
    ["a car at the left edge", 3, 100],
    ["a car at the top edge", 150, 2],
    ["a car at the bottom edge", 150, 198],
    ["a car in a corner", 298, 198],
  ])("%s: the label stays inside the canvas", (_n, x, y) => {
    const lp = new LabelPlacer();
    lp.reset(300, 200);
    lp.reserve(x - 5, y - 5, 10, 10); // the car's dot, reserved first as on the map
    const o = lp.place(x, y, 24, 12, 7, at());
    expect(o).not.toBeNull();
    expect(inside(o!, 24, 12, 300, 200)).toBe(true);
  });

  it("never covers a corner number, and leaves a label out where no spot is free", () => {
    const lp = new LabelPlacer();
    lp.reset(300, 200);
    lp.reserve(100 + 7, 100 - 6, 12, 12); // a corner number where the label would go first
    const o = lp.place(100, 100, 24, 12, 7, at())!;
    expect(o[0] + 24 <= 107 || o[0] >= 119 || o[1] + 12 <= 94 || o[1] >= 106).toBe(true);
    const tight = new LabelPlacer();
    tight.reset(30, 14);
    tight.reserve(10, 2, 10, 10); // the car's own dot
    expect(tight.place(15, 7, 24, 12, 7, at())).toBeNull();
  });
});

import { describe, expect, it } from "vitest";
import { secondsTicks } from "./ticks";

describe("time axis ticks", () => {
  it("never label two neighbouring ticks alike", () => {
    const cases: [number[], number, string[]][] = [
      [[-4, -3.5, -3, -2.5, -0.5, 0], 0.5, ["-4.0s", "-3.5s", "-3.0s", "-2.5s", "-0.5s", "0.0s"]],
      [[-0.2, -0.1, 0], 0.1, ["-0.2s", "-0.1s", "0.0s"]],
      [[-0.04, -0.02, -0.0001], 0.02, ["-0.04s", "-0.02s", "0.00s"]],
      [[-300, -240, -60, 0], 60, ["-300s", "-240s", "-60s", "0s"]],
      [[-2, -1, 0], 1, ["-2s", "-1s", "0s"]],
      [[-1, 0], 0, ["-1s", "0s"]],
    ];
    for (const [values, incr, want] of cases) {
      const got = secondsTicks(values, incr);
      expect(got).toEqual(want);
      expect(new Set(got).size).toBe(got.length);
    }
  });
});

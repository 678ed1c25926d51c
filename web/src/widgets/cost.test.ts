import { describe, expect, it } from "vitest";
import { costRows } from "./cost";

describe("cost panel", () => {
  it("shows dashes until the figures come, and the figures as drivers read them", () => {
    expect(costRows(null).every(([, v]) => v === "—")).toBe(true);
    const rows = Object.fromEntries(
      costRows({
        cpuPercent: 1.25,
        cores: 2,
        memoryBytes: 18 * 1048576,
        processes: 2,
        streams: 3,
        game: { FrameRate: 59.7, CpuUsageFG: 0.456, GpuUsage: null },
      }),
    );
    expect(rows["Vantor processor"]).toBe("1.3 % of a core");
    expect(rows["Vantor memory"]).toBe("18 MB (2 processes)");
    expect(rows["Live streams"]).toBe("3");
    expect(rows["Simulation frame rate"]).toBe("60 fps");
    expect(rows["Simulation processor"]).toBe("46 %");
    expect(rows["Simulation graphics"]).toBe("—");
  });
});

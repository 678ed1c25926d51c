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
        processes: 6,
        groups: [
          { name: "program", processes: 1, cpuPercent: 0.4, memoryBytes: 9 * 1048576 },
          { name: "main window", processes: 2, cpuPercent: 0.85, memoryBytes: 6 * 1048576 },
          { name: "overlay relative", processes: 3, cpuPercent: null, memoryBytes: 3 * 1048576 },
        ],
        streams: 3,
        game: { FrameRate: 59.7, CpuUsageFG: 0.456, GpuUsage: null },
      }),
    );
    expect(rows["Vantor processor"]).toBe("1.3 % of a core");
    expect(rows["Vantor memory"]).toBe("18 MB (6 processes)");
    // Each part of the tree on a row of its own, in the order the program gives them.
    expect(rows["· Program"]).toBe("0.4 % · 9 MB");
    expect(rows["· Main window"]).toBe("0.8 % · 6 MB");
    expect(rows["· Overlay relative"]).toBe("— · 3 MB");
    expect(rows["Live streams"]).toBe("3");
    expect(rows["Simulation frame rate"]).toBe("60 fps");
    expect(rows["Simulation processor"]).toBe("46 %");
    expect(rows["Simulation graphics"]).toBe("—");
  });

  it("shows a dash for a figure the program could not give", () => {
    const rows = Object.fromEntries(
      costRows({ cpuPercent: null, cores: 2, memoryBytes: 1048576, processes: 1, streams: 0, game: {} }),
    );
    expect(rows["Vantor processor"]).toBe("—");
    expect(rows["Vantor memory"]).toBe("1 MB");
  });
});

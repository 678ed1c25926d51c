import { describe, expect, it } from "vitest";
import { headline, noteTracks, signedInt, when } from "./journal";

describe("race report texts", () => {
  it("headline shows the finish and the places gained or lost", () => {
    expect(headline({ start: 7, finish: 3 })).toBe("P3 (+4)");
    expect(headline({ start: 1, finish: 2 })).toBe("P2 (−1)");
    expect(headline({ start: 5, finish: 5 })).toBe("P5");
    expect(headline({ start: 0, finish: 4 })).toBe("P4");
    expect(headline({ start: 3, finish: 9, dnf: true })).toBe("DNF");
  });
  it("signed changes and dates", () => {
    expect(signedInt(38)).toBe("+38");
    expect(signedInt(-12)).toBe("−12");
    expect(signedInt(0)).toBe("0");
    expect(signedInt(undefined)).toBe("0");
    expect(when(0)).toBe("—");
    expect(when(new Date(2026, 0, 31, 20, 5).getTime())).toBe("2026-01-31 20:05");
  });
});

describe("tracks that carry notes", () => {
  it("joins the book, the notes and the current track, once each, by name", () => {
    const book = [
      { car: "A", carId: 1, track: "Zandvoort", trackId: 5, laps: 3, updated: "" },
      { car: "B", carId: 2, track: "Zandvoort", trackId: 5, laps: 1, updated: "" },
      { car: "A", carId: 1, track: "Monza", trackId: 9, laps: 1, updated: "" },
    ];
    const notes = { "12": { trackId: 12, track: "Spa", general: "x" }, "9": { trackId: 9, track: "Monza GP", general: "y" } };
    expect(noteTracks(book, notes, { id: 30, name: "Imola" })).toEqual([
      { id: 30, name: "Imola" },
      { id: 9, name: "Monza GP" },
      { id: 12, name: "Spa" },
      { id: 5, name: "Zandvoort" },
    ]);
    expect(noteTracks([], {}, { id: 0, name: "none" })).toEqual([]);
  });
});

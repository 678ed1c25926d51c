import { describe, expect, it } from "vitest";
import { onThisPC, parseCars } from "./cars";

describe("cars view", () => {
  it("reads the cars answer and leaves out what does not fit", () => {
    const a = parseCars({
      current: "mx5 mx52016",
      cars: [
        { key: "mx5 mx52016", name: "Global Mazda MX-5 Cup", profile: { name: "Global Mazda MX-5 Cup", overlays: ["relative", 3], useOverlays: true, saved: "2026-01-02T03:04:05Z" } },
        { key: "bmw m4 gt3 (2022)", name: "BMW M4 GT3", profile: null },
        { name: "no key" },
        null,
      ],
      general: { name: "General", useOverlays: false, saved: "x" },
    });
    expect(a.current).toBe("mx5 mx52016");
    expect(a.cars.map((c) => c.key)).toEqual(["mx5 mx52016", "bmw m4 gt3 (2022)"]);
    expect(a.cars[0].profile?.overlays).toEqual(["relative"]);
    expect(a.cars[1].profile).toBeNull();
    expect(a.general?.name).toBe("General");
    expect(parseCars(null)).toEqual({ current: "", cars: [], general: null });
  });

  it("offers the view only on this PC", () => {
    for (const h of ["localhost", "127.0.0.1", "127.0.0.6", "[::1]"]) expect(onThisPC(h)).toBe(true);
    for (const h of ["192.168.1.20", "my-pc.local", "x.trycloudflare.com", "127.0.0.1.evil.example", ""]) expect(onThisPC(h)).toBe(false);
  });
});

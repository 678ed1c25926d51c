import { describe, expect, it } from "vitest";
import { guardLocale, usableTag } from "./locale";

describe("language tags from the surroundings", () => {
  it("keeps tags Intl accepts and replaces the ones it refuses", () => {
    const cases: [unknown, string][] = [
      ["en-US", "en-US"],
      ["de", "de"],
      ["pt-br", "pt-BR"],
      ["de_DE.UTF-8", "de-DE"],
      ["es_ES@euro", "es-ES"],
      ["C", "en-US"],
      ["C.UTF-8", "en-US"],
      ["", "en-US"],
      ["  ", "en-US"],
      ["x", "en-US"],
      ["en US", "en-US"],
      [undefined, "en-US"],
      [42, "en-US"],
    ];
    for (const [tag, want] of cases) {
      expect(usableTag(tag), String(tag)).toBe(want);
      // Whatever comes back, Intl takes it.
      expect(() => new Intl.NumberFormat(usableTag(tag)).format(1.5)).not.toThrow();
    }
  });

  it("gives a navigator under the C locale (as WebKitGTK reports it) English, so formats can be built", () => {
    const nav: any = { language: "C", languages: ["C"] };
    expect(guardLocale(nav, { Intl })).toBe("en-US");
    expect(nav.language).toBe("en-US");
    expect(nav.languages).toEqual(["en-US"]);
    expect(() => new Intl.NumberFormat(nav.language)).not.toThrow();
  });

  it("drops refused entries of the language list and leaves a good navigator alone", () => {
    const mixed: any = { language: "fr-FR", languages: ["C", "fr-FR", "fr_FR", "de"] };
    guardLocale(mixed, { Intl });
    expect(mixed.language).toBe("fr-FR");
    expect(mixed.languages).toEqual(["fr-FR", "de"]);

    const good: any = { language: "es-ES", languages: ["es-ES", "en"] };
    const list = good.languages;
    guardLocale(good, { Intl });
    expect(good.languages).toBe(list);
    expect(Object.getOwnPropertyDescriptor(good, "language")?.value).toBe("es-ES");
  });

  it("starts without Intl and without a navigator", () => {
    const g: any = {};
    expect(guardLocale({ language: "C" }, g)).toBe("en-US");
    expect(new g.Intl.NumberFormat("en-US").format(2)).toBe("2");
    expect(g.Intl.DateTimeFormat().resolvedOptions().timeZone).toBe("UTC");
    expect(guardLocale(undefined, { Intl })).toBe("en-US");
  });
});

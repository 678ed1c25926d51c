// Page logic of the outside-service views: safe addresses, season schedules, and the items of the inbox.
import { describe, expect, it } from "vitest";
import { safeURL } from "./format";
import { readSeasons, weekOf } from "./seasons";
import { newsItems, stateItems } from "./inbox";

describe("addresses", () => {
  it("uses only https addresses", () => {
    expect(safeURL("https://www.iracing.com/x")).toBe("https://www.iracing.com/x");
    for (const bad of ["http://x", "javascript:alert(1)", "https://a b", 5, null]) expect(safeURL(bad)).toBe("");
  });
});

describe("seasons", () => {
  const data = [
    {
      season_id: 1,
      series_name: "Formula Vee",
      schedules: [
        { race_week_num: 1, start_date: "2026-09-16", track: { track_name: "Lime Rock Park", config_name: "Classic" } },
        { race_week_num: 0, start_date: "2026-09-09", track: { track_name: "Okayama", config_name: "N/A" } },
      ],
    },
    "not a season",
    { season_id: 2, season_name: "Advanced Mazda", schedules: "none" },
  ];

  it("reads schedules in week order and finds the running week", () => {
    const s = readSeasons(data);
    expect(s.map((x) => x.series)).toEqual(["Advanced Mazda", "Formula Vee"]);
    const vee = s[1];
    expect(vee.weeks.map((w) => w.track)).toEqual(["Okayama", "Lime Rock Park · Classic"]);
    expect(weekOf(vee, "2026-09-01")).toEqual({ next: vee.weeks[0] });
    expect(weekOf(vee, "2026-09-10")).toEqual({ now: vee.weeks[0], next: vee.weeks[1] });
    expect(weekOf(vee, "2026-12-01").now).toBe(vee.weeks[1]);
    expect(readSeasons({ seasons: data }).length).toBe(2);
    expect(readSeasons(null)).toEqual([]);
  });
});

describe("inbox", () => {
  it("gathers a new version, the account's to-dos and the in-app news", () => {
    const items = stateItems(
      { available: true, latest: { version: "0.7.3", build: "abc" } },
      { signedIn: true, verified: false, twoFactor: false, email: "a@b.c" },
    );
    expect(items.map((i) => i.id)).toEqual(["update:abc", "todo:verify:a@b.c", "todo:2fa:a@b.c"]);
    expect(items[0].title).toBe("Vantor 0.7.3 is available");
    expect(stateItems({ available: false }, { signedIn: false, verified: false })).toEqual([]);
    expect(stateItems({ available: true, latest: { build: "x" } }, null)[0].title).toBe("Vantor new is available");

    const news = newsItems({
      items: [
        { id: "n1", title: { en: "Hello", es: "Hola" }, text: { en: "Text" }, view: "live" },
        { id: "n2", title: "Plain", url: "javascript:alert(1)" },
        { title: "no id" },
      ],
    });
    expect(news).toEqual([
      { id: "news:n1", title: "Hello", text: "Text", view: "live", url: undefined },
      { id: "news:n2", title: "Plain", text: "", view: undefined, url: undefined },
    ]);
    expect(newsItems({})).toEqual([]);
  });
});

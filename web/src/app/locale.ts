// Language tags from the page's surroundings, checked before anything hands them to Intl. WebKitGTK
// reports the process locale as the page's language, which is the tag "C" under a plain C or C.UTF-8
// locale; Intl refuses it, and a library that builds a number format when it loads (the chart library)
// would stop the whole page from starting. This module runs before every other one.

const FALLBACK = "en-US";

/**
 * The tag in the form Intl accepts, or `fallback` when it refuses it. Locale names of the system form
 * ("de_DE.UTF-8", "pt_BR@latin") are read as the tags they name ("de-DE", "pt-BR").
 */
export function usableTag(tag: unknown, fallback = FALLBACK): string {
  if (typeof tag !== "string") return fallback;
  const t = tag.trim().replace(/[.@].*$/, "").replace(/_/g, "-");
  if (!t) return fallback;
  const I = (globalThis as { Intl?: any }).Intl;
  if (!I) return fallback;
  try {
    if (typeof I.getCanonicalLocales === "function") {
      const c = I.getCanonicalLocales(t);
      if (!Array.isArray(c) || typeof c[0] !== "string") return fallback;
      // A tag that is well formed can still make a formatter fail in an old engine.
      new I.NumberFormat(c[0]);
      return c[0];
    }
    new I.NumberFormat(t);
    return t;
  } catch {
    return fallback;
  }
}

/** A minimal Intl for an engine without one: numbers and dates in their plain text forms. */
function stubIntl(): unknown {
  function NumberFormat(this: unknown) {
    return { format: (n: number) => String(n), resolvedOptions: () => ({ locale: FALLBACK }) };
  }
  function DateTimeFormat(this: unknown) {
    return {
      format: (d?: Date | number) => new Date(d ?? Date.now()).toString(),
      resolvedOptions: () => ({ locale: FALLBACK, timeZone: "UTC" }),
    };
  }
  return { NumberFormat, DateTimeFormat, getCanonicalLocales: (t: unknown) => [String(t)] };
}

/**
 * Makes `navigator.language` and `navigator.languages` safe for Intl: tags it refuses are replaced
 * (English when none is left). Returns the language the page will see.
 */
export function guardLocale(nav: any = (globalThis as any).navigator, g: any = globalThis): string {
  if (!g.Intl) {
    try {
      g.Intl = stubIntl();
    } catch {
      /* a frozen global: nothing more to do */
    }
  }
  if (!nav) return FALLBACK;
  let lang: unknown;
  let list: unknown;
  try {
    lang = nav.language;
    list = nav.languages;
  } catch {
    /* an engine whose navigator throws: treated as no language */
  }
  const safeLang = usableTag(lang);
  const safeList: string[] = [];
  if (Array.isArray(list)) {
    for (const l of list) {
      const s = usableTag(l, "");
      if (s && !safeList.includes(s)) safeList.push(s);
    }
  }
  if (!safeList.length) safeList.push(safeLang);
  const define = (name: string, value: unknown) => {
    try {
      Object.defineProperty(nav, name, { get: () => value, configurable: true });
    } catch {
      /* not definable: the original stays */
    }
  };
  if (safeLang !== lang) define("language", safeLang);
  if (!Array.isArray(list) || safeList.length !== list.length || safeList.some((v, i) => v !== list[i]))
    define("languages", Object.freeze(safeList));
  return safeLang;
}

guardLocale();

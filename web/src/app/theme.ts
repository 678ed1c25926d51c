// Dark, light and system themes.
import { load, save } from "./storage";

export type Theme = "dark" | "light" | "system";

export function getTheme(): Theme {
  const t = load<string>("theme", "dark");
  return t === "light" || t === "system" ? t : "dark";
}

let mq: MediaQueryList | null = null;

export function applyTheme(t: Theme = getTheme(), store = false): void {
  if (store) save("theme", t);
  const dark = t === "system" ? !!window.matchMedia?.("(prefers-color-scheme: dark)").matches : t === "dark";
  const root = document.documentElement;
  root.classList.toggle("light", !dark);
  root.classList.toggle("dark", dark);
  if (!mq && window.matchMedia) {
    mq = window.matchMedia("(prefers-color-scheme: dark)");
    mq.addEventListener?.("change", () => getTheme() === "system" && applyTheme("system"));
  }
}

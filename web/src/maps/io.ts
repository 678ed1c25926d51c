// The track map's connection to the page: mode, web storage and the program's routes.
import { app } from "../app/state";
import { forgetMap, loadStoredMap, storeMap, type MapIO } from "./live";

async function getJSON(url: string): Promise<unknown> {
  const r = await fetch(url, { cache: "no-store" });
  if (r.status === 404) return null;
  if (!r.ok) throw new Error("HTTP " + r.status);
  const text = await r.text();
  try {
    return JSON.parse(text);
  } catch {
    return { broken: true };
  }
}

async function post(url: string, body: unknown): Promise<void> {
  const r = await fetch(url, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
  if (!r.ok) throw new Error("HTTP " + r.status);
}

const storage = () => {
  try {
    return globalThis.localStorage;
  } catch {
    return undefined;
  }
};

export const pageMapIO: MapIO = {
  bridge: () => app.MODE === "bridge",
  overlay: () => !!app.OV,
  remote: () => app.REMOTE,
  demo: () => app.STATUS?.demo === true || app.STATUS?.source === "demo",
  game: () => {
    const s = app.STATUS?.source;
    return typeof s === "string" && s && s !== "demo" ? s : "iracing";
  },
  load: (key) => loadStoredMap(storage(), key),
  store: (key, m) => storeMap(storage(), key, m),
  forget: (key) => forgetMap(storage(), key),
  getServer: (key) => getJSON("/api/map?key=" + encodeURIComponent(key)),
  postServer: (key, m) => post("/api/map?key=" + encodeURIComponent(key), m),
  getCommunity: (id) => getJSON("/api/trackmap?trackId=" + id + "&game=iracing"),
  postCommunity: (body) => post("/api/trackmap", body),
  later: (fn, ms) => void setTimeout(fn, ms),
  now: () => Date.now(),
};

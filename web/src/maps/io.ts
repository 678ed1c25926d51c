// The track map's connection to the page: mode, web storage and the program's routes.
import { ApiError, getJSON, postJSON } from "../api";
import { app } from "../app/state";
import { forgetMap, loadStoredMap, storeMap, type MapIO } from "./live";

const answered = (status: number) => status >= 200 && status < 300;

/** A stored map: its JSON, null when there is none (404), `{broken: true}` for a body that is not JSON. */
async function getMap(url: string): Promise<unknown> {
  const r = await getJSON(url);
  if (r.status === 404) return null;
  if (r.ok) return r.data;
  if (answered(r.status)) return { broken: true };
  throw new ApiError(r.error, r.status);
}

async function post(url: string, body: unknown): Promise<void> {
  const r = await postJSON(url, body);
  if (!answered(r.status)) throw new ApiError(r.error, r.status);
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
  getServer: (key) => getMap("/api/map?key=" + encodeURIComponent(key)),
  postServer: (key, m) => post("/api/map?key=" + encodeURIComponent(key), m),
  getCommunity: (id) => getMap("/api/trackmap?trackId=" + id + "&game=iracing"),
  postCommunity: (body) => post("/api/trackmap", body),
  later: (fn, ms) => void setTimeout(fn, ms),
  now: () => Date.now(),
};

// The track book's average fuel per lap for the car and track of the session, read from the program
// once per session text (a steady figure to plan with before this screen has logged a lap).
import { app, events } from "../app/state";
import { getJSON } from "../api";

const isObj = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);

/** The average fuel of the book entry of this car and track (and game), or null. */
export function bookFuel(book: unknown, carId: number, trackId: number, game: string): number | null {
  if (!isObj(book) || !Array.isArray(book.entries) || !(carId > 0) || !(trackId > 0)) return null;
  const g = game === "iracing" ? "" : game;
  for (const e of book.entries) {
    if (!isObj(e) || e.carId !== carId || e.trackId !== trackId || (typeof e.game === "string" ? e.game : "") !== g) continue;
    const f = e.fuel;
    return typeof f === "number" && Number.isFinite(f) && f > 0.05 && f < 25 ? f : null;
  }
  return null;
}

let asked = "";
events.session.on(() => {
  if (app.MODE !== "bridge" || app.REMOTE) return;
  const S = app.S;
  const trackId = Number(S?.WeekendInfo?.TrackID) || 0;
  const me = Array.isArray(S?.DriverInfo?.Drivers)
    ? S.DriverInfo.Drivers.find((d: any) => d && Number(d.CarIdx) === app.race.player)
    : null;
  const carId = Number(me?.CarID) || 0;
  const src = app.STATUS?.source;
  const game = typeof src === "string" && src && src !== "demo" ? src : "iracing";
  const key = `${game}:${carId}:${trackId}`;
  if (key === asked || !carId || !trackId) return;
  asked = key;
  app.race.bookFuel = null;
  getJSON("/api/trackbook").then((r) => {
    if (asked === key) app.race.bookFuel = bookFuel(r.data, carId, trackId, game);
  });
});

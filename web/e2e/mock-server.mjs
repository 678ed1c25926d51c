// A small stand-in for the Vantor program, used by the browser tests while the real one is not at hand.
// It serves web/dist and answers /api/info, /api/config, /api/stream (server-sent events) and a few more
// routes with a synthetic race of six cars on a round 1.26 km track. Usage: node mock-server.mjs -port N
import http from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join, normalize, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";

const here = fileURLToPath(new URL(".", import.meta.url));
const args = process.argv.slice(2);
const opt = (n, d) => {
  const i = args.findIndex((a) => a === "-" + n || a === "--" + n);
  return i >= 0 && args[i + 1] && !args[i + 1].startsWith("-") ? args[i + 1] : d;
};
const port = Number(opt("port", "8484"));
const dist = resolve(opt("dist", join(here, "..", "dist")));

// ---- the synthetic race ----
const R = 200;
const L = 2 * Math.PI * R;
const N = 6;
const PLAYER = 2;
const names = ["Ana Costa", "Ben Hart", "Demo Driver", "Chloé Ünal", "<img src=x onerror=window.__xss=1>", "Dan O'Neil"];
const nums = [17, 42, 23, 91, 5, 33];
const lics = ["A 3.41", "B 2.10", "B 1.87", "C 3.02", "D 1.50", "R 0.80"];
const irs = [3100, 2450, 2010, 1640, 0, 1200];
const vAt = (x) => 30 + 20 * (0.5 + 0.5 * Math.cos((2 * Math.PI * 3 * (((x % L) + L) % L)) / L));
const cars = Array.from({ length: N }, (_, i) => ({
  dist: 5 * L - i * (i === 3 ? 3.2 : 40) - (i > 3 ? 200 : 0),
  pace: i === PLAYER ? 1 : 1 + (i - PLAYER) * 0.004,
  lapStart: 0,
  last: 0,
  best: 0,
}));
cars[3].dist = cars[PLAYER].dist - 3; // a car right next to the player for the radar
cars[3].pace = 1;
let t = 0;
let tick = 0;
let fuel = 30;
let inc = 1;
let lapStartPlayer = 0;
let best = 33.4;
let last = 33.9;

function stepRace(dt) {
  t += dt;
  for (let i = 0; i < N; i++) {
    const c = cars[i];
    const before = Math.floor(c.dist / L);
    c.dist += (vAt(c.dist) / c.pace) * dt * (i === 3 ? 1 + 0.02 * Math.sin(t / 3) : 1);
    if (Math.floor(c.dist / L) > before) {
      if (c.lapStart > 0) {
        c.last = t - c.lapStart;
        c.best = c.best ? Math.min(c.best, c.last) : c.last;
      }
      c.lapStart = t;
      if (i === PLAYER) {
        if (lapStartPlayer > 0) {
          last = t - lapStartPlayer;
          best = best ? Math.min(best, last) : last;
        }
        lapStartPlayer = t;
      }
    }
  }
  fuel -= 0.02 * dt;
  if (fuel < 2) fuel = 40;
  if (Math.floor(t / 20) + 1 > inc) inc = Math.floor(t / 20) + 1;
  tick++;
}

function frame() {
  const p = cars[PLAYER];
  const x = ((p.dist % L) + L) % L;
  const v = vAt(p.dist);
  const g = vAt(p.dist + 3) - v;
  const brake = g < -0.02 ? Math.min(1, g / -0.7) : 0;
  const throttle = brake > 0 ? 0 : Math.min(1, 0.55 + 6 * g);
  const kmh = v * 3.6;
  const gear = [62, 92, 122, 152, 180, 999].findIndex((l) => kmh < l) + 1;
  const order = cars.map((c, i) => i).sort((a, b) => cars[b].dist - cars[a].dist);
  const pos = new Array(64).fill(0);
  order.forEach((i, k) => (pos[i] = k + 1));
  const lead = cars[order[0]].dist;
  const a64 = (f, fill) => Array.from({ length: 64 }, (_, i) => (i < N ? f(cars[i], i) : fill));
  const pct = (c) => (((c.dist % L) + L) % L) / L;
  let left = 0, right = 0;
  for (let i = 0; i < N; i++) {
    if (i === PLAYER) continue;
    let d = (cars[i].dist - p.dist) % L;
    if (d > L / 2) d -= L;
    if (d < -L / 2) d += L;
    if (Math.abs(d) < 4.5) i % 2 === 0 ? left++ : right++;
  }
  const clr = left && right ? 4 : left >= 2 ? 5 : right >= 2 ? 6 : left ? 2 : right ? 3 : 1;
  const ang = x / R;
  const vals = {
    SessionTime: 1834 + t, SessionTick: tick, SessionNum: 2, SessionState: 4, SessionFlags: 0x40004,
    SessionTimeRemain: 604800, SessionLapsTotal: 20, SessionLapsRemainEx: 20 - Math.floor(p.dist / L),
    SessionTimeOfDay: 50400 + t, PlayerCarIdx: PLAYER, PlayerCarPosition: pos[PLAYER], PlayerCarClassPosition: pos[PLAYER],
    IsOnTrack: true, OnPitRoad: false, Speed: v, VelocityX: v, VelocityY: 0, RPM: 2600 + kmh * 30, Gear: gear,
    Throttle: throttle, Brake: brake, Clutch: 1, SteeringWheelAngle: 0.3 * Math.sin(ang * 3),
    Lap: Math.floor(p.dist / L) + 1, LapCompleted: Math.floor(p.dist / L), LapDist: x, LapDistPct: x / L,
    LapCurrentLapTime: lapStartPlayer > 0 ? t - lapStartPlayer : t, LapLastLapTime: last, LapBestLapTime: best,
    LapDeltaToBestLap: 0.4 * Math.sin(t / 4), LapDeltaToBestLap_OK: true, LapDeltaToSessionBestLap: 0.2,
    FuelLevel: fuel, FuelLevelPct: fuel / 45, FuelUsePerHour: 40, WaterTemp: 88 + 4 * throttle, OilTemp: 101,
    OilPress: 4.2, Voltage: 13.8, AirTemp: 19.4, TrackTempCrew: 27.8, LatAccel: (v * v) / R * Math.sin(ang * 3),
    LongAccel: 3 * throttle - 11 * brake, Yaw: ang + Math.PI / 2, YawNorth: ang + Math.PI / 2, YawRate: v / R,
    CarLeftRight: clr,
    PlayerCarMyIncidentCount: inc, PlayerTrackSurface: 3, TrackWetness: 1, BrakeABSactive: brake > 0.95,
    CarIdxLap: a64((c) => Math.floor(c.dist / L) + 1, -1), CarIdxLapCompleted: a64((c) => Math.floor(c.dist / L), -1),
    CarIdxLapDistPct: a64(pct, -1), CarIdxPosition: a64((c, i) => pos[i], 0), CarIdxClassPosition: a64((c, i) => pos[i], 0),
    CarIdxEstTime: a64((c) => pct(c) * 33.5, 0), CarIdxF2Time: a64((c) => (lead - c.dist) / 40, 0),
    CarIdxLastLapTime: a64((c) => c.last || -1, -1), CarIdxBestLapTime: a64((c) => c.best || -1, -1),
    CarIdxTrackSurface: a64(() => 3, -1), CarIdxOnPitRoad: a64(() => false, false), CarIdxTireCompound: a64(() => 0, -1),
  };
  ["LF", "RF", "LR", "RR"].forEach((c, k) => {
    const base = [78, 87, 74, 82][k] + 1.2 * Math.sin(t / 5 + k);
    vals[c + "tempCL"] = base - 2; vals[c + "tempCM"] = base; vals[c + "tempCR"] = base + 2;
    vals[c + "wearL"] = 0.97; vals[c + "wearM"] = 0.98; vals[c + "wearR"] = 0.975;
    vals[c + "coldPressure"] = 138; vals[c + "brakeLinePress"] = 48 * brake;
  });
  return vals;
}

const typeOf = (v) =>
  Array.isArray(v) ? typeOf(v[0]) : typeof v === "boolean" ? "bool" : Number.isInteger(v) ? "int" : "float";
const varNames = Object.keys(frame());
const schema = varNames.map((n) => {
  const v = frame()[n];
  return { name: n, desc: n + " (mock)", unit: "", type: typeOf(v), count: Array.isArray(v) ? v.length : 1 };
});

const sessionText = [
  "---",
  "WeekendInfo:",
  " TrackName: mockring",
  " TrackID: 9002",
  ` TrackLength: ${(L / 1000).toFixed(2)} km`,
  " TrackDisplayName: Mock Ring",
  " TrackConfigName: Full",
  " NumCarClasses: 1",
  " TrackSkies: Partly Cloudy",
  " WeekendOptions:",
  "  IncidentLimit: 17",
  "SessionInfo:",
  " CurrentSessionNum: 2",
  " Sessions:",
  " - SessionNum: 2",
  "   SessionLaps: 20",
  "   SessionType: Race",
  "   SessionName: RACE",
  "DriverInfo:",
  ` DriverCarIdx: ${PLAYER}`,
  " DriverCarFuelMaxLtr: 45.000",
  " DriverCarFuelKgPerLtr: 0.750",
  " DriverCarSLFirstRPM: 5200.000",
  " DriverCarSLShiftRPM: 7000.000",
  " DriverCarSLLastRPM: 6900.000",
  " DriverCarSLBlinkRPM: 7200.000",
  " DriverCarRedLine: 7500.000",
  " DriverCarEstLapTime: 33.5000",
  " Drivers:",
  ...names.flatMap((n, i) => [
    ` - CarIdx: ${i}`,
    `   UserName: ${n}`,
    `   CarNumber: "${nums[i]}"`,
    "   CarClassID: 74",
    "   CarClassShortName: MX-5 Cup",
    "   CarClassColor: 0xffda59",
    "   CarScreenName: Global Mazda MX-5 Cup",
    "   CarScreenNameShort: MX-5 Cup",
    `   IRating: ${irs[i]}`,
    `   LicString: ${lics[i]}`,
    "   IsSpectator: 0",
    "   CarIsPaceCar: 0",
    `   CurDriverIncidentCount: ${i % 4}`,
  ]),
  "QualifyResultsInfo:",
  " Results:",
  ...names.flatMap((_, i) => [` - Position: ${(i * 5 + 2) % N}`, `   ClassPosition: ${(i * 5 + 2) % N}`, `   CarIdx: ${i}`]),
  "...",
  "",
].join("\n");

// ---- state shared by the routes ----
let config = { autoStart: false, autoWidgets: null, closeOnExit: true, engine: "webview", edit: false, alpha: 255, lock: false, scale: 1, startWithWindows: false, positions: {}, ui: {}, game: "" };
let version = 1;
const log = { configPosts: [], moves: [], visible: [], lang: [] };
const local = {};
const status = () => ({ connected: true, source: "demo", demo: true, tickRate: 60, game: "auto" });

setInterval(() => stepRace(1 / 60), 1000 / 60);

function send(res, code, body, type = "application/json") {
  res.writeHead(code, { "Content-Type": type, "Cache-Control": "no-cache" });
  res.end(typeof body === "string" ? body : JSON.stringify(body) + "\n");
}

function readBody(req) {
  return new Promise((ok) => {
    let b = "";
    req.on("data", (c) => (b += c));
    req.on("end", () => ok(b));
  });
}

function stream(req, res, q) {
  let hz = Number(q.get("hz"));
  if (!Number.isFinite(hz) || hz < 1) hz = 30;
  if (hz > 60) hz = 60;
  const raw = q.get("vars") ?? "*";
  const want = raw === "*" ? varNames : raw.split(",").map((s) => s.trim()).filter((n) => n && varNames.includes(n));
  res.writeHead(200, {
    "Content-Type": "text/event-stream",
    "Cache-Control": "no-cache",
    Connection: "keep-alive",
    "Access-Control-Allow-Origin": "*",
    "X-Accel-Buffering": "no",
  });
  res.write("retry: 2000\n\n");
  const ev = (name, v) => res.write(`event: ${name}\ndata: ${JSON.stringify(v)}\n\n`);
  let first = true;
  let sentVersion = -1;
  let lastTick = -1;
  const timer = setInterval(() => {
    if (first) ev("status", status());
    if (version !== sentVersion) {
      ev("config", { config, version, profile: "default", profileName: "Default" });
      sentVersion = version;
    }
    if (first) {
      ev("schema", schema);
      ev("fields", want);
      ev("session", sessionText);
    }
    first = false;
    if (tick !== lastTick) {
      const f = frame();
      ev("t", { k: tick, v: want.map((n) => f[n] ?? null) });
      lastTick = tick;
    }
  }, 1000 / hz);
  const ka = setInterval(() => res.write(": keepalive\n\n"), 15000);
  req.on("close", () => {
    clearInterval(timer);
    clearInterval(ka);
  });
}

const server = http.createServer(async (req, res) => {
  const u = new URL(req.url, "http://x");
  const p = u.pathname;
  const q = u.searchParams;
  if (p === "/api/stream") return stream(req, res, q);
  if (p === "/api/info")
    return send(res, 200, { app: "Gantry", host: "mock", version: "0.7.2", stage: "beta", status: status(), urls: [], os: "windows", account: { loggedIn: false }, overlays: true, profile: "default", profileName: "Default" });
  if (p === "/api/config") {
    if (req.method === "POST") {
      const body = await readBody(req);
      let c;
      try {
        c = JSON.parse(body);
      } catch {
        return send(res, 400, "bad settings\n", "text/plain");
      }
      if (!c || typeof c !== "object") return send(res, 400, "bad settings\n", "text/plain");
      log.configPosts.push(c);
      config = { ...c, positions: config.positions, ui: c.ui ?? {} };
      version++;
    }
    return send(res, 200, { config, version });
  }
  if (p === "/api/overlay/move") {
    log.moves.push(Object.fromEntries(q));
    return send(res, 200, { moved: q.get("w") });
  }
  if (p === "/api/overlay/visible") {
    log.visible.push(Object.fromEntries(q));
    return send(res, 200, { ok: true });
  }
  if (p === "/api/lang") {
    log.lang.push(q.get("l"));
    res.writeHead(204);
    return res.end();
  }
  if (p === "/api/profile/local") {
    if (req.method === "POST") {
      try {
        const b = JSON.parse(await readBody(req));
        for (const [k, v] of Object.entries(b)) if (/^gn\.[A-Za-z0-9_.-]{1,48}$/.test(k)) v === null ? delete local[k] : (local[k] = v);
      } catch {
        return send(res, 400, "bad data\n", "text/plain");
      }
    }
    return send(res, 200, { profile: "default", local });
  }
  if (p === "/api/schema") return send(res, 200, schema);
  if (p === "/api/session") return send(res, 200, sessionText, "text/yaml; charset=utf-8");
  if (p === "/api/snapshot") return send(res, 200, { tick, ...frame() });
  if (p === "/api/now") return send(res, 200, { connected: true, demo: true, game: "auto", source: "demo", track: "Mock Ring · Full", car: "Global Mazda MX-5 Cup" });
  if (p === "/mock/log") return send(res, 200, log);
  if (p.startsWith("/api/")) return send(res, 404, "not found\n", "text/plain");
  // static files
  let file = p === "/" ? "/index.html" : p;
  const full = normalize(join(dist, decodeURIComponent(file)));
  if (!full.startsWith(dist + sep)) return send(res, 404, "not found\n", "text/plain");
  try {
    let data = await readFile(full);
    const types = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css", ".json": "application/json", ".webmanifest": "application/manifest+json", ".png": "image/png", ".svg": "image/svg+xml" };
    if (file === "/index.html") data = Buffer.concat([Buffer.from("<!doctype html>\n"), data]);
    res.writeHead(200, { "Content-Type": types[extname(full)] ?? "application/octet-stream", "Cache-Control": "no-cache" });
    res.end(data);
  } catch {
    send(res, 404, "not found\n", "text/plain");
  }
});

server.listen(port, "127.0.0.1", () => console.log(`Mock Vantor serving ${dist} on http://127.0.0.1:${port}`));
for (const s of ["SIGTERM", "SIGINT"]) process.on(s, () => process.exit(0));

// The outside services of the browser tests, on one loopback port: iRacing's OAuth token endpoint and
// data API (with signed download links), Garage 61's API, a news feed and an update download area. Each
// speaks the service's wire format; `mode` switches a service into one of its failure shapes.
import { createHash, createPrivateKey, sign } from "node:crypto";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import { gzipSync } from "node:zlib";

export interface Services {
  base: string;
  addresses: Record<string, string>;
  mode: { news: "ok" | "down"; iracing: "ok" | "busy" };
  creds: { clientId: string; clientSecret: string; username: string; password: string };
  g61Token: string;
  close: () => Promise<void>;
}

const mask = (secret: string, id: string) =>
  createHash("sha256")
    .update(secret + id.trim().toLowerCase())
    .digest("base64");

function body(req: IncomingMessage): Promise<string> {
  return new Promise((ok) => {
    let s = "";
    req.on("data", (d) => (s += d));
    req.on("end", () => ok(s));
  });
}

function json(res: ServerResponse, status: number, value: unknown, extra: Record<string, string> = {}) {
  res.writeHead(status, { "Content-Type": "application/json; charset=utf-8", ...extra });
  res.end(JSON.stringify(value));
}

// The private key of the update tests, from the header the C++ tests and the test builds of the program
// share: the download area signs its version file with it, as a release area signs with the release key.
function testUpdateKey() {
  const header = readFileSync(fileURLToPath(new URL("../../tests/update/test_key.h", import.meta.url)), "utf8");
  const block = header.slice(header.indexOf("VANTOR_TEST_UPDATE_PRIVATE_PEM"));
  const lines = [...block.matchAll(/^\s*"([^"]*)\\n"/gm)].map((m) => m[1]);
  const end = lines.findIndex((l) => l.startsWith("-----END"));
  return createPrivateKey(lines.slice(0, end + 1).join("\n") + "\n");
}

// The version file of a release and its detached Ed25519 signature (Base64), as the release script
// writes them: the announced build, its version, and the SHA-256 of the release archive.
function signedRelease(version: string, build: string, archive: Buffer) {
  const file = JSON.stringify({
    version,
    build,
    date: "2026-09-14",
    sha256: createHash("sha256").update(archive).digest("hex"),
  });
  return { file, sig: sign(null, Buffer.from(file), testUpdateKey()).toString("base64") };
}

function html(res: ServerResponse, status: number, text: string) {
  res.writeHead(status, { "Content-Type": "text/html; charset=utf-8" });
  res.end(text);
}

export async function startServices(feedFile: string, updateBuild: string): Promise<Services> {
  const creds = { clientId: "vantor-e2e", clientSecret: "client-secret-e2e", username: "driver@example.com", password: "correct horse" };
  const g61Token = "g61_pat_e2e_0123456789";
  let access = "";
  let refresh = "";
  let serial = 0;
  const mode: Services["mode"] = { news: "ok", iracing: "ok" };
  let base = "";
  // The browser tests announce a release but never apply it (the C++ update tests do), so the area
  // names an archive's checksum without serving the archive.
  const release = signedRelease("0.7.3", updateBuild, Buffer.from("Vantor 0.7.3 release archive"));
  const issue = (res: ServerResponse) => {
    serial++;
    access = "AT-" + serial;
    refresh = "RT-" + serial;
    json(res, 200, { access_token: access, token_type: "Bearer", expires_in: 600, refresh_token: refresh, refresh_token_expires_in: 604800, scope: "iracing.auth" }, { "Cache-Control": "no-store" });
  };
  const lic = (id: number, cat: string, name: string, level: number, sr: number, ir: number, group: string, color: string) => ({
    category_id: id, category: cat, category_name: name, license_level: level, safety_rating: sr, irating: ir, group_name: group, color, cpi: 40.1,
  });
  const docs: Record<string, unknown> = {
    "member_info.json": {
      cust_id: 123456,
      display_name: "Alex Driver",
      licenses: {
        oval: lic(1, "oval", "Oval", 10, 2.87, 1380, "Class D", "fe9b00"),
        sports_car: lic(5, "sports_car", "Sports Car", 18, 3.41, 2143, "Class A", "0153db"),
        formula_car: lic(6, "formula_car", "Formula Car", 14, 2.55, 1710, "Class B", "00c702"),
      },
    },
    "recent_races.json": {
      cust_id: 123456,
      races: [
        { subsession_id: 1, series_name: "Global Mazda MX-5 Cup", track: { track_name: "Okayama International Circuit" }, start_position: 7, finish_position: 3, incidents: 2, oldi_rating: 2101, newi_rating: 2143, session_start_time: "2026-09-12T18:00:00Z" },
        { subsession_id: 2, series_name: "Formula Vee", track: { track_name: "Lime Rock Park" }, start_position: 4, finish_position: 9, incidents: 8, oldi_rating: 1755, newi_rating: 1710, session_start_time: "2026-09-10T20:15:00Z" },
        { subsession_id: 3, series_name: "Global Mazda MX-5 Cup", track: { track_name: "<img src=x onerror=window.__xss=1>" }, start_position: 12, finish_position: 12, incidents: 0, oldi_rating: 2093, newi_rating: 2101, session_start_time: "2026-09-08T19:30:00Z" },
      ],
    },
    "seasons.json": [
      {
        season_id: 5001, series_id: 139, season_name: "Global Mazda MX-5 Cup - 2026 Season 4", series_name: "Global Mazda MX-5 Cup", active: true,
        schedules: [
          { race_week_num: 0, start_date: "2000-01-04", track: { track_name: "Okayama International Circuit", config_name: "Full Course" } },
          { race_week_num: 1, start_date: "2099-01-04", track: { track_name: "Lime Rock Park", config_name: "Grand Prix" } },
        ],
      },
      {
        season_id: 5002, series_id: 74, season_name: "Formula Vee - 2026 Season 4", series_name: "Formula Vee", active: true,
        schedules: [{ race_week_num: 0, start_date: "2000-01-04", track: { track_name: "Oulton Park", config_name: "International" } }],
      },
    ],
  };
  const feed = readFileSync(feedFile);

  const server: Server = createServer(async (req, res) => {
    const url = new URL(req.url ?? "/", "http://x");
    const p = url.pathname;
    if (p === "/oauth2/token" && req.method === "POST") {
      const f = new URLSearchParams(await body(req));
      if (f.get("client_id") !== creds.clientId || f.get("client_secret") !== mask(creds.clientSecret, creds.clientId))
        return json(res, 401, { error: "invalid_client", error_description: "client authentication failed" });
      if (f.get("grant_type") === "password_limited") {
        if (f.get("username") !== creds.username || f.get("password") !== mask(creds.password, creds.username))
          return json(res, 400, { error: "invalid_grant", error_description: "invalid username or password" });
        return issue(res);
      }
      if (f.get("grant_type") === "refresh_token" && f.get("refresh_token") === refresh) return issue(res);
      return json(res, 400, { error: "invalid_grant" });
    }
    if (p.startsWith("/data/")) {
      if (req.headers.authorization !== "Bearer " + access) return json(res, 401, { error: "Unauthorized" });
      if (mode.iracing === "busy") {
        res.writeHead(429, { "Content-Type": "text/html", "Retry-After": "42" });
        return res.end("<html><body>Too Many Requests</body></html>");
      }
      const ep = p.slice(6);
      const map: Record<string, string> = { "member/info": "member_info.json", "stats/member_recent_races": "recent_races.json", "series/seasons": "seasons.json" };
      if (!map[ep]) return json(res, 404, { error: "Not Found" });
      return json(res, 200, { link: base + "/s3/" + map[ep] + "?X-Amz-Signature=e2e", expires: "2026-09-14T12:00:00Z" });
    }
    if (p.startsWith("/s3/")) {
      const doc = docs[p.slice(4)];
      if (!doc) {
        res.writeHead(403, { "Content-Type": "application/xml" });
        return res.end("<Error><Code>AccessDenied</Code></Error>");
      }
      const bytes = gzipSync(Buffer.from(JSON.stringify(doc)));
      res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Encoding": "gzip" });
      return res.end(bytes);
    }
    if (p.startsWith("/g61/api/v1/")) {
      if (req.headers.authorization !== "Bearer " + g61Token) return json(res, 401, { error: "unauthorized" });
      if (p === "/g61/api/v1/me") return json(res, 200, { id: "01HZX", slug: "alex-driver", firstName: "Alex", lastName: "Driver" });
      return json(res, 404, { error: "not found" });
    }
    if (p === "/feed/") {
      if (mode.news === "down") return html(res, 503, "<html><body>Service Unavailable</body></html>");
      res.writeHead(200, { "Content-Type": "application/rss+xml; charset=UTF-8", "Content-Encoding": "gzip" });
      return res.end(gzipSync(feed));
    }
    if (p === "/feed") {
      res.writeHead(301, { Location: "/feed/" });
      return res.end();
    }
    if (p === "/dl/version.json") {
      res.writeHead(200, { "Content-Type": "application/json; charset=utf-8" });
      return res.end(release.file);
    }
    if (p === "/dl/version.json.sig") {
      res.writeHead(200, { "Content-Type": "application/octet-stream" });
      return res.end(release.sig);
    }
    html(res, 404, "<html><body>Not Found</body></html>");
  });
  await new Promise<void>((ok) => server.listen(0, "127.0.0.1", ok));
  base = "http://127.0.0.1:" + (server.address() as { port: number }).port;
  return {
    base,
    addresses: {
      iracingAuth: base + "/oauth2/token",
      iracingData: base + "/data/",
      garage61: base + "/g61/api/v1/",
      news: base + "/feed",
      downloads: base + "/dl/",
    },
    mode,
    creds,
    g61Token,
    close: () => new Promise((ok) => server.close(() => ok())),
  };
}

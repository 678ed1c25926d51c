// The community: registrations of their own (or the product account's session), best laps per car and
// track with their traces, setups, track layouts, shared race reports and the season catalogue, and the
// administrators' removal of community content.
#include <algorithm>
#include <cctype>

#include "server/crypto.h"
#include "server/server.h"

namespace vt::srv {

namespace {

constexpr uint64_t kLapBody = 4 * 1024 * 1024;      // a lap with its trace
constexpr uint64_t kSetupBody = 1024 * 1024;        // a setup file of at most 400 KB in Base64
constexpr uint64_t kMapBody = 2 * 1024 * 1024;      // a track layout
constexpr uint64_t kReportBody = 4 * 1024 * 1024;   // a race report
constexpr uint64_t kSeasonBody = 32 * 1024 * 1024;  // the season catalogue
constexpr size_t kSetupMax = 409600;
constexpr size_t kListMax = 100;

// Who posts: a community registration or a signed-in product account.
struct member {
  std::string id;     // the registration's id, or the account id
  std::string alias;  // the public name
  bool account = false;
  bool admin = false;
};

std::optional<member> findMember(Server& s, const HttpRequest& req) {
  std::string token = bearer(req);
  if (token.empty() || token.size() > 200) return std::nullopt;
  std::string h = sha256Hex(token);
  Lease c = s.db->acquire();
  Rows a = c->query(
      "SELECT a.id, a.display, a.admin, x.last_seen FROM sessions x JOIN accounts a ON a.id = x.account "
      "WHERE x.token_hash = ?",
      {h});
  if (!a.empty() && a.num(0, 3) + kSessionIdleMs >= s.now()) {
    return member{a.text(0, 0), a.text(0, 1), true, a.num(0, 2) != 0};
  }
  Rows u = c->query("SELECT id, alias FROM comm_users WHERE token_hash = ?", {h});
  if (!u.empty()) return member{u.text(0, 0), u.text(0, 1), false, false};
  return std::nullopt;
}

member needMember(Server& s, const HttpRequest& req) {
  auto m = findMember(s, req);
  if (!m) fail(401, "not registered");
  return *m;
}

// A public name: control characters removed, blanks trimmed, at most `n` bytes (whole UTF-8 characters).
std::string cleanName(const std::string& in, size_t n = 32) {
  std::string out;
  for (unsigned char ch : in) {
    if (ch >= 32 && ch != 127) out += static_cast<char>(ch);
  }
  size_t b = out.find_first_not_of(' '), e = out.find_last_not_of(' ');
  out = b == std::string::npos ? std::string() : out.substr(b, e - b + 1);
  if (out.size() > n) {
    size_t cut = n;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

// An identifier taken from a path: 1 to 64 characters of letters, digits, "-" and "_".
std::string pathID(const std::string& id) {
  if (id.empty() || id.size() > 64) fail(400, "bad id");
  for (char ch : id) {
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-' && ch != '_') fail(400, "bad id");
  }
  return id;
}

std::string gameOf(const std::string& g) {
  std::string out = g.empty() ? "iracing" : g;
  if (out.size() > 16) fail(400, "unknown game");
  for (char ch : out) {
    if (!std::islower(static_cast<unsigned char>(ch))) fail(400, "unknown game");
  }
  return out;
}

int64_t queryInt(const HttpRequest& req, const char* name) {
  std::string v = req.query(name);
  if (v.empty()) return 0;
  char* end = nullptr;
  long long n = std::strtoll(v.c_str(), &end, 10);
  if (*end != '\0' || n < 0) fail(400, std::string(name) + " must be a whole number");
  return n;
}

json parseText(const std::optional<std::string>& t) {
  if (!t) return nullptr;
  json j = json::parse(*t, nullptr, false);
  return j.is_discarded() ? json(nullptr) : j;
}

double numField(const json& o, const char* name) {
  auto it = o.find(name);
  if (it == o.end() || !it->is_number()) fail(400, std::string(name) + " must be a number");
  return it->get<double>();
}

// The name a lap is shown under.
std::string lapName(const member& m, const std::string& guest, bool anon) {
  if (!guest.empty()) return guest;
  if (anon) return "Anonymous";
  return m.alias.empty() ? "Driver" : m.alias;
}

// Keeps the driver's best lap per game, car and track; a slower lap only brings a missing trace.
json storeLap(Server& s, const member& m, const std::string& guest, bool anon, const std::string& game,
              int64_t carId, const std::string& car, int64_t trackId, const std::string& track, double time,
              const json& sectors, const json& trace) {
  std::string sectorsText = sectors.is_array() ? sectors.dump() : std::string();
  std::string traceText = trace.is_object() ? trace.dump(-1, ' ', false, json::error_handler_t::replace) : std::string();
  Value sectorsV = sectorsText.empty() ? Value(nullptr) : Value(sectorsText);
  Value traceV = traceText.empty() ? Value(nullptr) : Value(traceText);
  std::string name = lapName(m, guest, anon);
  int64_t now = s.now();
  return inTx(*s.db, [&](Conn& c) {
    Rows old = c.query(
        "SELECT id, time, CASE WHEN trace IS NULL THEN 1 ELSE 0 END FROM comm_laps WHERE owner = ? AND driver = ? AND game = ? AND car_id = ? "
        "AND track_id = ?",
        {m.id, guest, game, carId, trackId});
    if (old.empty()) {
      std::string id = randomHex(8);
      c.exec("INSERT INTO comm_laps (id, owner, driver, name, anon, game, car_id, car, track_id, track, time, "
             "sectors, trace, created) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
             {id, m.id, guest, name, int64_t(anon), game, carId, car, trackId, track, time, sectorsV, traceV, now});
      return json{{"id", id}, {"best", true}};
    }
    std::string id = old.text(0, 0);
    if (time < old.real(0, 1)) {
      c.exec("UPDATE comm_laps SET time = ?, sectors = ?, trace = ?, name = ?, anon = ?, car = ?, track = ?, "
             "created = ? WHERE id = ?",
             {time, sectorsV, traceV, name, int64_t(anon), car, track, now, id});
      return json{{"id", id}, {"best", true}};
    }
    if (old.num(0, 2) != 0 && !traceText.empty()) {
      c.exec("UPDATE comm_laps SET trace = ? WHERE id = ?", {traceV, id});
      return json{{"id", id}, {"best", false}, {"trace", true}};
    }
    return json{{"id", id}, {"best", false}};
  });
}

json lapRow(const Rows& r, size_t i) {
  return json{{"id", r.text(i, 0)},     {"name", r.text(i, 1)},   {"game", r.text(i, 2)},
              {"carId", r.num(i, 3)},   {"car", r.text(i, 4)},    {"trackId", r.num(i, 5)},
              {"track", r.text(i, 6)},  {"time", r.real(i, 7)},   {"sectors", parseText(r.rows[i][8])},
              {"hasTrace", r.num(i, 9) != 0}, {"created", r.num(i, 10)}, {"guest", r.num(i, 11) != 0}};
}

const char* const kLapCols =
    "id, name, game, car_id, car, track_id, track, time, sectors, CASE WHEN trace IS NULL THEN 0 ELSE 1 END, created, "
    "CASE WHEN driver = '' THEN 0 ELSE 1 END";

json setupRow(const Rows& r, size_t i) {
  return json{{"id", r.text(i, 0)},      {"alias", r.text(i, 1)}, {"game", r.text(i, 2)},
              {"carPath", r.text(i, 3)}, {"car", r.text(i, 4)},   {"track", r.text(i, 5)},
              {"name", r.text(i, 6)},    {"notes", r.text(i, 7)}, {"sha", r.text(i, 8)},
              {"size", r.num(i, 9)},     {"created", r.num(i, 10)}};
}

const char* const kSetupCols = "id, alias, game, car_path, car, track, name, notes, sha, size, created";

// The rest of a path below `prefix` ("" when the path is the prefix itself without the slash).
std::string below(const std::string& path, const std::string& prefix) {
  return path.size() > prefix.size() ? path.substr(prefix.size()) : std::string();
}

void handleLaps(Server& s, const HttpRequest& req, HttpResponse& res) {
  std::string rest = below(req.path, "/community/laps/");
  if (!rest.empty()) {
    needMethod(req, {"GET"});
    std::string id = pathID(rest);
    Lease c = s.db->acquire();
    Rows r = c->query(std::string("SELECT ") + kLapCols + ", trace FROM comm_laps WHERE id = ?", {id});
    if (r.empty()) fail(404, "no such lap");
    json out = lapRow(r, 0);
    out["trace"] = parseText(r.rows[0][12]);
    return writeJSON(res, out);
  }
  if (req.method == "GET") {
    std::string game = gameOf(req.query("game"));
    int64_t trackId = queryInt(req, "trackId"), carId = queryInt(req, "carId");
    std::string sql = std::string("SELECT ") + kLapCols + " FROM comm_laps WHERE game = ?";
    Params p{game};
    if (trackId > 0) {
      sql += " AND track_id = ?";
      p.push_back(trackId);
    }
    if (carId > 0) {
      sql += " AND car_id = ?";
      p.push_back(carId);
    }
    sql += " ORDER BY time ASC, created ASC LIMIT " + std::to_string(kListMax);
    Lease c = s.db->acquire();
    Rows r = c->query(sql, p);
    json laps = json::array();
    for (size_t i = 0; i < r.size(); ++i) laps.push_back(lapRow(r, i));
    return writeJSON(res, json{{"laps", laps}});
  }
  needMethod(req, {"POST"});
  member m = needMember(s, req);
  json o = bodyObject(req);
  int64_t carId = intField(o, "carId", 0, true), trackId = intField(o, "trackId", 0, true);
  if (carId <= 0 || trackId <= 0) fail(400, "carId and trackId must be above 0");
  double time = numField(o, "time");
  if (!(time > 0 && time < 36000)) fail(400, "time must be a lap time in seconds");
  json sectors = o.value("sectors", json(nullptr));
  if (!sectors.is_null() && !sectors.is_array()) fail(400, "sectors must be a list");
  json trace = o.value("trace", json(nullptr));
  if (!trace.is_null() && !trace.is_object()) fail(400, "trace must be an object");
  std::string guest = cleanName(strField(o, "guest", false, 200));
  json out = storeLap(s, m, guest, guest.empty() && boolField(o, "anon"), gameOf(strField(o, "game", false, 16)),
                      carId, cleanName(strField(o, "car", false, 400), 120), trackId,
                      cleanName(strField(o, "track", false, 400), 120), time, sectors, trace);
  writeJSON(res, out);
}

void handleSetups(Server& s, const HttpRequest& req, HttpResponse& res) {
  std::string rest = below(req.path, "/community/setups/");
  if (rest == "mine") {
    needMethod(req, {"GET"});
    member m = needMember(s, req);
    Lease c = s.db->acquire();
    Rows r = c->query(std::string("SELECT ") + kSetupCols + " FROM comm_setups WHERE owner = ? ORDER BY created DESC",
                      {m.id});
    json list = json::array();
    for (size_t i = 0; i < r.size(); ++i) list.push_back(setupRow(r, i));
    return writeJSON(res, json{{"setups", list}});
  }
  if (!rest.empty()) {
    std::string id = pathID(rest);
    if (req.method == "DELETE") {
      member m = needMember(s, req);
      Lease c = s.db->acquire();
      int64_t n = m.admin ? c->exec("DELETE FROM comm_setups WHERE id = ?", {id})
                          : c->exec("DELETE FROM comm_setups WHERE id = ? AND owner = ?", {id, m.id});
      if (n == 0) fail(404, "no such setup of yours");
      return writeJSON(res, json{{"deleted", true}});
    }
    needMethod(req, {"GET"});
    Lease c = s.db->acquire();
    Rows r = c->query(std::string("SELECT ") + kSetupCols + ", data FROM comm_setups WHERE id = ?", {id});
    if (r.empty()) fail(404, "no such setup");
    json out = setupRow(r, 0);
    out["data"] = r.text(0, 11);
    return writeJSON(res, out);
  }
  if (req.method == "GET") {
    std::string sql = std::string("SELECT ") + kSetupCols + " FROM comm_setups WHERE game = ?";
    Params p{gameOf(req.query("game"))};
    if (std::string car = req.query("car"); !car.empty()) {
      sql += " AND (car_path = ? OR car = ?)";
      p.push_back(car);
      p.push_back(car);
    }
    if (std::string track = req.query("track"); !track.empty()) {
      sql += " AND LOWER(track) LIKE ?";
      p.push_back("%" + toLower(track.substr(0, 80)) + "%");
    }
    if (std::string q = req.query("q"); !q.empty()) {
      sql += " AND (LOWER(name) LIKE ? OR LOWER(notes) LIKE ? OR LOWER(car) LIKE ?)";
      std::string like = "%" + toLower(q.substr(0, 80)) + "%";
      for (int i = 0; i < 3; ++i) p.push_back(like);
    }
    sql += " ORDER BY created DESC LIMIT " + std::to_string(kListMax);
    Lease c = s.db->acquire();
    Rows r = c->query(sql, p);
    json list = json::array();
    for (size_t i = 0; i < r.size(); ++i) list.push_back(setupRow(r, i));
    return writeJSON(res, json{{"setups", list}});
  }
  needMethod(req, {"POST"});
  member m = needMember(s, req);
  json o = bodyObject(req);
  std::string carPath = strField(o, "carPath", true, 80);
  for (char ch : carPath) {
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != ' ' && ch != '_' && ch != '.' && ch != '-') {
      fail(400, "unknown car folder");
    }
  }
  if (carPath.find("..") != std::string::npos) fail(400, "unknown car folder");
  std::string data = strField(o, "data", true, kSetupMax * 4 / 3 + 8);
  auto bytes = unbase64(data);
  if (!bytes || bytes->empty() || bytes->size() > kSetupMax) fail(400, "data must be a setup file of at most 400 KB in Base64");
  std::string sha = sha256Hex(*bytes);
  std::string given = strField(o, "sha", false, 64);
  if (!given.empty() && given != sha) fail(400, "the setup does not match its checksum");
  std::string name = cleanName(strField(o, "name", true, 200), 60);
  if (name.empty()) fail(400, "name is missing");
  std::string id = randomHex(8);
  Lease c = s.db->acquire();
  c->exec("INSERT INTO comm_setups (id, owner, alias, game, car_path, car, track, name, notes, data, sha, size, created) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {id, m.id, m.alias, gameOf(strField(o, "game", false, 16)), carPath,
           cleanName(strField(o, "car", false, 400), 120), cleanName(strField(o, "track", false, 400), 80), name,
           strField(o, "notes", false, 4000).substr(0, 1000), data, sha, int64_t(bytes->size()), s.now()});
  writeJSON(res, json{{"id", id}, {"sha", sha}});
}

void handleTrackmaps(Server& s, const HttpRequest& req, HttpResponse& res) {
  if (req.method == "GET") {
    int64_t trackId = queryInt(req, "trackId");
    if (trackId <= 0) fail(400, "trackId must be above 0");
    Lease c = s.db->acquire();
    Rows r = c->query("SELECT data FROM comm_trackmaps WHERE game = ? AND track_id = ?",
                      {gameOf(req.query("game")), trackId});
    if (r.empty()) fail(404, "no layout for this track yet");
    res.status = 200;
    res.setHeader("Content-Type", "application/json");
    res.body = r.text(0, 0);
    return;
  }
  needMethod(req, {"POST"});
  member m = needMember(s, req);
  json o = bodyObject(req);
  int64_t trackId = intField(o, "trackId", 0, true);
  if (trackId <= 0) fail(400, "trackId must be above 0");
  double time = numField(o, "time");
  if (!(time > 10)) fail(400, "time must be a lap time above 10 s");
  auto x = o.find("x"), y = o.find("y");
  if (x == o.end() || y == o.end() || !x->is_array() || !y->is_array() || x->size() != y->size() ||
      x->size() < 100 || x->size() > 3000) {
    fail(400, "x and y must be lists of 100 to 3000 positions");
  }
  for (size_t i = 0; i < x->size(); ++i) {
    if (!(*x)[i].is_number() || !(*y)[i].is_number()) fail(400, "x and y must hold numbers");
  }
  std::string game = gameOf(strField(o, "game", false, 16));
  json layout{{"game", game}, {"trackId", trackId}, {"track", cleanName(strField(o, "track", false, 400), 120)},
              {"time", time}, {"n", x->size()}, {"len", o.value("len", json(nullptr))}, {"clean", boolField(o, "clean")},
              {"x", *x}, {"y", *y}};
  std::string text = layout.dump();
  int64_t now = s.now();
  bool kept = inTx(*s.db, [&](Conn& c) {
    Rows old = c.query("SELECT time FROM comm_trackmaps WHERE game = ? AND track_id = ?", {game, trackId});
    if (!old.empty() && old.real(0, 0) <= time) return false;
    c.exec("INSERT INTO comm_trackmaps (game, track_id, owner, time, data, created) VALUES (?, ?, ?, ?, ?, ?) "
           "ON CONFLICT (game, track_id) DO UPDATE SET owner = excluded.owner, time = excluded.time, "
           "data = excluded.data, created = excluded.created",
           {game, trackId, m.id, time, text, now});
    return true;
  });
  writeJSON(res, json{{"stored", kept}});
}

void handleReports(Server& s, const HttpRequest& req, HttpResponse& res) {
  std::string rest = below(req.path, "/community/reports/");
  if (!rest.empty()) {
    needMethod(req, {"GET"});
    Lease c = s.db->acquire();
    Rows r = c->query("SELECT id, name, game, track, car, at, created, data FROM comm_reports WHERE id = ?",
                      {pathID(rest)});
    if (r.empty()) fail(404, "no such report");
    return writeJSON(res, json{{"id", r.text(0, 0)}, {"name", r.text(0, 1)}, {"game", r.text(0, 2)},
                               {"track", r.text(0, 3)}, {"car", r.text(0, 4)}, {"when", r.num(0, 5)},
                               {"created", r.num(0, 6)}, {"report", parseText(r.rows[0][7])}});
  }
  if (req.method == "GET") {
    Lease c = s.db->acquire();
    Rows r = c->query(
        "SELECT id, name, game, track, car, at, created FROM comm_reports WHERE game = ? ORDER BY created DESC LIMIT " +
            std::to_string(kListMax),
        {gameOf(req.query("game"))});
    json list = json::array();
    for (size_t i = 0; i < r.size(); ++i) {
      list.push_back(json{{"id", r.text(i, 0)}, {"name", r.text(i, 1)}, {"game", r.text(i, 2)},
                          {"track", r.text(i, 3)}, {"car", r.text(i, 4)}, {"when", r.num(i, 5)},
                          {"created", r.num(i, 6)}});
    }
    return writeJSON(res, json{{"reports", list}});
  }
  needMethod(req, {"POST"});
  member m = needMember(s, req);
  json o = bodyObject(req);
  auto rep = o.find("report");
  if (rep == o.end() || !rep->is_object()) fail(400, "report must be an object");
  int64_t at = 0;
  if (auto w = rep->find("when"); w != rep->end() && w->is_number_integer()) at = w->get<int64_t>();
  std::string name = boolField(o, "anon") ? "Anonymous" : (m.alias.empty() ? "Driver" : m.alias);
  std::string id = randomHex(8);
  auto text = [&](const char* k) {
    auto it = rep->find(k);
    return it != rep->end() && it->is_string() ? cleanName(it->get<std::string>(), 120) : std::string();
  };
  Lease c = s.db->acquire();
  c->exec("INSERT INTO comm_reports (id, owner, name, game, track, car, at, data, created) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {id, m.id, name, gameOf(strField(o, "game", false, 16)), text("track"), text("car"), at,
           rep->dump(-1, ' ', false, json::error_handler_t::replace), s.now()});
  writeJSON(res, json{{"id", id}});
}

}  // namespace

void registerCommunityRoutes(Router& r, Server& s) {
  addRoute(r, s, "/community/register", [&s](const HttpRequest& req, HttpResponse& res) {
    needMethod(req, {"POST"});
    json o = bodyObject(req);
    std::string key = "reg:" + clientIP(s, req);
    checkLimits(s, {key});
    std::string token = randomHex(32), id = randomHex(8);
    Lease c = s.db->acquire();
    c->exec("INSERT INTO comm_users (id, token_hash, alias, created) VALUES (?, ?, ?, ?)",
            {id, sha256Hex(token), cleanName(strField(o, "alias", false, 400)), s.now()});
    recordFailure(s, {key});  // counts registrations per address
    writeJSON(res, json{{"id", id}, {"token", token}});
  });

  addRoute(r, s, "/community/me", [&s](const HttpRequest& req, HttpResponse& res) {
    needMethod(req, {"GET", "POST", "DELETE"});
    member m = needMember(s, req);
    Lease c = s.db->acquire();
    if (req.method == "POST") {
      json o = bodyObject(req);
      std::string alias = cleanName(strField(o, "alias", true, 400));
      if (alias.empty()) fail(400, "alias is missing");
      if (m.account) {
        c->exec("UPDATE accounts SET display = ? WHERE id = ?", {alias, m.id});
      } else {
        c->exec("UPDATE comm_users SET alias = ? WHERE id = ?", {alias, m.id});
      }
      c->exec("UPDATE comm_laps SET name = ? WHERE owner = ? AND driver = '' AND anon = 0", {alias, m.id});
      c->exec("UPDATE comm_setups SET alias = ? WHERE owner = ?", {alias, m.id});
      m.alias = alias;
    } else if (req.method == "DELETE") {
      for (const char* t : {"comm_laps", "comm_setups", "comm_reports", "comm_trackmaps"}) {
        c->exec(std::string("DELETE FROM ") + t + " WHERE owner = ?", {m.id});
      }
      if (!m.account) c->exec("DELETE FROM comm_users WHERE id = ?", {m.id});
      return writeJSON(res, json{{"deleted", true}});
    }
    Rows n = c->query("SELECT COUNT(*) FROM comm_laps WHERE owner = ?", {m.id});
    writeJSON(res, json{{"id", m.id}, {"alias", m.alias}, {"account", m.account}, {"admin", m.admin},
                        {"laps", n.num(0, 0)}});
  });

  addRoute(r, s, "/community/name-check", [&s](const HttpRequest& req, HttpResponse& res) {
    needMethod(req, {"POST"});
    auto m = findMember(s, req);
    json o = bodyObject(req);
    std::string name = cleanName(strField(o, "name", true, 400));
    if (name.empty()) fail(400, "name is missing");
    std::string me = m ? m->id : std::string();
    Lease c = s.db->acquire();
    std::string low = toLower(name);
    Rows r = c->query(
        "SELECT COUNT(*) FROM (SELECT id FROM comm_users WHERE LOWER(alias) = ? AND id <> ? "
        "UNION ALL SELECT id FROM accounts WHERE LOWER(display) = ? AND id <> ? "
        "UNION ALL SELECT id FROM comm_laps WHERE LOWER(driver) = ? AND owner <> ?) t",
        {low, me, low, me, low, me});
    bool taken = r.num(0, 0) > 0;
    writeJSON(res, json{{"name", name}, {"free", !taken}, {"taken", taken}});
  });

  // The routes taking large bodies take them only from members.
  auto fromMember = [&s](const HttpRequest& req) {
    needMethod(req, {"POST"});
    needMember(s, req);
  };
  addRoute(r, s, "/community/laps", [&s](const HttpRequest& q, HttpResponse& a) { handleLaps(s, q, a); }, kLapBody,
           fromMember);
  addRoute(r, s, "/community/laps/", [&s](const HttpRequest& q, HttpResponse& a) { handleLaps(s, q, a); });

  // Shares a lap of the account's lap store under the chosen name.
  addRoute(r, s, "/community/share-lap", [&s](const HttpRequest& req, HttpResponse& res) {
    needMethod(req, {"POST"});
    member m = needMember(s, req);
    if (!m.account) fail(401, "sign in with your Vantor account");
    json o = bodyObject(req);
    std::string sid = strField(o, "sessionId", true, 200), lid = strField(o, "lapId", true, 200);
    Rows l, ss;
    {
      Lease c = s.db->acquire();
      l = c->query("SELECT time, valid, data FROM laps WHERE owner = ? AND id = ? AND session_id = ?", {m.id, lid, sid});
      ss = c->query("SELECT data, game FROM lap_sessions WHERE owner = ? AND id = ?", {m.id, sid});
    }
    if (l.empty() || ss.empty()) fail(404, "no such lap in your lap store");
    if (l.num(0, 1) == 0) fail(400, "only valid laps can be shared");
    json lap = parseText(l.rows[0][2]), sess = parseText(ss.rows[0][0]);
    if (!sess.is_object()) fail(404, "no such lap in your lap store");
    int64_t carId = sess.value("carId", int64_t(0)), trackId = sess.value("trackId", int64_t(0));
    if (carId <= 0 || trackId <= 0) fail(400, "this lap has no car or track identifier");
    std::string as = cleanName(strField(o, "as", false, 400));
    if (as == "iracing") as = cleanName(strField(o, "iracingName", false, 400));
    member shown = m;
    if (!as.empty() && as != "nick") shown.alias = as;
    json out = storeLap(s, shown, "", boolField(o, "anon"), gameOf(ss.text(0, 1)), carId,
                        cleanName(sess.value("car", ""), 120), trackId, cleanName(sess.value("track", ""), 120),
                        l.real(0, 0), lap.is_object() ? lap.value("sectors", json(nullptr)) : json(nullptr),
                        lap.is_object() ? lap.value("trace", json(nullptr)) : json(nullptr));
    writeJSON(res, out);
  });

  // Car and track combinations with shared laps.
  addRoute(r, s, "/community/combos", [&s](const HttpRequest& req, HttpResponse& res) {
    needMethod(req, {"GET"});
    Lease c = s.db->acquire();
    Rows r = c->query(
        "SELECT car_id, MAX(car), track_id, MAX(track), COUNT(*), MIN(time) FROM comm_laps WHERE game = ? "
        "GROUP BY car_id, track_id ORDER BY COUNT(*) DESC, MIN(time) ASC LIMIT 500",
        {gameOf(req.query("game"))});
    json list = json::array();
    for (size_t i = 0; i < r.size(); ++i) {
      list.push_back(json{{"carId", r.num(i, 0)}, {"car", r.text(i, 1)}, {"trackId", r.num(i, 2)},
                          {"track", r.text(i, 3)}, {"laps", r.num(i, 4)}, {"best", r.real(i, 5)}});
    }
    writeJSON(res, json{{"combos", list}});
  });

  // The lap model of a combination: the fastest shared lap that has a trace.
  addRoute(r, s, "/community/model", [&s](const HttpRequest& req, HttpResponse& res) {
    needMethod(req, {"GET"});
    int64_t trackId = queryInt(req, "trackId"), carId = queryInt(req, "carId");
    if (trackId <= 0 || carId <= 0) fail(400, "trackId and carId must be above 0");
    Lease c = s.db->acquire();
    Rows r = c->query(std::string("SELECT ") + kLapCols +
                          ", trace FROM comm_laps WHERE game = ? AND track_id = ? AND car_id = ? AND trace IS NOT NULL "
                          "ORDER BY time ASC LIMIT 1",
                      {gameOf(req.query("game")), trackId, carId});
    if (r.empty()) fail(404, "no lap model for this car and track yet");
    json out = lapRow(r, 0);
    out["trace"] = parseText(r.rows[0][12]);
    writeJSON(res, out);
  });

  addRoute(r, s, "/community/reports", [&s](const HttpRequest& q, HttpResponse& a) { handleReports(s, q, a); },
           kReportBody, fromMember);
  addRoute(r, s, "/community/reports/", [&s](const HttpRequest& q, HttpResponse& a) { handleReports(s, q, a); });
  addRoute(r, s, "/community/setups", [&s](const HttpRequest& q, HttpResponse& a) { handleSetups(s, q, a); },
           kSetupBody, fromMember);
  addRoute(r, s, "/community/setups/", [&s](const HttpRequest& q, HttpResponse& a) { handleSetups(s, q, a); });
  addRoute(r, s, "/community/trackmaps", [&s](const HttpRequest& q, HttpResponse& a) { handleTrackmaps(s, q, a); },
           kMapBody, fromMember);

  // The season catalogue: published by an administrator's PC, read by every phone.
  addRoute(
      r, s, "/community/season",
      [&s](const HttpRequest& req, HttpResponse& res) {
        if (req.method == "GET") {
          Lease c = s.db->acquire();
          Rows r = c->query("SELECT data, updated FROM comm_season WHERE game = ?", {gameOf(req.query("game"))});
          if (r.empty()) return writeJSON(res, json{{"season", nullptr}, {"updated", nullptr}});
          return writeJSON(res, json{{"season", parseText(r.rows[0][0])}, {"updated", r.num(0, 1)}});
        }
        needMethod(req, {"POST"});
        member m = needMember(s, req);
        if (!m.admin) fail(403, "this account cannot publish the season");
        json o = bodyObject(req);
        auto it = o.find("season");
        if (it == o.end() || !it->is_object()) fail(400, "season must be an object");
        std::string game = gameOf(strField(o, "game", false, 16));
        Lease c = s.db->acquire();
        c->exec("INSERT INTO comm_season (game, owner, data, updated) VALUES (?, ?, ?, ?) ON CONFLICT (game) DO UPDATE "
                "SET owner = excluded.owner, data = excluded.data, updated = excluded.updated",
                {game, m.id, it->dump(-1, ' ', false, json::error_handler_t::replace), s.now()});
        writeJSON(res, json{{"ok", true}});
      },
      kSeasonBody, [&s](const HttpRequest& req) {
        needMethod(req, {"POST"});
        if (!needMember(s, req).admin) fail(403, "this account cannot publish the season");
      });

  // Administrators remove community content: DELETE /community/admin/<kind>/<id>, or
  // POST /community/admin/reports/<id>/uncut (the report's laps lose their cut marks).
  addRoute(r, s, "/community/admin/", [&s](const HttpRequest& req, HttpResponse& res) {
    member m = needMember(s, req);
    if (!m.admin) fail(403, "only the administrators of this server may do that");
    std::string rest = below(req.path, "/community/admin/");
    size_t slash = rest.find('/');
    if (slash == std::string::npos) fail(404, "not found");
    std::string kind = rest.substr(0, slash), tail = rest.substr(slash + 1);
    Lease c = s.db->acquire();
    if (req.method == "POST" && kind == "reports" && tail.size() > 6 && tail.substr(tail.size() - 6) == "/uncut") {
      std::string id = pathID(tail.substr(0, tail.size() - 6));
      Rows r = c->query("SELECT data FROM comm_reports WHERE id = ?", {id});
      if (r.empty()) fail(404, "no such report");
      json rep = parseText(r.rows[0][0]);
      if (rep.is_object() && rep.contains("laps") && rep["laps"].is_array()) {
        for (auto& lap : rep["laps"]) {
          if (lap.is_object()) lap.erase("cut");
        }
      }
      c->exec("UPDATE comm_reports SET data = ? WHERE id = ?", {rep.dump(), id});
      return writeJSON(res, json{{"ok", true}});
    }
    needMethod(req, {"DELETE"});
    int64_t n = 0;
    if (kind == "laps") n = c->exec("DELETE FROM comm_laps WHERE id = ?", {pathID(tail)});
    else if (kind == "setups") n = c->exec("DELETE FROM comm_setups WHERE id = ?", {pathID(tail)});
    else if (kind == "reports") n = c->exec("DELETE FROM comm_reports WHERE id = ?", {pathID(tail)});
    else if (kind == "trackmaps") {
      std::string id = pathID(tail);
      char* end = nullptr;
      long long track = std::strtoll(id.c_str(), &end, 10);
      if (*end != '\0' || track <= 0) fail(400, "bad id");
      n = c->exec("DELETE FROM comm_trackmaps WHERE game = ? AND track_id = ?", {gameOf(req.query("game")), int64_t(track)});
    } else {
      fail(400, "unknown kind");
    }
    if (n == 0) fail(404, "nothing to delete");
    writeJSON(res, json{{"deleted", true}});
  });
}

}  // namespace vt::srv

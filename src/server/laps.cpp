// The lap store: sessions and their laps as the PC uploads them, read back by the lap views. A lap is
// stored once per owner under its identifier, so an upload sent twice (after a lost reply, or a PC that
// was killed before it could forget the item) adds nothing the second time.
#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

#include "server/server.h"

namespace vt::srv {

namespace {

constexpr uint64_t kUploadBody = 16 * 1024 * 1024;
constexpr size_t kMaxLaps = 50;

bool goodID(const std::string& id) {
  if (id.empty() || id.size() > 160) return false;
  for (unsigned char c : id) {
    if (c < 0x20 || c == '/' || c == '\\' || c == 0x7f) return false;
  }
  return true;
}

void needWriter(const caller& who) {
  if (who.role == "viewer") fail(403, "this key can only read");
}

// A lap's summary as stored, with the marks the owner set since.
json summaryOf(const std::string& stored, int64_t valid, int64_t inc) {
  json j = json::parse(stored, nullptr, false);
  if (!j.is_object()) j = json::object();
  j["valid"] = valid != 0;
  if (inc > 0) j["inc"] = inc;
  else j.erase("inc");
  return j;
}

std::string placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}

// "/api/sessions/<id>" or "/api/sessions/<id>/<action>" → (id, action).
std::pair<std::string, std::string> splitTail(const std::string& rest) {
  size_t slash = rest.find('/');
  if (slash == std::string::npos) return {rest, ""};
  return {rest.substr(0, slash), rest.substr(slash + 1)};
}

// The upload checked and stored; a refusal throws.
void storeUpload(Server& s, const caller& who, const json& o, HttpResponse& res) {
  auto sit = o.find("session");
  if (sit == o.end() || !sit->is_object()) fail(400, "session must be an object");
  const json& session = *sit;
  std::string sid = strField(session, "id", true, 160);
  if (!goodID(sid)) fail(400, "session id is not valid");
  int64_t started = intField(session, "started", s.now());
  std::string game = strField(session, "game", false, 40);
  auto lit = o.find("laps");
  if (lit == o.end() || !lit->is_array()) fail(400, "laps must be a list");
  if (lit->size() > kMaxLaps) fail(400, "too many laps in one upload (at most 50)");

  struct lapRow {
    std::string id, summary, data;
    int64_t n, valid, pit, inc;
    double time;
  };
  std::vector<lapRow> rows;
  for (const json& lap : *lit) {
    if (!lap.is_object()) fail(400, "every lap must be an object");
    lapRow r;
    r.id = strField(lap, "id", true, 160);
    if (!goodID(r.id)) fail(400, "lap id is not valid");
    r.n = intField(lap, "n", 0, true);
    auto t = lap.find("time");
    if (t == lap.end() || !t->is_number() || !std::isfinite(t->get<double>())) fail(400, "lap time must be a number");
    r.time = t->get<double>();
    r.valid = boolField(lap, "valid", true) ? 1 : 0;
    r.pit = boolField(lap, "pit", false) ? 1 : 0;
    r.inc = intField(lap, "inc", 0);
    if (auto tr = lap.find("trace"); tr != lap.end() && !tr->is_object() && !tr->is_null()) {
      fail(400, "lap trace must be an object");
    }
    json summary = lap;
    summary.erase("trace");
    r.summary = summary.dump(-1, ' ', false, json::error_handler_t::replace);
    r.data = lap.dump(-1, ' ', false, json::error_handler_t::replace);
    rows.push_back(std::move(r));
  }
  std::string sessionText = session.dump(-1, ' ', false, json::error_handler_t::replace);
  int64_t now = s.now();
  int64_t added = inTx(*s.db, [&](Conn& c) {
    c.exec("INSERT INTO lap_sessions (owner, id, started, game, data, created) VALUES (?, ?, ?, ?, ?, ?) "
           "ON CONFLICT (owner, id) DO NOTHING",
           {who.account, sid, started, game, sessionText, now});
    int64_t n = 0;
    for (const auto& r : rows) {
      n += c.exec("INSERT INTO laps (owner, id, session_id, n, time, valid, pit, inc, summary, data, created) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (owner, id) DO NOTHING",
                  {who.account, r.id, sid, r.n, r.time, r.valid, r.pit, r.inc, r.summary, r.data, now});
    }
    return n;
  });
  writeJSON(res, json{{"ok", true},
                      {"session", sid},
                      {"added", added},
                      {"duplicates", static_cast<int64_t>(rows.size()) - added}});
}

void upload(Server& s, const HttpRequest& req, HttpResponse& res) {
  needMethod(req, {"POST"});
  caller who = needLapAccess(s, req);
  needWriter(who);
  json o = bodyObject(req);
  // A refusal of the upload itself names its session: the PC then knows that this item can never be
  // accepted, and tells it apart from a proxy or a wrong address answering in the server's place.
  std::optional<std::string> named;
  if (auto sit = o.find("session"); sit != o.end() && sit->is_object()) {
    if (auto id = sit->find("id"); id != sit->end() && id->is_string()) named = id->get<std::string>();
  }
  try {
    storeUpload(s, who, o, res);
  } catch (const apiError& e) {
    if (!named || e.status != 400) throw;
    res = HttpResponse{};
    res.status = e.status;
    writeJSON(res, json{{"error", e.message}, {"session", *named}});
  }
}

json sessionJSON(const std::string& data) {
  json j = json::parse(data, nullptr, false);
  return j.is_object() ? j : json::object();
}

// The laps of the given sessions, grouped by session, ordered by lap number.
std::map<std::string, json> lapsOf(Conn& c, const std::string& owner, const std::vector<std::string>& ids) {
  std::map<std::string, json> out;
  if (ids.empty()) return out;
  Params p{owner};
  for (const auto& id : ids) p.emplace_back(id);
  Rows r = c.query("SELECT session_id, summary, valid, inc FROM laps WHERE owner = ? AND session_id IN (" +
                       placeholders(ids.size()) + ") ORDER BY session_id, n, id",
                   p);
  for (size_t i = 0; i < r.size(); ++i) {
    auto& list = out[r.text(i, 0)];
    if (list.is_null()) list = json::array();
    list.push_back(summaryOf(r.text(i, 1), r.num(i, 2), r.num(i, 3)));
  }
  return out;
}

json withLaps(json session, json laps) {
  if (laps.is_null()) laps = json::array();
  json best = nullptr;
  for (const auto& l : laps) {
    if (!l.value("valid", false) || l.value("pit", false)) continue;
    double t = l.value("time", 0.0);
    if (t > 0 && (best.is_null() || t < best.get<double>())) best = t;
  }
  session["lapCount"] = laps.size();
  session["best"] = best;
  session["laps"] = std::move(laps);
  return session;
}

void listSessions(Server& s, const HttpRequest& req, HttpResponse& res, const caller& who) {
  int64_t limit = 50;
  if (req.hasQuery("limit")) {
    try {
      limit = std::stoll(req.query("limit"));
    } catch (const std::exception&) {
      fail(400, "limit must be a number");
    }
  }
  limit = std::clamp<int64_t>(limit, 1, 500);
  std::string sql = "SELECT id, data FROM lap_sessions WHERE owner = ?";
  Params p{who.account};
  if (std::string g = req.query("game"); !g.empty()) {
    sql += " AND game = ?";
    p.emplace_back(g);
  }
  if (req.hasQuery("before")) {
    try {
      p.emplace_back(int64_t(std::stoll(req.query("before"))));
    } catch (const std::exception&) {
      fail(400, "before must be a number");
    }
    sql += " AND started < ?";
  }
  sql += " ORDER BY started DESC, id LIMIT ?";
  p.emplace_back(limit);
  Lease c = s.db->acquire();
  Rows r = c->query(sql, p);
  std::vector<std::string> ids;
  for (size_t i = 0; i < r.size(); ++i) ids.push_back(r.text(i, 0));
  auto laps = lapsOf(*c, who.account, ids);
  json list = json::array();
  for (size_t i = 0; i < r.size(); ++i) list.push_back(withLaps(sessionJSON(r.text(i, 1)), laps[r.text(i, 0)]));
  writeJSON(res, json{{"sessions", list}});
}

void sessionRoute(Server& s, const HttpRequest& req, HttpResponse& res) {
  caller who = needLapAccess(s, req);
  auto [id, action] = splitTail(req.path.substr(std::string("/api/sessions/").size()));
  if (id.empty() && action.empty()) {
    needMethod(req, {"GET"});
    listSessions(s, req, res, who);
    return;
  }
  if (!goodID(id)) fail(404, "no such session");
  Lease c = s.db->acquire();
  Rows r = c->query("SELECT data FROM lap_sessions WHERE owner = ? AND id = ?", {who.account, id});
  if (r.empty()) fail(404, "no such session");
  if (action.empty()) {
    needMethod(req, {"GET"});
    auto laps = lapsOf(*c, who.account, {id});
    writeJSON(res, withLaps(sessionJSON(r.text(0, 0)), laps[id]));
    return;
  }
  needMethod(req, {"POST"});
  needWriter(who);
  json o = bodyObject(req);
  if (action == "validate") {
    // The laps of the session (all, or those numbered in `laps`) marked valid or not.
    bool valid = boolField(o, "valid", true);
    std::string sql = "UPDATE laps SET valid = ? WHERE owner = ? AND session_id = ?";
    Params p{int64_t(valid ? 1 : 0), who.account, id};
    if (auto it = o.find("laps"); it != o.end() && !it->is_null()) {
      if (!it->is_array() || it->empty() || it->size() > 1000) fail(400, "laps must be a list of lap numbers");
      for (const auto& n : *it) {
        if (!n.is_number_integer()) fail(400, "laps must be a list of lap numbers");
        p.emplace_back(n.get<int64_t>());
      }
      sql += " AND n IN (" + placeholders(it->size()) + ")";
    }
    int64_t changed = c->exec(sql, p);
    writeJSON(res, json{{"ok", true}, {"changed", changed}});
    return;
  }
  if (action == "incidents") {
    // Incident points per lap, as the race report counted them: [{"n": 3, "inc": 4}, …].
    auto it = o.find("laps");
    if (it == o.end() || !it->is_array() || it->size() > 1000) fail(400, "laps must be a list of {n, inc}");
    std::vector<std::pair<int64_t, int64_t>> marks;
    for (const auto& m : *it) {
      if (!m.is_object()) fail(400, "laps must be a list of {n, inc}");
      int64_t n = intField(m, "n", 0, true), inc = intField(m, "inc", 0, true);
      if (inc < 0 || inc > 1000) fail(400, "inc must be 0 to 1000");
      marks.emplace_back(n, inc);
    }
    int64_t changed = inTx(*s.db, [&](Conn& tx) {
      int64_t k = 0;
      for (auto [n, inc] : marks) {
        k += tx.exec("UPDATE laps SET inc = ? WHERE owner = ? AND session_id = ? AND n = ?", {inc, who.account, id, n});
      }
      return k;
    });
    writeJSON(res, json{{"ok", true}, {"changed", changed}});
    return;
  }
  fail(404, "not found");
}

void lapRoute(Server& s, const HttpRequest& req, HttpResponse& res) {
  caller who = needLapAccess(s, req);
  auto [id, action] = splitTail(req.path.substr(std::string("/api/laps/").size()));
  if (!goodID(id)) fail(404, "no such lap");
  Lease c = s.db->acquire();
  if (action.empty()) {
    needMethod(req, {"GET"});
    Rows r = c->query(
        "SELECT l.data, l.valid, l.inc, s.data FROM laps l LEFT JOIN lap_sessions s ON s.owner = l.owner AND "
        "s.id = l.session_id WHERE l.owner = ? AND l.id = ?",
        {who.account, id});
    if (r.empty()) fail(404, "no such lap");
    writeJSON(res, json{{"lap", summaryOf(r.text(0, 0), r.num(0, 1), r.num(0, 2))},
                        {"session", sessionJSON(r.text(0, 3))}});
    return;
  }
  if (action != "valid") fail(404, "not found");
  needMethod(req, {"POST"});
  needWriter(who);
  json o = bodyObject(req);
  auto v = optBool(o, "valid");
  if (!v) fail(400, "valid must be true or false");
  if (c->exec("UPDATE laps SET valid = ? WHERE owner = ? AND id = ?", {int64_t(*v ? 1 : 0), who.account, id}) != 1) {
    fail(404, "no such lap");
  }
  writeJSON(res, json{{"ok", true}, {"id", id}, {"valid", *v}});
}

// The best valid lap (not through the pits) of every game, track, configuration and car.
void bests(Server& s, const HttpRequest& req, HttpResponse& res) {
  needMethod(req, {"GET"});
  caller who = needLapAccess(s, req);
  std::string game = req.query("game"), car = req.query("car");
  int64_t trackId = 0;
  if (req.hasQuery("trackId")) {
    try {
      trackId = std::stoll(req.query("trackId"));
    } catch (const std::exception&) {
      fail(400, "trackId must be a number");
    }
  }
  Lease c = s.db->acquire();
  struct info {
    json session;
    std::string key;
    bool wanted;
  };
  std::map<std::string, info> sessions;
  Rows sr = c->query("SELECT id, data FROM lap_sessions WHERE owner = ?", {who.account});
  for (size_t i = 0; i < sr.size(); ++i) {
    json j = sessionJSON(sr.text(i, 1));
    std::string g = j.value("game", ""), t = j.value("track", ""), tc = j.value("trackConfig", ""),
                cr = j.value("car", "");
    bool wanted = (game.empty() || g == game) && (car.empty() || cr == car) &&
                  (trackId == 0 || j.value("trackId", int64_t(0)) == trackId);
    sessions[sr.text(i, 0)] = {j, g + "\x1f" + t + "\x1f" + tc + "\x1f" + cr, wanted};
  }
  Rows lr = c->query("SELECT id, session_id, time, n FROM laps WHERE owner = ? AND valid = 1 AND pit = 0 AND time > 0 "
                     "ORDER BY time, id",
                     {who.account});
  std::map<std::string, json> best;
  for (size_t i = 0; i < lr.size(); ++i) {
    auto it = sessions.find(lr.text(i, 1));
    if (it == sessions.end() || !it->second.wanted || best.count(it->second.key)) continue;
    const json& j = it->second.session;
    json b{{"game", j.value("game", "")},
           {"track", j.value("track", "")},
           {"trackConfig", j.value("trackConfig", "")},
           {"trackId", j.value("trackId", int64_t(0))},
           {"car", j.value("car", "")},
           {"carId", j.value("carId", int64_t(0))},
           {"time", lr.real(i, 2)},
           {"n", lr.num(i, 3)},
           {"lapId", lr.text(i, 0)},
           {"sessionId", lr.text(i, 1)},
           {"started", j.value("started", int64_t(0))}};
    best.emplace(it->second.key, std::move(b));
  }
  json list = json::array();
  for (auto& [k, v] : best) list.push_back(std::move(v));
  writeJSON(res, json{{"bests", list}});
}

}  // namespace

void registerLapRoutes(Router& r, Server& s) {
  addRoute(r, s, "/api/upload", [&s](const HttpRequest& req, HttpResponse& res) { upload(s, req, res); }, kUploadBody,
           [&s](const HttpRequest& req) {
             needMethod(req, {"POST"});
             needWriter(needLapAccess(s, req));
           });
  addRoute(r, s, "/api/me", [&s](const HttpRequest& req, HttpResponse& res) {
    needMethod(req, {"GET"});
    caller who = needLapAccess(s, req);
    json out{{"role", who.role}, {"id", who.account}};
    if (who.role == "owner") {
      Lease c = s.db->acquire();
      Rows r = c->query("SELECT email, display FROM accounts WHERE id = ?", {who.account});
      if (!r.empty()) {
        out["email"] = r.text(0, 0);
        out["display"] = r.text(0, 1);
      }
    }
    writeJSON(res, out);
  });
  addRoute(r, s, "/api/sessions", [&s](const HttpRequest& req, HttpResponse& res) {
    needMethod(req, {"GET"});
    listSessions(s, req, res, needLapAccess(s, req));
  });
  addRoute(r, s, "/api/sessions/", [&s](const HttpRequest& req, HttpResponse& res) { sessionRoute(s, req, res); });
  addRoute(r, s, "/api/laps/", [&s](const HttpRequest& req, HttpResponse& res) { lapRoute(s, req, res); });
  addRoute(r, s, "/api/bests", [&s](const HttpRequest& req, HttpResponse& res) { bests(s, req, res); });
}

}  // namespace vt::srv

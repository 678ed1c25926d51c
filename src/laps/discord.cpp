/*
 * Posts race results and typed messages to a Discord channel through the webhook kept in the
 * profile's settings record. loadDiscord must run first: it fills the settings and remembers their
 * file, and without that path a save reports an error. A finished race goes from discordRace
 * through discordPostRace, which builds the text and hands it to discordSend, while the route
 * reaches discordSend directly for typed and test messages. The settings and their path share one
 * lock, which is released before the network exchange. Functions that save or send return an empty
 * string for success and otherwise a text that can be shown to the driver.
 */
#include "laps/discord.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/http.h"
#include "core/http_client.h"
#include "core/jsonio.h"
#include "core/log.h"
#include "core/profiles.h"
#include "core/router.h"
#include "laps/cleantext.h"
#include "laps/racejournal.h"
#include "core/secrets.h"

namespace vt {

namespace {

namespace fs = std::filesystem;

// The ellipsis is added after the cut, so a shortened message can reach 1903 bytes.
constexpr size_t kMaxPost = 1900;          // bytes of a message before it is cut
constexpr size_t kMaxReply = 64 * 1024;    // bytes of Discord's answer that are read
constexpr size_t kMaxRouteBody = 32768;
constexpr size_t kMaxReason = 300;         // bytes of Discord's own explanation shown to the driver
// The longest wait a rate limit may ask for before the post is sent once more; a longer one ends the post.
constexpr long long kMaxRetryWaitMs = 60000;

// Guards gCfg and gPath together, so that settings are not written to another profile's file. It
// is not recursive: a function that holds it must not call discordSnapshot, setDiscord or
// discordSend.
std::mutex gMu;
discordConfig gCfg;
std::string gPath;  // the file the settings were loaded from
// Atomic because discordSend reads it after releasing gMu.
std::atomic<long> gTimeoutMs{15000};

long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The caller holds gMu. The path is the one remembered at load time, not the folder active now, so
// after a profile change the old file is still written until loadDiscord runs again.
std::string saveLocked() {
  if (gPath.empty()) return "no profile folder";
  return writeSecret(gPath, json(gCfg).dump());
}

std::string trimmed(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string textOf(const json& j, std::string_view name) {
  const json* v = memberFold(j, name);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// A missing member or one that is not a boolean counts as false, so a save request that leaves out
// a switch turns it off.
bool boolOf(const json& j, std::string_view name) {
  const json* v = memberFold(j, name);
  return v && v->is_boolean() && v->get<bool>();
}

// The wait Discord asks for on a 429, in milliseconds: the reply's `retry_after` (seconds, with a
// fraction), else its Retry-After header (whole seconds); nullopt when it names none.
std::optional<long long> retryWaitMs(const ClientResponse& res) {
  // With exceptions off, a body that is not JSON gives a discarded value, and the header is tried
  // next.
  const json j = json::parse(res.body, nullptr, false);
  if (const json* v = memberFold(j, "retry_after"); v && v->is_number() && v->get<double>() >= 0) {
    const double s = v->get<double>();
    // Rounded up so that the retry never comes early: 1.2345 s gives 1235 ms. The cap of 1e9 s
    // keeps the product within the range of long long.
    if (std::isfinite(s)) return static_cast<long long>(std::ceil(std::min(s, 1e9) * 1000));
  }
  const std::string h = trimmed(res.header("Retry-After"));
  // Retry-After may also hold a date by the HTTP standard; its letters fail this test, and the
  // wait then counts as not named.
  if (!h.empty() && h.find_first_not_of("0123456789.") == std::string::npos) {
    const double s = std::strtod(h.c_str(), nullptr);
    if (std::isfinite(s)) return static_cast<long long>(std::ceil(std::min(s, 1e9) * 1000));
  }
  return std::nullopt;
}

// Discord's explanation of a refused post: its `message`, followed by the first field error of an
// "Invalid Form Body" answer ({"errors": {"username": {"_errors": [{"message": ...}]}}}); "" when the
// reply holds none. Cut and stripped of control characters: it is shown to the driver as it came.
std::string firstFieldError(const json& errors, std::string path, int depth) {
  // The depth limit bounds the recursion, since the nesting comes from the network reply.
  if (!errors.is_object() || depth > 8) return {};
  // A level's own errors come before those of its members. The path grows by one key per level, so
  // an error under embeds, 0, title reads "embeds.0.title: " and then the message.
  if (auto it = errors.find("_errors"); it != errors.end() && it->is_array()) {
    for (const json& e : *it) {
      const std::string m = textOf(e, "message");
      if (!m.empty()) return path.empty() ? m : path + ": " + m;
    }
  }
  for (auto it = errors.begin(); it != errors.end(); ++it) {
    if (it.key() == "_errors") continue;
    std::string found = firstFieldError(it.value(), path.empty() ? it.key() : path + "." + it.key(), depth + 1);
    if (!found.empty()) return found;
  }
  return {};
}

std::string discordReason(const std::string& body) {
  const json j = json::parse(body, nullptr, false);
  std::string reason = textOf(j, "message");
  if (const json* errors = memberFold(j, "errors")) {
    const std::string field = firstFieldError(*errors, "", 0);
    // With both parts present the result looks like "Invalid Form Body (username: ...)"; a field
    // error alone stands without brackets.
    if (!field.empty()) reason = reason.empty() ? field : reason + " (" + field + ")";
  }
  std::string clean;
  for (char c : reason) {
    // The cast matters where char is signed: bytes of a multi-byte UTF-8 character would be
    // negative there and would be dropped as control characters.
    if (static_cast<unsigned char>(c) >= 32) clean += c;
  }
  clean = trimmed(clean);
  if (clean.size() > kMaxReason) clean = std::string(utf8Prefix(clean, kMaxReason)) + "…";
  return clean;
}

// What the route's clients get to see: the webhook itself stays out, because whoever holds it can
// post to the channel, and "connected" says whether there is one.
json publicJSON(const discordConfig& c) {
  return json{{"connected", !c.webhook.empty()}, {"results", c.results}, {"irating", c.irating},
              {"name", c.name},                  {"lang", c.lang},       {"lastPost", c.lastPost},
              {"keyring", secretsWaitText()}};
}

}  // namespace

// The stored form, which unlike publicJSON includes the webhook; it is written through
// writeSecret.
void to_json(json& j, const discordConfig& c) {
  j = json{{"webhook", c.webhook}, {"results", c.results}, {"irating", c.irating},
           {"name", c.name},       {"lang", c.lang},       {"lastPost", c.lastPost}};
}

void fromJSON(const json& j, discordConfig& c) {
  if (!j.is_object()) return;
  jget(j, "webhook", c.webhook);
  jget(j, "results", c.results);
  jget(j, "irating", c.irating);
  jget(j, "name", c.name);
  jget(j, "lang", c.lang);
  jget(j, "lastPost", c.lastPost);
}

std::string discordPath() { return (fs::path(activeDir()) / "discord.json").string(); }

// The file is read into a fresh value without the lock, then settings and path are replaced
// together. With no active profile, or a file that gives no record, the defaults take effect, so
// nothing of the previous profile remains.
void loadDiscord() {
  const std::string path = activeDir().empty() ? std::string() : discordPath();
  discordConfig c;
  if (!path.empty()) {
    if (std::optional<std::string> data = readSecret(path)) {
      const json j = json::parse(*data, nullptr, false);
      if (j.is_object()) fromJSON(j, c);
      else keepAsideBeforeWrite(path, "it is not a Discord settings record");
    }
  }
  std::lock_guard lock(gMu);
  gCfg = std::move(c);
  gPath = path;
}

discordConfig discordSnapshot() {
  std::lock_guard lock(gMu);
  return gCfg;
}

// The new settings hold in memory even when the write fails; the returned text tells of the
// failure.
std::string setDiscord(const discordConfig& c) {
  std::lock_guard lock(gMu);
  gCfg = c;
  return saveLocked();
}

bool discordWebhookOK(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (!startsWith(url, scheme)) return false;
  url.remove_prefix(scheme.size());
  bool host = false;
  for (std::string_view h : {"discord.com", "discordapp.com", "ptb.discord.com", "canary.discord.com"}) {
    // 14 is the length of the path literal. Comparing it right after the host rejects longer host
    // names that merely begin with one of these.
    if (startsWith(url, h) && url.substr(h.size(), 14) == "/api/webhooks/") {
      url.remove_prefix(h.size() + 14);
      host = true;
      break;
    }
  }
  if (!host) return false;
  size_t i = 0;
  while (i < url.size() && url[i] >= '0' && url[i] <= '9') ++i;
  // What follows must be a numeric id, a slash and a token. The bounds test comes before url[i] is
  // read, as the digits may run to the end.
  if (i == 0 || i >= url.size() || url[i] != '/') return false;
  url.remove_prefix(i + 1);
  if (url.empty()) return false;
  // A further slash, a query or a fragment fails here, so the link must end with the token.
  for (char c : url) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Takes effect from the next discordSend; a post under way keeps the timeout it copied, also for
// its second try.
void setDiscordTimeout(std::chrono::milliseconds t) { gTimeoutMs = static_cast<long>(t.count()); }

std::string discordSend(const std::string& text) {
  std::string webhook, name;
  {
    std::lock_guard lock(gMu);
    webhook = gCfg.webhook;
    name = gCfg.name;
  }
  if (webhook.empty()) return "add your Discord webhook first";

  // Cut on a character boundary, so that the post stays valid UTF-8.
  std::string content = text.size() > kMaxPost ? std::string(utf8Prefix(text, kMaxPost)) + "…" : text;
  // The empty "parse" list stops Discord from notifying anyone, even if the text contains
  // @everyone or a user mention.
  const json body{{"username", name.empty() ? std::string("Vantor") : name},
                  {"content", std::move(content)},
                  {"allowed_mentions", {{"parse", json::array()}}}};

  // No lock is held during the exchange.
  ClientRequest req;
  req.method = "POST";
  req.url = webhook;
  req.headers = {{"Content-Type", "application/json"}};
  // By default dump throws on invalid UTF-8; this handler puts a replacement character in its
  // place, so an odd name or text cannot end the post with an exception.
  req.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  req.timeoutMs = gTimeoutMs.load();
  req.maxBody = kMaxReply;
  req.dropExcess = true;
  req.minTLS12 = true;
  ClientResponse res = httpDo(req);
  if (res.ok() && res.status == 429) {
    // Rate limited: Discord says how long to wait. A wait of up to a minute is honoured and the post sent
    // once more; a longer one ends the post with the time to try again.
    const std::optional<long long> wait = retryWaitMs(res);
    // A 429 that names no wait is tried again after one second.
    const long long ms = wait.value_or(1000);
    if (ms > kMaxRetryWaitMs) {
      // Rounded up to whole seconds: 60001 ms reads as 61 s.
      return strf("Discord is limiting posts to this channel; try again in %lld s", (ms + 999) / 1000);
    }
    // This blocks the calling thread for up to a minute, a route's handler included.
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    res = httpDo(req);
  }
  if (!res.error.empty() || res.status == 0) {
    return "could not reach Discord: " + (res.error.empty() ? std::string("no answer") : res.error);
  }
  if (res.status == 401 || res.status == 404) return "Discord does not accept this webhook (was it deleted?)";
  if (res.status == 429) {
    // Reached when the second try was limited too. There is no third, and a minute is suggested if
    // the reply names no wait.
    const long long ms = retryWaitMs(res).value_or(60000);
    return strf("Discord is limiting posts to this channel; try again in %lld s", (ms + 999) / 1000);
  }
  if (res.status > 299) {
    const std::string reason = discordReason(res.body);
    if (!reason.empty()) return strf("Discord refused the post (HTTP %d): %s", res.status, reason.c_str());
    return strf("Discord answered HTTP %d", res.status);
  }

  std::lock_guard lock(gMu);
  // The profile may have changed during the post: only the settings that posted record it.
  if (gCfg.webhook == webhook) {
    gCfg.lastPost = nowMs();
    // The message is already in the channel, so a failed save is logged and the post still counts
    // as a success; an error here would invite a duplicate.
    if (std::string err = saveLocked(); !err.empty()) logf("Could not save the Discord settings: %s", err.c_str());
  }
  return "";
}

std::string lapText(double seconds) {
  // The negated comparison also catches NaN, which compares false with everything.
  if (!(seconds > 0) || !std::isfinite(seconds)) return "–";
  // Rounding to milliseconds before splitting off the minutes avoids a "60.000" seconds part:
  // 59.9996 s becomes 60000 ms and prints as 1:00.000, and 65.25 s prints as 1:05.250.
  const long long ms = std::llround(seconds * 1000);
  return strf("%lld:%06.3f", ms / 60000, static_cast<double>(ms % 60000) / 1000.0);
}

// Spanish for "es" and English for any other value, the empty string included. The double
// asterisks are Discord's bold marks.
std::string raceText(const raceReport& r, bool withRating, std::string_view lang) {
  const bool es = lang == "es";
  std::string s = "🏁 **";
  s += r.dnf ? (es ? "Abandono" : "DNF") : strf("P%d", r.finish);
  s += "** ";
  s += es ? "de" : "of";
  s += strf(" %d", r.field);
  if (r.start > 0 && !r.dnf) {
    // Positive means places gained: from P8 to P3 gives "(started P8, +5)". A loss brings its own
    // minus sign through %d, and an unchanged place shows no number.
    const int g = r.start - r.finish;
    const char* started = es ? "salía" : "started";
    if (g >= 1) s += strf(" (%s P%d, +%d)", started, r.start, g);
    else if (g < 0) s += strf(" (%s P%d, %d)", started, r.start, g);
    else s += strf(" (%s P%d)", started, r.start);
  }
  s += "\n🚗 " + r.car + " · 📍 " + r.track + "\n⏱ " + (es ? "Mejor vuelta" : "Best") + " " + lapText(r.best);
  // The field's fastest lap is given as a comparison, so it is left out when the driver has no
  // best lap.
  if (r.fieldBest > 0 && r.best > 0) s += (es ? " (la más rápida " : " (fastest ") + lapText(r.fieldBest) + ")";
  s += strf(" · ⚠ %dx", r.inc);
  if (r.sof > 0) s += strf(" · SOF %d", r.sof);
  if (withRating && r.ir > 0) s += strf(es ? " · iR %+d (estimado)" : " · iR %+d (est.)", r.irChange);
  return s;
}

// Posts whatever the "results" switch says, as that governs the automatic post in discordRace. The
// options are copied in an inner scope because discordSend takes the same lock.
std::string discordPostRace(const raceReport& r) {
  bool rating = true;
  std::string lang;
  {
    std::lock_guard lock(gMu);
    rating = gCfg.irating;
    lang = gCfg.lang;
  }
  if (std::string err = discordSend(raceText(r, rating, lang)); !err.empty()) return err;
  // The stored report carries the mark, not a copy of it.
  markRacePosted(r.id);
  return "";
}

void discordRace(const raceReport& r) {
  {
    std::lock_guard lock(gMu);
    if (!gCfg.results || gCfg.webhook.empty()) return;
  }
  // A report without laps is not posted automatically.
  if (r.laps.empty()) return;
  // Nobody waits for the automatic post: a failure is logged, and the race can be posted again by hand.
  if (std::string err = discordPostRace(r); !err.empty()) {
    logf("Discord: the race at %s was not posted: %s", r.track.c_str(), err.c_str());
  }
}

void registerDiscordRoutes(Router& router) {
  router.handle("/api/discord", [](const HttpRequest& req, HttpResponse& res) {
    if (req.method == "POST") {
      // A body over the limit is cut, which normally leaves broken JSON; the action then reads as
      // empty and is answered as unknown.
      const json j = json::parse(std::string_view(req.body).substr(0, kMaxRouteBody), nullptr, false);
      const std::string action = textOf(j, "action");
      if (action == "save") {
        const std::string webhook = trimmed(textOf(j, "webhook"));
        // An empty webhook disconnects the channel, and "keep" leaves the stored one, which a
        // client needs because publicJSON does not reveal it.
        if (!webhook.empty() && webhook != "keep" && !discordWebhookOK(webhook)) {
          return jsonError(res, 400,
                           "this is not a Discord webhook link (Channel settings → Integrations → Webhooks → Copy "
                           "Webhook URL)");
        }
        const std::string lang = textOf(j, "lang");
        // The lock ends with this branch; discordSnapshot below takes it again and would deadlock
        // if it were still held.
        std::lock_guard lock(gMu);
        if (webhook != "keep") gCfg.webhook = webhook;
        gCfg.name = cleanText(textOf(j, "name"), 40);
        gCfg.results = boolOf(j, "results");
        gCfg.irating = boolOf(j, "irating");
        // Any other language leaves the stored choice as it was.
        if (lang == "es" || lang == "en") gCfg.lang = lang;
        if (std::string err = saveLocked(); !err.empty()) {
          logf("Could not save the Discord settings: %s", err.c_str());
          return jsonError(res, 400, "could not save: " + err);
        }
      } else if (action == "post") {
        const std::string content = textOf(j, "content");
        if (trimmed(content).empty()) return jsonError(res, 400, "nothing to post");
        // cleanText counts characters while discordSend counts bytes, so text with accents or
        // emoji can pass here whole and still be shortened there.
        if (std::string err = discordSend(cleanText(content, kMaxPost)); !err.empty()) return jsonError(res, 400, err);
      } else if (action == "test") {
        const std::string text = textOf(j, "lang") == "es" ? "✅ Vantor está conectado a este canal."
                                                           : "✅ Vantor is connected to this channel.";
        if (std::string err = discordSend(text); !err.empty()) return jsonError(res, 400, err);
      } else {
        return jsonError(res, 400, "unknown action");
      }
    }
    // Shared by plain reads and successful actions, so a client gets the resulting settings,
    // including a new lastPost, without asking again.
    writeJSON(res, publicJSON(discordSnapshot()));
  });
}

}  // namespace vt

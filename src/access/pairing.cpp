/*
 * Lets a device in after it has given the PIN shown on the PC, and recognises it later by a token
 * in a cookie. A correct PIN makes a random token: the device gets the token, the store keeps its
 * hash, and later requests are matched by hashing their cookie. The store is read from its file at
 * first use and lives under one lock together with the PIN and the wrong attempts. A change is
 * copied under that lock and written to the file after the lock is released.
 */
#include "access/pairing.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <deque>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/callers.h"
#include "access/guard.h"
#include "access/tickets.h"
#include "core/datadir.h"
#include "core/dates.h"
#include "core/jsonio.h"
#include "core/lan.h"
#include "core/log.h"
#include "core/secrets.h"
#include "core/text.h"
#include "platform/platform.h"

namespace vt {

namespace {

using namespace std::chrono_literals;

// Counted from when the PIN was made, not from when it was last shown. At exactly 600 seconds it
// still works; after that the next request for it makes a new one.
constexpr auto kPinLife = 600s;
constexpr auto kFailWindow = 300s;
// The fifth wrong PIN from an address is still answered as wrong; from the sixth attempt on the
// address has to wait, even with the right PIN.
constexpr size_t kMaxFails = 5;
// Wrong PINs from all addresses together: at this many within the window the PIN is replaced and every
// attempt waits until the oldest of them has left the window, so that many addresses (an IPv6 phone can
// take as many as it likes) cannot share out the guessing.
constexpr size_t kMaxFailsAll = 10;
// A device's last visit is moved forward in steps of more than an hour, so steady use does not
// rewrite the file with each request.
constexpr auto kSeenStep = 1h;
constexpr size_t kMaxBody = 1024;
// Fixed label of the token hash: 16 ASCII bytes ending in a colon.
constexpr std::string_view kTokenLabel = "vantor-pairing1:";
// The label is part of each stored hash: with another label the cookies of paired devices would no
// longer match.
static_assert(kTokenLabel.size() == 16);

// Guards the store, the PIN, the wrong attempts and gSaveSeq. Functions whose name ends in Locked
// expect it to be held. It is not recursive, so they must not call those that take it, such as
// pinRequired or currentPIN.
std::mutex gMu;
bool gLoaded = false;
pairFile gStore;
// Empty means that there is no current PIN; currentPINLocked makes one when it is next asked for.
std::string gPin;
AccessTime gPinMade{};
// Times of wrong PINs by caller IP address, only those of the last five minutes.
std::unordered_map<std::string, std::vector<AccessTime>> gFails;
// Times of wrong PINs from every address, only those of the last five minutes.
std::deque<AccessTime> gFailsAll;

// Saving happens outside the pairing lock (encryption, fsync and the keyring can take seconds, and every
// LAN request checks its pairing under that lock): a change takes a numbered copy of the store under the
// lock, and the copies are written in number order under the save lock, an older one never over a newer.
std::mutex gSaveMu;
uint64_t gSaveSeq = 0;      // under gMu: the number of the last copy taken
uint64_t gSavedSeq = 0;     // under gSaveMu: the number of the last copy written
// The default number 0 lets a caller declare a copy, fill it in just when something changed, and
// pass it to save in either case.
struct storeCopy {
  uint64_t seq = 0;  // 0: nothing to save
  std::string data;
};

// The form written to the file, with the token hash. devJSON is the form for the settings page and
// leaves the hash out.
json deviceJSON(const pairedDevice& d) {
  return json{{"id", d.id}, {"name", d.name}, {"hash", d.hash}, {"added", timeText(d.added)},
              {"lastSeen", timeText(d.lastSeen)}};
}

json devJSON(const pairedDevice& d) {
  return json{{"id", d.id}, {"name", d.name}, {"added", timeText(d.added)}, {"lastSeen", timeText(d.lastSeen)}};
}

// A missing or unreadable time becomes the start of 1970. For lastSeen this means that the
// device's next request counts as more than an hour later and stores a proper time.
AccessTime readTime(const json& j, const char* key) {
  std::string text;
  jget(j, key, text);
  AccessTime t{};
  if (!parseTimeText(text, t)) return AccessTime{};
  return t;
}

void loadLocked() {
  if (gLoaded) return;
  // Set before the file is read, so a missing or unreadable file is not tried again on each
  // request.
  gLoaded = true;
  gStore = pairFile{};
  std::string path = pairedPath();
  auto data = readSecret(path);
  if (!data) return;  // missing or unreadable: an empty store with pairing on
  std::optional<json> j = parseJSONObject(*data, SIZE_MAX);
  if (!j) {
    // A file that has content but is not a JSON object goes to keepAsideBeforeWrite, because the
    // next save writes to the same path. A blank file holds nothing to keep.
    if (!isAllWhiteSpace(*data)) keepAsideBeforeWrite(path, "it is not a list of paired devices");
    return;
  }
  jget(*j, "off", gStore.off);
  if (auto it = j->find("devices"); it != j->end() && it->is_array()) {
    for (auto& e : *it) {
      if (!e.is_object()) continue;
      pairedDevice d;
      jget(e, "id", d.id);
      jget(e, "name", d.name);
      jget(e, "hash", d.hash);
      d.added = readTime(e, "added");
      d.lastSeen = readTime(e, "lastSeen");
      gStore.devices.push_back(std::move(d));
    }
  }
}

// A numbered copy of the store as its file holds it; the caller holds the pairing lock.
storeCopy copyForSaveLocked() {
  // Made as an array from the start, so that an empty store is written as [] and not as null.
  json devices = json::array();
  for (auto& d : gStore.devices) devices.push_back(deviceJSON(d));
  json j{{"off", gStore.off}, {"devices", std::move(devices)}};
  // The number is taken under the same lock as the change, so a higher number means a later state
  // of the store.
  return storeCopy{++gSaveSeq, encodeForFile(j, -1, pairedPath())};
}

// Writes a copy unless a newer one has been written already. Called without the pairing lock.
void save(const storeCopy& copy) {
  if (copy.seq == 0) return;
  std::lock_guard lock(gSaveMu);
  // With copies 7 and 8 waiting, 8 may get the save lock first; 7 then finds 8 recorded and
  // returns, so the older list does not replace the newer one.
  if (copy.seq <= gSavedSeq) return;
  // Recorded before the write, so a copy older than this one is dropped even if the write fails.
  // The store in memory stays in use after a failure, and the next change writes it in full.
  gSavedSeq = copy.seq;
  std::string err = writeSecret(pairedPath(), copy.data);
  if (!err.empty()) logf("Could not save paired devices: %s", err.c_str());
}

std::string newPIN() {
  // Uniform below 1000000: draws at or above the largest multiple of 1000000 that fits are redrawn.
  constexpr uint32_t limit = 4294000000u;
  // A draw can be as high as 4294967295. Without the redraw the remainders 0 to 967295 would come
  // up slightly more often than the rest.
  uint32_t v = 0;
  do {
    // Without random numbers the PIN could be foreseen, so the program ends instead of going on.
    if (!platform::secureRandom(&v, sizeof v)) std::abort();
  } while (v >= limit);
  // Padded to six digits, since the page asks for exactly six: 42 becomes "000042".
  return strf("%06u", v % 1000000u);
}

bool isUnicodeSpace(long cp) {
  return cp == ' ' || (cp >= '\t' && cp <= '\r') || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
         cp == 0x3000;
}

// The name a device gave: control characters and broken UTF-8 removed, surrounding white space trimmed,
// at most 40 characters.
std::string cleanDeviceName(std::string_view raw) {
  // Each character is kept with its own bytes, so trimming and the limit of 40 work on whole
  // characters and cannot cut a multi-byte one in half.
  std::vector<std::pair<long, std::string_view>> chars;
  for (size_t i = 0; i < raw.size();) {
    size_t start = i;
    long cp = nextCodePoint(raw, i);
    if (cp < 0 || cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f)) continue;
    chars.emplace_back(cp, raw.substr(start, i - start));
  }
  size_t b = 0, e = chars.size();
  while (b < e && isUnicodeSpace(chars[b].first)) ++b;
  while (e > b && isUnicodeSpace(chars[e - 1].first)) --e;
  std::string out;
  for (size_t i = b; i < e && i - b < 40; ++i) out += chars[i].second;
  return out;
}

std::string cookieDate(AccessTime t) { return dates::httpDate(AccessClock::to_time_t(t)); }

// Five calendar years after `t`, to the second.
AccessTime fiveYearsAfter(AccessTime t) {
  return AccessClock::from_time_t(static_cast<std::time_t>(dates::addYears(AccessClock::to_time_t(t), 5)));
}

// A body that is not a usable JSON object reads as an empty one. For pairing this gives an empty
// PIN, which counts as a wrong attempt.
json readSmallJSON(const std::string& body) { return parseJSONObject(body, kMaxBody).value_or(json::object()); }

}  // namespace

// Keeps the redirect after pairing on this server. A value such as "//other.example/x" starts with
// a slash but resolves to another origin, so it becomes "/"; "/live?w=1" comes back unchanged.
const char* const kSafeNextScript = R"JS(function safeNext(raw, origin) {
  if (typeof raw !== 'string' || raw.charAt(0) !== '/') return '/';
  try {
    var u = new URL(raw, origin);
    if (u.origin !== origin) return '/';
    return u.pathname + u.search + u.hash;
  } catch (e) {
    return '/';
  }
})JS";

std::string pairedPath() { return dataDir() + "/paired.json"; }

void loadPairedDevices() {
  std::lock_guard lock(gMu);
  loadLocked();
}

std::mutex& pairingMu() { return gMu; }

bool pinRequired() {
  std::lock_guard lock(gMu);
  loadLocked();
  return !gStore.off;
}

bool devicePaired(const HttpRequest& req) {
  bool found = false;
  std::string token = req.cookie("gn_dev", &found);
  if (!found || token.size() < 20) return false;
  // Hashed before the lock is taken, to hold the lock no longer than the search needs.
  std::string h = tokenHash(token);
  storeCopy copy;
  {
    std::lock_guard lock(gMu);
    loadLocked();
    auto it = std::find_if(gStore.devices.begin(), gStore.devices.end(),
                           [&](const pairedDevice& d) { return constantTimeEquals(d.hash, h); });
    if (it == gStore.devices.end()) return false;
    AccessTime now = accessNow();
    // For a device last seen at 10:00, requests up to 11:00 change nothing; one at 11:01 updates
    // the time and takes a copy for saving.
    if (now - it->lastSeen > kSeenStep) {
      it->lastSeen = now;
      copy = copyForSaveLocked();
    }
  }
  // Runs after the block above has released the lock. When the time was not updated the copy still
  // has number 0 and nothing is written.
  save(copy);
  return true;
}

bool needsPairing(HttpResponse& res, const HttpRequest& req) {
  // Tunnel visitors are checked by the share key instead. This comes first because they can arrive
  // from a loopback address and would otherwise meet the rules for this PC.
  if (isRemote(req)) return false;
  if (!pinRequired()) return false;
  const std::string& p = req.path;
  // What a device needs before it is paired: the page, the request that sends the PIN, the
  // server's information and the icon.
  if (p == "/pair" || p == "/api/pair" || p == "/api/info" || p == "/favicon.ico") return false;
  if (isLoopback(req)) {
    if (p == "/api/show" || p == "/manifest.webmanifest" || p.starts_with("/icon-")) return false;
    // May spend a ticket and set the local cookie on the reply, so it is asked after the paths
    // that are open anyway.
    if (localWindow(res, req)) return false;
  }
  return !devicePaired(req);
}

// The check without open paths and without a reply to put a cookie on. Loopback requests pass here
// even without the local cookie.
bool needsPairingAny(const HttpRequest& req) {
  return !isLoopback(req) && !isRemote(req) && pinRequired() && !devicePaired(req);
}

// The caller holds the pairing lock. The result is never empty, so an empty PIN sent by a device
// cannot match.
std::string currentPINLocked() {
  AccessTime now = accessNow();
  if (gPin.empty() || now - gPinMade > kPinLife) {
    gPin = newPIN();
    gPinMade = now;
  }
  return gPin;
}

std::string currentPIN() {
  std::lock_guard lock(gMu);
  return currentPINLocked();
}

// Returns an empty string when the device is paired, otherwise the message for the user. Both
// limits are checked before the PIN is compared, so a right PIN is refused too during the wait.
std::string tryPair(HttpResponse& res, const HttpRequest& req, const std::string& pin, const std::string& name) {
  std::string ip = remoteIP(req.remoteAddr);
  std::unique_lock lock(gMu);
  loadLocked();
  AccessTime now = accessNow();
  // Forget failures older than the window for every address, so that the table stays small.
  for (auto it = gFails.begin(); it != gFails.end();) {
    auto& times = it->second;
    // A failure exactly 300 seconds old is dropped already, which is the moment the wait ends.
    std::erase_if(times, [&](AccessTime t) { return now - t >= kFailWindow; });
    it = times.empty() ? gFails.erase(it) : std::next(it);
  }
  while (!gFailsAll.empty() && now - gFailsAll.front() >= kFailWindow) gFailsAll.pop_front();
  if (auto it = gFails.find(ip); it != gFails.end() && it->second.size() >= kMaxFails) {
    return "too many wrong PINs: wait 5 minutes";
  }
  if (gFailsAll.size() >= kMaxFailsAll) return "too many wrong PINs: wait 5 minutes";
  std::string given(trimWhiteSpace(pin));
  // An expired PIN is replaced inside this call, so a device that sends the old one is told that
  // it is wrong, and that counts as a failure.
  if (!constantTimeEquals(given, currentPINLocked())) {
    // Only compared attempts are recorded. Those turned away above are not, so trying again during
    // the wait does not make it longer.
    gFails[ip].push_back(now);
    gFailsAll.push_back(now);
    if (gFailsAll.size() >= kMaxFailsAll) gPin.clear();  // guessed at too often: the next PIN is a new one
    return "wrong PIN";
  }
  std::string token = randHex(32);
  pairedDevice d;
  d.id = randHex(4);
  d.name = cleanDeviceName(name);
  // The pairing page sends an empty name, so devices paired there are named after their browser's
  // User-Agent.
  if (d.name.empty()) d.name = deviceName(req.header("User-Agent"));
  d.hash = tokenHash(token);
  d.added = d.lastSeen = now;
  gStore.devices.push_back(std::move(d));
  storeCopy copy = copyForSaveLocked();
  // A PIN pairs one device; the next one needs the new PIN.
  gPin.clear();
  // Released before saving, which can be slow; the copy taken above already holds the new device.
  lock.unlock();
  save(copy);
  res.addHeader("Set-Cookie", "gn_dev=" + token + "; Path=/; Expires=" + cookieDate(fiveYearsAfter(now)) +
                                  "; HttpOnly; SameSite=Lax");
  return {};
}

// The order matters: the User-Agent of an iPhone or iPad can contain "like Mac OS X", so both are
// looked for before "Mac".
std::string deviceName(std::string_view ua) {
  auto has = [&](std::string_view w) { return ua.find(w) != std::string_view::npos; };
  if (has("iPhone")) return "iPhone";
  if (has("iPad")) return "iPad";
  if (has("Android")) return "Android";
  if (has("Windows")) return "Windows PC";
  if (has("Mac")) return "Mac";
  return "Device";
}

std::string tokenHash(std::string_view token) {
  std::string input(kTokenLabel);
  input.append(token);
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), md, &len, EVP_sha256(), nullptr);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::vector<std::string> pairCodesFrom(const std::vector<std::string>& urls, const std::string& pin) {
  std::vector<std::string> out;
  for (const auto& u : urls) {
    std::string s = u.starts_with("http://") ? u.substr(7) : u;
    if (size_t c = s.rfind(':'); c != std::string::npos && c != 0) s.resize(c);
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
      size_t dot = s.find('.', start);
      // At the last part dot is npos, and the huge count that results is cut to the end of the
      // string by substr.
      parts.push_back(s.substr(start, dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    if (parts.size() == 4) out.push_back(parts[3] + "-" + pin);
  }
  return out;
}

std::vector<std::string> pairCodes(const std::string& pin) { return pairCodesFrom(lanURLs(), pin); }

std::string appPairLinkFrom(const std::vector<std::string>& urls) {
  if (urls.empty()) return {};
  std::string base = urls.front();
  while (!base.empty() && base.back() == '/') base.pop_back();
  // currentPIN takes the pairing lock, so the caller must not hold it. The page sends a PIN found
  // in its query by itself, and then goes on to "/".
  return base + "/pair?pin=" + currentPIN() + "&next=%2F";
}

std::string appPairLink() { return appPairLinkFrom(lanURLs()); }

std::string timeText(AccessTime t) {
  const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns / 1000000000, frac = ns % 1000000000;
  // Division rounds toward zero, so a time before 1970 leaves a negative fraction: -1 ns gives 0
  // and -1, which becomes second -1 and 999999999 ns.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  return dates::utcTrimmed({secs, static_cast<std::int32_t>(frac)});
}

// False means that the text is not a time at all; a time out of range still counts as read.
bool parseTimeText(std::string_view s, AccessTime& out) {
  const auto t = dates::parseRFC3339(s);
  if (!t) return false;
  // The clock's range is limited (about 1678 to 2262); times outside it read as the start of 1970.
  if (t->seconds < 0 || t->seconds > 7000000000LL) {
    out = AccessTime{};
    return true;
  }
  out = AccessTime{} + std::chrono::seconds(t->seconds) +
        std::chrono::duration_cast<AccessClock::duration>(std::chrono::nanoseconds(t->nanos));
  return true;
}

std::string pairPage() {
  std::string page = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Vantor · Pair</title>
<style>
body{margin:0;background:#11151b;color:#e7ebf1;font:16px system-ui,-apple-system,"Segoe UI",Roboto,sans-serif}
main{max-width:360px;margin:0 auto;padding:48px 20px;text-align:center}
h1{font-size:28px;margin:0 0 16px}
p{color:#8a97a9;line-height:1.5;margin:0 0 24px}
input{box-sizing:border-box;width:100%;padding:12px;font-size:34px;letter-spacing:10px;text-align:center;
  background:#19202a;border:1px solid #2b3542;border-radius:10px;color:#e7ebf1}
button{box-sizing:border-box;width:100%;margin-top:8px;padding:14px;font-size:18px;font-weight:600;border:0;
  border-radius:10px;background:#ffb02e;color:#11151b}
.err{color:#ff6363;min-height:24px;margin-top:12px}
</style>
</head>
<body>
<main>
<h1>Vantor</h1>
<p>Enter the PIN shown on your PC: Vantor → Settings → Phone and sharing.<br>Escribe el PIN que aparece en tu PC: Vantor → Ajustes → Móvil y compartir.<br>Gib die PIN ein, die dein PC zeigt: Vantor → Einstellungen → Handy und Teilen.<br>Digite o PIN mostrado no seu PC: Vantor → Ajustes → Celular e compartilhamento.</p>
<form id="f">
<input id="pin" name="pin" type="text" inputmode="numeric" autocomplete="one-time-code" maxlength="6" pattern="[0-9]{6}" required autofocus>
<div id="err" class="err" role="alert"></div>
<button type="submit">Pair / Emparejar</button>
</form>
</main>
<script>
)HTML";
  // Placed inside the script element, ahead of the code that calls safeNext.
  page += kSafeNextScript;
  page += R"HTML(
(function () {
  var params = new URLSearchParams(location.search);
  var form = document.getElementById('f');
  var input = document.getElementById('pin');
  var err = document.getElementById('err');
  function send(pin) {
    err.textContent = '';
    fetch('/api/pair', {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      credentials: 'same-origin',
      body: JSON.stringify({pin: pin, name: ''})
    }).then(function (r) {
      return r.json().catch(function () { return {}; }).then(function (j) { return {ok: r.ok, j: j || {}}; });
    }).then(function (x) {
      if (x.ok && x.j.paired) location.replace(safeNext(params.get('next'), location.origin));
      else err.textContent = x.j.error || 'Error';
    }).catch(function () { err.textContent = 'Error'; });
  }
  form.addEventListener('submit', function (e) { e.preventDefault(); send(input.value); });
  var given = params.get('pin');
  if (given) { input.value = given; send(given); }
})();
</script>
</body>
</html>
)HTML";
  return page;
}

void registerPairingRoutes(Router& r) {
  r.handle("/pair", [](const HttpRequest&, HttpResponse& res) {
    res.setHeader("Content-Type", "text/html; charset=utf-8");
    res.setHeader("Cache-Control", "no-store");
    res.body = pairPage();
  });
  r.handle("/api/pair", [](const HttpRequest& req, HttpResponse& res) {
    if (req.method != "POST") return httpError(res, 405, "POST only");
    json j = readSmallJSON(req.body);
    std::string pin, name;
    jget(j, "pin", pin);
    jget(j, "name", name);
    std::string err = tryPair(res, req, pin, name);
    if (!err.empty()) return jsonError(res, 403, err);
    writeJSON(res, json{{"paired", true}});
  });
  r.handle("/api/devices", [](const HttpRequest& req, HttpResponse& res) {
    // Checked before anything else, because the reply contains the PIN and the list of devices.
    if (!isThisPC(req)) return httpError(res, 403, "only from this PC");
    // Asked for before the lock is taken, so that looking up the addresses does not hold up
    // pairing checks.
    std::vector<std::string> urls = lanURLs();
    std::unique_lock lock(gMu);
    loadLocked();
    storeCopy copy;
    if (req.method == "POST") {
      json j = readSmallJSON(req.body);
      std::string action, id;
      jget(j, "action", action);
      jget(j, "id", id);
      if (action == "newpin") {
        // Clearing is enough: currentPINLocked below makes the new PIN for this same reply.
        gPin.clear();
      } else if (action == "remove") {
        std::erase_if(gStore.devices, [&](const pairedDevice& d) { return d.id == id; });
      } else if (action == "removeAll") {
        gStore.devices.clear();
      } else if (action == "pin") {
        // Only an explicit true or false switches pairing; a missing value must not open the server.
        if (auto it = j.find("on"); it != j.end() && it->is_boolean()) gStore.off = !it->get<bool>();
      }
      // Taken for any POST, even one without a known action, so an empty POST also writes the
      // store.
      copy = copyForSaveLocked();
    }
    std::string pin = currentPINLocked();
    json devices = json::array();
    for (auto& d : gStore.devices) devices.push_back(devJSON(d));
    // Has to follow currentPINLocked, which may have just set gPinMade. The page gets the end of
    // the PIN's life in milliseconds since 1970.
    long long expires =
        std::chrono::duration_cast<std::chrono::milliseconds>((gPinMade + kPinLife).time_since_epoch()).count();
    // Read while the lock is still held, like the PIN and the devices, so the reply describes one
    // state.
    bool pinOn = !gStore.off;
    lock.unlock();
    save(copy);
    writeJSON(res, json{{"pin", pin},
                        {"codes", pairCodesFrom(urls, pin)},
                        {"urls", urls},
                        {"pinOn", pinOn},
                        {"expires", expires},
                        {"devices", std::move(devices)}});
  });
}

pairFile pairedSnapshot() {
  std::lock_guard lock(gMu);
  loadLocked();
  return gStore;
}

// Old failures are dropped during pairing attempts alone, so the count can include addresses whose
// failures have aged out since the last attempt.
size_t pairFailureAddresses() {
  std::lock_guard lock(gMu);
  return gFails.size();
}

// Clears memory and leaves the file, which the next use reads again. The save numbers go on
// counting: if gSaveSeq alone went back to 0, new copies would look older than the last one
// written and be skipped.
void resetPairing() {
  std::lock_guard lock(gMu);
  gLoaded = false;
  gStore = pairFile{};
  gPin.clear();
  gPinMade = AccessTime{};
  gFails.clear();
  gFailsAll.clear();
}

}  // namespace vt

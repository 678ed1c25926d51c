#include "updates/news.h"

#include <pugixml.hpp>

#include <cctype>
#include <chrono>
#include <ctime>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/dates.h"
#include "core/http.h"
#include "core/http_client.h"
#include "core/log.h"
#include "core/options.h"
#include "core/text.h"
#include "updates/htmlentities.h"

namespace vt {

using json = nlohmann::json;

namespace {

using steady = std::chrono::steady_clock;

std::mutex gMu;  // the news lock: the cache only
bool gHaveCache = false;
std::vector<newsItem> gCache;
steady::time_point gFetched;

constexpr auto kCacheLife = std::chrono::minutes(30);

// Numeric references 128 to 159 name the Windows-1252 characters, as browsers read them.
const uint16_t kC1[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
                          0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
                          0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The code point of a UTF-8 sequence at `s[i]` and its length (1 for a stray byte).
uint32_t decodeAt(std::string_view s, size_t i, size_t& len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  len = 1;
  if (c < 0x80) return c;
  int n = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
  if (n == 0) return c;
  uint32_t cp = c & (0x3F >> n);
  for (int k = 1; k <= n; ++k) {
    if (i + k >= s.size()) return c;
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return c;
    cp = (cp << 6) | (d & 0x3F);
  }
  len = static_cast<size_t>(n) + 1;
  return cp;
}

bool isSpaceCP(uint32_t cp) {
  return cp == ' ' || cp == '\t' || cp == '\n' || cp == '\r' || cp == '\v' || cp == '\f' || cp == 0x85 ||
         cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string trimmed(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// The text of an element: all its text and CDATA children joined.
std::string textOf(const pugi::xml_node& n) {
  std::string out;
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

// The prefix under which the document binds `uri` (for example "media"), or `fallback`.
std::string prefixFor(const pugi::xml_node& root, const char* uri, const char* fallback) {
  for (pugi::xml_attribute a = root.first_attribute(); a; a = a.next_attribute()) {
    std::string_view name = a.name();
    if (name.rfind("xmlns:", 0) == 0 && std::string_view(a.value()) == uri) return std::string(name.substr(6));
  }
  return fallback;
}

bool https(std::string_view s) { return s.rfind("https://", 0) == 0; }

std::string feedHost(const std::string& url) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = url.find_first_of(":/?#", start);
  std::string host = toLower(url.substr(start, end == std::string::npos ? std::string::npos : end - start));
  if (host.rfind("www.", 0) == 0) host.erase(0, 4);
  return host;
}

}  // namespace

void to_json(json& j, const newsItem& n) {
  j = json{{"title", n.Title}, {"link", n.Link}, {"date", n.Date}, {"summary", n.Summary}};
  if (!n.Image.empty()) j["image"] = n.Image;
  if (!n.Tags.empty()) j["tags"] = n.Tags;
}

namespace news {

std::string decodeEntities(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    size_t j = i + 1;
    if (j < s.size() && s[j] == '#') {
      bool hex = j + 1 < s.size() && (s[j + 1] == 'x' || s[j + 1] == 'X');
      size_t k = j + (hex ? 2 : 1);
      uint64_t v = 0;
      size_t digits = 0;
      while (k < s.size() && digits < 10) {
        char c = s[k];
        int d = c >= '0' && c <= '9' ? c - '0' : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10 : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) break;
        v = v * (hex ? 16 : 10) + static_cast<uint64_t>(d);
        ++k;
        ++digits;
      }
      if (digits == 0) {
        out += '&';
        continue;
      }
      uint32_t cp = static_cast<uint32_t>(v);
      if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) cp = 0xFFFD;
      else if (v >= 0x80 && v <= 0x9F) cp = kC1[v - 0x80];
      appendUTF8(out, cp);
      i = (k < s.size() && s[k] == ';') ? k : k - 1;
      continue;
    }
    size_t k = j;
    while (k < s.size() && k - j < 32 && isAlnum(s[k])) ++k;
    if (k == j || k >= s.size() || s[k] != ';') {
      out += '&';
      continue;
    }
    uint32_t cp = htmlEntity(s.substr(j, k - j));
    if (cp == 0) {
      out += '&';
      continue;
    }
    appendUTF8(out, cp);
    i = k;
  }
  return out;
}

std::string plain(std::string_view html, size_t max) {
  // Tags (a "<", at least one character other than ">", then ">") become blanks.
  std::string noTags;
  noTags.reserve(html.size());
  for (size_t i = 0; i < html.size(); ++i) {
    if (html[i] == '<') {
      size_t close = html.find('>', i + 1);
      if (close != std::string_view::npos && close > i + 1) {
        noTags += ' ';
        i = close;
        continue;
      }
    }
    noTags += html[i];
  }
  std::string text = decodeEntities(noTags);
  // Words joined by single blanks.
  std::string out;
  out.reserve(text.size());
  bool pendingBlank = false;
  size_t points = 0;
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    uint32_t cp = decodeAt(text, i, len);
    if (isSpaceCP(cp)) {
      pendingBlank = !out.empty();
    } else {
      if (pendingBlank) {
        out += ' ';
        ++points;
        pendingBlank = false;
      }
      out.append(text, i, len);
      ++points;
    }
    i += len;
  }
  if (points <= max) return out;
  // Keep the first `max` code points, trim them, add the ellipsis.
  size_t i = 0, n = 0;
  while (i < out.size() && n < max) {
    size_t len = 1;
    decodeAt(out, i, len);
    i += len;
    ++n;
  }
  std::string cut = out.substr(0, i);
  while (!cut.empty() && cut.back() == ' ') cut.pop_back();
  return cut + "…";
}

int64_t parseDate(std::string_view in) {
  // RFC 822 as RFC 5322 reads it: [day-of-week ","] day month year hour ":" minute [":" second] zone, with
  // any run of blanks between the parts, a two-digit year (before 50: 20xx) and a numeric or named zone.
  const std::string s = trimmed(in);
  static const char* const days[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
  static const char* const months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec"};
  size_t p = 0;
  auto blanks = [&] {
    size_t start = p;
    while (p < s.size() && (s[p] == ' ' || s[p] == '\t' || s[p] == '\r' || s[p] == '\n')) ++p;
    return p > start;
  };
  auto letters = [&] {
    std::string w;
    while (p < s.size() && std::isalpha(static_cast<unsigned char>(s[p]))) {
      w += static_cast<char>(std::tolower(static_cast<unsigned char>(s[p++])));
    }
    return w;
  };
  auto number = [&](size_t minDigits, size_t maxDigits, int& out) {
    size_t start = p;
    out = 0;
    while (p < s.size() && p - start < maxDigits && s[p] >= '0' && s[p] <= '9') out = out * 10 + (s[p++] - '0');
    if (p < s.size() && s[p] >= '0' && s[p] <= '9') return false;  // more digits than the part has
    return p - start >= minDigits;
  };
  auto expect = [&](char c) {
    if (p < s.size() && s[p] == c) {
      ++p;
      return true;
    }
    return false;
  };

  // The day of the week is optional and, when there, not checked against the date.
  if (p < s.size() && std::isalpha(static_cast<unsigned char>(s[p]))) {
    std::string day = letters();
    bool dayOK = false;
    for (auto d : days) dayOK = dayOK || day == d;
    if (!dayOK) return 0;
    blanks();
    if (!expect(',')) return 0;
    blanks();
  }
  int mday = 0, year = 0, hh = 0, mm = 0, ss = 0;
  if (!number(1, 2, mday) || !blanks()) return 0;
  const std::string mon = letters();
  int month = -1;
  for (int i = 0; i < 12; ++i) {
    if (mon == months[i]) month = i;
  }
  if (month < 0 || !blanks()) return 0;
  const size_t yearStart = p;
  if (!number(2, 4, year) || p - yearStart == 3) return 0;
  if (p - yearStart == 2) year += year < 50 ? 2000 : 1900;
  if (!blanks() || !number(1, 2, hh) || !expect(':') || !number(2, 2, mm)) return 0;
  if (expect(':') && !number(2, 2, ss)) return 0;
  if (mday < 1 || mday > 31 || hh > 23 || mm > 59 || ss > 60) return 0;
  blanks();
  std::string zone = s.substr(p);
  // A trailing comment, as in "+0000 (UTC)", says nothing more than the zone before it.
  if (size_t open = zone.find('('); open != std::string::npos && zone.back() == ')') zone = trimmed(zone.substr(0, open));
  long offset = 0;
  if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) {
    for (size_t i = 1; i < 5; ++i) {
      if (zone[i] < '0' || zone[i] > '9') return 0;
    }
    int h = (zone[1] - '0') * 10 + (zone[2] - '0'), m = (zone[3] - '0') * 10 + (zone[4] - '0');
    if (m > 59) return 0;
    offset = (zone[0] == '-' ? -1 : 1) * (h * 3600L + m * 60L);
  } else {
    if (zone.empty() || zone.size() > 5) return 0;
    std::string name;
    for (char c : zone) {
      if (!std::isalpha(static_cast<unsigned char>(c))) return 0;
      name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    static const std::pair<const char*, int> zones[] = {
        {"GMT", 0},   {"UT", 0},    {"UTC", 0},  {"Z", 0},    {"EST", -5}, {"EDT", -4}, {"CST", -6},
        {"CDT", -5},  {"MST", -7},  {"MDT", -6}, {"PST", -8}, {"PDT", -7}, {"CET", 1},  {"CEST", 2},
        {"BST", 1},   {"EET", 2},   {"EEST", 3}, {"WET", 0},  {"WEST", 1}, {"JST", 9},  {"AEST", 10}};
    bool known = false;
    for (auto& [zn, hours] : zones) {
      if (name == zn) {
        offset = hours * 3600L;
        known = true;
      }
    }
    // RFC 822's one-letter military zones had their signs reversed in practice; RFC 5322 reads them as
    // an unknown offset, that is as UTC.
    if (!known && !(name.size() == 1 && name != "J")) return 0;
  }
  const std::optional<int64_t> t = dates::civilSeconds(year, month + 1, mday, hh, mm, ss);
  if (!t) return 0;
  return (*t - offset) * 1000;
}

std::string firstPicture(std::string_view html) {
  // The first "<img" whose tag (up to the next ">") holds `src="…"`; the last such attribute start in
  // the tag is taken, as a greedy pattern would.
  size_t from = 0;
  for (;;) {
    size_t start = html.find("<img", from);
    if (start == std::string_view::npos) return {};
    size_t tagEnd = html.find('>', start + 4);
    if (tagEnd == std::string_view::npos) tagEnd = html.size();
    for (size_t p = tagEnd; p >= start + 5; --p) {
      if (html.compare(p, 5, "src=\"") != 0) continue;
      size_t valStart = p + 5;
      size_t quote = html.find('"', valStart);
      if (quote != std::string_view::npos && quote > valStart) return std::string(html.substr(valStart, quote - valStart));
    }
    from = start + 1;
  }
}

void resetCache() {
  std::lock_guard lock(gMu);
  gHaveCache = false;
  gCache.clear();
}

}  // namespace news

std::vector<newsItem> parseNews(std::string_view bytes, std::string* err) {
  std::vector<newsItem> out;
  pugi::xml_document doc;
  // The default options: no document type node, entity references other than the five of XML (and
  // character references) left as they are.
  pugi::xml_parse_result ok = doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default, pugi::encoding_auto);
  pugi::xml_node rss = doc.document_element();
  if (!ok || std::string_view(rss.name()) != "rss") {
    if (err) *err = "the news feed could not be read";
    return out;
  }
  std::string media = prefixFor(rss, "http://search.yahoo.com/mrss/", "media") + ":content";
  std::string encoded = prefixFor(rss, "http://purl.org/rss/1.0/modules/content/", "content") + ":encoded";
  for (pugi::xml_node channel = rss.child("channel"); channel; channel = channel.next_sibling("channel")) {
    for (pugi::xml_node item = channel.child("item"); item; item = item.next_sibling("item")) {
      std::string link = textOf(item.child("link"));
      if (!https(link)) continue;
      newsItem n;
      n.Title = news::plain(textOf(item.child("title")), 200);
      n.Link = trimmed(link);
      std::string description = textOf(item.child("description"));
      n.Summary = news::plain(description, 320);
      for (pugi::xml_node c = item.child("category"); c; c = c.next_sibling("category")) {
        std::string tag = trimmed(textOf(c));
        if (!tag.empty()) n.Tags.push_back(std::move(tag));
      }
      n.Date = news::parseDate(textOf(item.child("pubDate")));
      std::string mediaURL = item.child(media.c_str()).attribute("url").value();
      std::string enclosure = item.child("enclosure").attribute("url").value();
      if (https(mediaURL)) {
        n.Image = mediaURL;
      } else if (https(enclosure)) {
        n.Image = enclosure;
      } else {
        std::string pic = news::firstPicture(textOf(item.child(encoded.c_str())) + description);
        if (https(pic)) n.Image = news::decodeEntities(pic);
      }
      out.push_back(std::move(n));
    }
  }
  return out;
}

std::string newsSource() { return feedHost(services().news); }

newsResult fetchNews(bool refresh) {
  {
    std::lock_guard lock(gMu);
    if (!refresh && gHaveCache && steady::now() - gFetched < kCacheLife) return {gCache, ""};
  }
  std::string address = services().news;
  std::string site = feedHost(address);
  std::vector<newsItem> items;
  std::string error;
  ClientRequest req;
  req.url = address;
  req.headers = {{"User-Agent", std::string("Vantor/") + kVersion},
                 {"Accept", "application/rss+xml, application/xml;q=0.9, text/xml;q=0.8"}};
  req.timeoutMs = 20000;
  req.maxBody = kMaxFeed;
  req.maxRedirects = 5;
  req.acceptGzip = true;
  ClientResponse r = httpDo(req);
  if (!r.ok()) {
    error = r.error == "reply too large" ? "the news of " + site + " are too large to read"
                                         : "could not reach " + site + ": " + r.error;
  } else if (r.status != 200) {
    error = strf("%s answered HTTP %d", site.c_str(), r.status);
  } else {
    std::string perr;
    items = parseNews(r.body, &perr);
    if (!perr.empty()) error = perr;
  }
  std::lock_guard lock(gMu);
  if (items.empty() && !error.empty()) {
    if (gHaveCache) return {gCache, ""};
    return {{}, error};
  }
  gCache = items;
  gHaveCache = !items.empty();
  gFetched = steady::now();
  return {std::move(items), ""};
}

void registerNewsRoutes(Router& r) {
  r.handle("/api/news", [](const HttpRequest& req, HttpResponse& res) {
    newsResult n = fetchNews(req.query("refresh") == "1");
    res.setHeader("Cache-Control", "no-store");
    if (!n.error.empty()) return jsonError(res, 502, n.error);
    writeJSON(res, json{{"items", n.items}, {"source", newsSource()}});
  });
}

}  // namespace vt

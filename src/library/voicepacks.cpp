#include "library/voicepacks.h"

#include <zip.h>

#include <cstring>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>

#include <nlohmann/json.hpp>

#include "core/http.h"
#include "core/jsonio.h"
#include "core/log.h"
#include "core/profiles.h"
#include "core/router.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace vt {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr size_t kMaxClip = 20971520;       // 20 MiB per clip
constexpr size_t kMaxPack = 125829120;      // 120 MiB per pack
constexpr size_t kMaxClips = 3000;
constexpr size_t kMaxZipUpload = 136314880;  // 130 MiB
constexpr size_t kMaxJSONBody = 4096;

const std::string kTooBig = "the pack is too big (120 MB at most)";

std::string lowerText(std::string_view s) { return toLower(s); }

std::vector<std::string> splitSlash(std::string_view p) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t cut = p.find('/', start);
    parts.emplace_back(p.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start));
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  return parts;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  return out;
}

std::vector<std::string> lastTwo(const std::vector<std::string>& parts) {
  if (parts.size() <= 2) return parts;
  return {parts[parts.size() - 2], parts.back()};
}

std::string normPart(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  std::string out(s.substr(b, e - b + 1));
  for (char& c : out) {
    if (c == '-' || c == ' ') c = '_';
  }
  return lowerText(out);
}

bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Writes one clip (folders owner-only, file 0600); false when it could not be written.
bool writeClip(const fs::path& file, std::string_view data) { return writeFileAtomic(file.string(), data, 0600, 0700).empty(); }

// An entry name that reaches out of the pack: absolute, with a drive, or with a ".." part.
bool unsafeEntry(const std::string& name) {
  if (name.empty()) return false;
  if (name[0] == '/') return true;
  if (name.size() >= 2 && name[1] == ':') return true;
  for (auto& p : splitSlash(name)) {
    if (p == "..") return true;
  }
  return false;
}

struct zipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct zipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

}  // namespace

bool isAudio(std::string_view name) {
  std::string l = lowerText(name);
  for (const char* ext : {".m4a", ".mp3", ".ogg", ".wav"}) {
    size_t n = std::strlen(ext);
    if (l.size() >= n && l.compare(l.size() - n, n, ext) == 0) return true;
  }
  return false;
}

std::string clipKey(std::string_view path) {
  std::vector<std::string> parts = splitSlash(path);
  std::string last = parts.back();
  size_t dot = last.rfind('.');
  std::string base = normPart(dot == std::string::npos ? last : last.substr(0, dot));
  std::string key = base;
  if (parts.size() >= 2) {
    std::string folder = normPart(parts[parts.size() - 2]);
    bool numbered = base.empty() || allDigits(base) || base == folder ||
                    (base.size() > folder.size() + 1 && base.compare(0, folder.size() + 1, folder + "_") == 0 &&
                     allDigits(std::string_view(base).substr(folder.size() + 1)));
    if (numbered) key = folder;
  }
  static const std::regex valid("^[a-z0-9_]{1,40}$");
  return std::regex_match(key, valid) ? key : std::string();
}

bool validPackName(std::string_view name) {
  static const std::regex re("^[A-Za-z0-9 _.\\-]{1,40}$");
  std::string n(name);
  return std::regex_match(n, re) && n.find("..") == std::string::npos && n[0] != '.';
}

std::string packsDir() { return (fs::path(activeDir()) / "voicepacks").string(); }

std::vector<voicePack> listPacks() {
  std::vector<voicePack> out;
  std::vector<fs::path> dirs;
  std::error_code ec;
  for (fs::directory_iterator it(packsDir(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code dec;
    std::string n = it->path().filename().string();
    if (it->is_directory(dec) && validPackName(n)) dirs.push_back(it->path());
  }
  std::sort(dirs.begin(), dirs.end());
  for (auto& d : dirs) {
    voicePack p;
    p.name = d.filename().string();
    std::error_code wec;
    for (fs::recursive_directory_iterator it(d, fs::directory_options::skip_permission_denied, wec), end;
         !wec && it != end; it.increment(wec)) {
      std::error_code fec;
      if (!it->is_regular_file(fec) || !isAudio(it->path().filename().string())) continue;
      std::string rel = it->path().lexically_relative(d).generic_string();
      std::string key = clipKey(rel);
      if (!key.empty()) p.files[key].push_back(rel);
    }
    for (auto& [k, list] : p.files) std::sort(list.begin(), list.end());
    out.push_back(std::move(p));
  }
  return out;
}

std::string installPack(const std::string& name, std::string_view data) {
  const std::string kNotZip = "this is not a .zip file";
  zip_error_t zerr;
  zip_error_init(&zerr);
  zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &zerr);
  if (!src) return kNotZip;
  std::unique_ptr<zip_t, zipCloser> z(zip_open_from_source(src, ZIP_RDONLY, &zerr));
  if (!z) {
    zip_source_free(src);
    zip_error_fini(&zerr);
    return kNotZip;
  }
  zip_error_fini(&zerr);

  struct entry {
    zip_uint64_t index;
    std::string name;
    zip_uint64_t size;
  };
  std::vector<entry> entries;
  zip_int64_t count = zip_get_num_entries(z.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) continue;
    std::string n = st.name;
    std::replace(n.begin(), n.end(), '\\', '/');
    if (unsafeEntry(n)) return "the .zip holds files outside its own folder";
    if (n.empty() || n.back() == '/') continue;  // a folder
    entries.push_back({static_cast<zip_uint64_t>(i), n, (st.valid & ZIP_STAT_SIZE) ? st.size : 0});
  }

  // One top folder that holds every clip is dropped.
  std::string top;
  bool common = false, first = true;
  for (auto& e : entries) {
    if (!isAudio(e.name)) continue;
    size_t slash = e.name.find('/');
    std::string folder = slash == std::string::npos ? std::string() : e.name.substr(0, slash);
    if (first) {
      top = folder;
      common = !folder.empty();
      first = false;
    } else if (folder != top) {
      common = false;
    }
  }
  // ... unless that changes what a clip is: "fuel/1.mp3" alone must stay a clip of "fuel", not of "1".
  if (common) {
    for (auto& e : entries) {
      if (!isAudio(e.name)) continue;
      std::string shorter = e.name.substr(top.size() + 1);
      if (clipKey(join(lastTwo(splitSlash(shorter)))) != clipKey(join(lastTwo(splitSlash(e.name))))) common = false;
    }
  }
  if (common) {
    for (auto& e : entries) {
      if (isAudio(e.name)) e.name = e.name.substr(top.size() + 1);
    }
  }

  // Everything goes into a staging folder beside the packs first.
  std::error_code ec;
  fs::path packs = packsDir();
  fs::create_directories(packs, ec);
  platform::makePrivate(packs.string());
  uint8_t rnd[6];
  platform::secureRandom(rnd, sizeof rnd);
  fs::path staging = packs / strf(".incoming-%02x%02x%02x%02x%02x%02x", rnd[0], rnd[1], rnd[2], rnd[3], rnd[4], rnd[5]);
  fs::create_directories(staging, ec);
  if (ec) return "could not write the pack: " + ec.message();
  platform::makePrivate(staging.string());
  auto fail = [&](const std::string& err) {
    std::error_code rec;
    fs::remove_all(staging, rec);
    return err;
  };

  // What the archive declares is checked before anything is unpacked; what it really holds as it is read.
  size_t declared = 0;
  for (auto& e : entries) {
    if (isAudio(e.name)) declared += static_cast<size_t>(std::min<zip_uint64_t>(e.size, kMaxPack + 1));
    if (declared > kMaxPack) return fail(kTooBig);
  }

  size_t total = 0, written = 0;
  std::string buf;
  for (auto& e : entries) {
    if (!isAudio(e.name) || e.name.find("..") != std::string::npos || e.name[0] == '/') continue;
    std::vector<std::string> kept = lastTwo(splitSlash(e.name));
    if (clipKey(join(kept)).empty()) continue;
    bool badPart = std::any_of(kept.begin(), kept.end(), [](const std::string& p) { return p.empty() || p == "."; });
    if (badPart) continue;
    total += static_cast<size_t>(std::min<zip_uint64_t>(e.size, kMaxPack + 1));
    if (total > kMaxPack || written >= kMaxClips) return fail(kTooBig);
    std::unique_ptr<zip_file_t, zipFileCloser> f(zip_fopen_index(z.get(), e.index, 0));
    if (!f) continue;
    // The sizes an archive declares may lie: at most one byte more than declared is read, and an entry
    // that holds more than it declares makes the whole archive suspect.
    const size_t want = static_cast<size_t>(std::min<zip_uint64_t>(e.size, kMaxClip));
    buf.clear();
    char chunk[65536];
    bool readError = false;
    while (buf.size() <= want) {
      zip_int64_t n = zip_fread(f.get(), chunk, std::min<size_t>(sizeof chunk, want + 1 - buf.size()));
      if (n < 0) {
        readError = true;
        break;
      }
      if (n == 0) break;
      buf.append(chunk, static_cast<size_t>(n));
    }
    if (readError) continue;
    if (buf.size() > want) {
      if (e.size > kMaxClip) {
        buf.resize(kMaxClip);  // a clip longer than 20 MB is cut there
      } else {
        return fail("the .zip is damaged");
      }
    }
    fs::path out = staging;
    for (auto& p : kept) out /= p;
    if (writeClip(out, buf)) ++written;
  }
  if (written == 0) return fail("no audio files (.mp3, .wav, .ogg) found in the .zip");

  fs::path target = packs / name;
  std::string err = platform::swapFolderIn(staging.string(), target.string());
  if (!err.empty()) return fail("could not install the pack: " + err);
  fs::remove_all(staging, ec);  // the old pack, exchanged out of its place
  return {};
}

std::pair<std::string, bool> packClipPath(const std::string& pack, std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  std::vector<std::string> kept = lastTwo(splitSlash(p));
  for (auto& part : kept) {
    if (part.empty() || part == "." || part == ".." || part.find(':') != std::string::npos) return {"", false};
  }
  if (!isAudio(kept.back()) || clipKey(join(kept)).empty()) return {"", false};
  fs::path file = fs::path(packsDir()) / pack;
  for (auto& part : kept) file /= part;
  return {file.string(), true};
}

bool parseMultipart(std::string_view contentType, std::string_view body, std::vector<formPart>& out) {
  out.clear();
  std::string ct(contentType);
  std::string lower = toLower(ct);
  size_t at = lower.find("boundary=");
  if (at == std::string::npos) return false;
  std::string boundary = ct.substr(at + 9);
  if (size_t semi = boundary.find(';'); semi != std::string::npos) boundary.resize(semi);
  while (!boundary.empty() && (boundary.back() == ' ' || boundary.back() == '\t')) boundary.pop_back();
  if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') boundary = boundary.substr(1, boundary.size() - 2);
  if (boundary.empty() || boundary.size() > 200) return false;
  const std::string delim = "--" + boundary;
  size_t pos = body.find(delim);
  if (pos == std::string_view::npos) return false;
  pos += delim.size();
  for (;;) {
    if (body.substr(pos, 2) == "--") return true;  // the closing delimiter
    if (body.substr(pos, 2) != "\r\n") return false;
    pos += 2;
    size_t headEnd = body.find("\r\n\r\n", pos);
    if (headEnd == std::string_view::npos) return false;
    std::string_view head = body.substr(pos, headEnd - pos);
    size_t dataStart = headEnd + 4;
    size_t next = body.find("\r\n" + delim, dataStart);
    if (next == std::string_view::npos) return false;
    formPart part;
    part.data = body.substr(dataStart, next - dataStart);
    // Content-Disposition: form-data; name="..."; filename="..."
    size_t lineStart = 0;
    while (lineStart <= head.size()) {
      size_t eol = head.find("\r\n", lineStart);
      std::string_view line = head.substr(lineStart, eol == std::string_view::npos ? std::string_view::npos : eol - lineStart);
      lineStart = eol == std::string_view::npos ? head.size() + 1 : eol + 2;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos || !equalsFold(line.substr(0, colon), "Content-Disposition")) continue;
      std::string_view params = line.substr(colon + 1);
      auto param = [&](std::string_view key, std::string& value) {
        // Only whole parameter names: "name" must not match inside "filename".
        size_t search = 0;
        for (;;) {
          size_t k = params.find(key, search);
          if (k == std::string_view::npos) return false;
          search = k + 1;
          char before = k == 0 ? ' ' : params[k - 1];
          if ((before != ' ' && before != ';') || params.substr(k + key.size(), 1) != "=") continue;
          size_t v = k + key.size() + 1;
          if (params.substr(v, 1) == "\"") {
            std::string s;
            for (size_t i = v + 1; i < params.size() && params[i] != '"'; ++i) {
              if (params[i] == '\\' && i + 1 < params.size()) ++i;
              s += params[i];
            }
            value = s;
          } else {
            size_t e = params.find(';', v);
            value = std::string(params.substr(v, e == std::string_view::npos ? std::string_view::npos : e - v));
          }
          return true;
        }
      };
      param("name", part.name);
      part.isFile = param("filename", part.fileName);
    }
    out.push_back(std::move(part));
    pos = next + 2 + delim.size();
  }
}

namespace {

void listReply(HttpResponse& res) {
  json packs = json::array();
  for (auto& p : listPacks()) packs.push_back(json{{"name", p.name}, {"files", p.files}});
  writeJSON(res, json{{"packs", packs}});
}

std::string trimmed(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1));
}

std::string uploadForm(const HttpRequest& req) {
  std::vector<formPart> parts;
  if (!parseMultipart(req.header("Content-Type"), req.body, parts)) return "could not read the files";
  std::vector<const formPart*> files;
  std::vector<std::string> paths;
  std::string name;
  for (auto& p : parts) {
    if (p.name == "file" && p.isFile) files.push_back(&p);
    else if (p.name == "path") paths.emplace_back(p.data);
    else if (p.name == "name") name = trimmed(p.data);
  }
  if (files.empty()) return "no file";
  if (files.size() == 1 && files[0]->fileName.size() >= 4 &&
      equalsFold(std::string_view(files[0]->fileName).substr(files[0]->fileName.size() - 4), ".zip")) {
    std::string pack = name;
    if (pack.empty()) {
      std::string base = fs::path(files[0]->fileName).filename().string();
      pack = base.substr(0, base.size() - 4);
    }
    if (!validPackName(pack)) pack = "My pack";
    return installPack(pack, files[0]->data.substr(0, kMaxZipUpload));
  }
  std::string pack = validPackName(name) ? name : "My pack";
  size_t written = 0;
  for (size_t j = 0; j < files.size(); ++j) {
    std::string clip = j < paths.size() && !paths[j].empty() ? paths[j] : files[j]->fileName;
    auto [file, ok] = packClipPath(pack, clip);
    if (!ok || files[j]->data.size() > kMaxClip) continue;
    if (writeClip(file, files[j]->data)) ++written;
  }
  if (written == 0) return "no audio files (.mp3, .wav, .ogg, .m4a) with a phrase name";
  return {};
}

void handlePacks(const HttpRequest& req, HttpResponse& res) {
  if (req.method == "POST") {
    if (toLower(req.header("Content-Type")).rfind("multipart/", 0) == 0) {
      std::string err = uploadForm(req);
      if (!err.empty()) return jsonError(res, 400, err);
    } else {
      json j = json::parse(std::string_view(req.body).substr(0, kMaxJSONBody), nullptr, false);
      std::string action, name;
      if (j.is_object()) {
        jget(j, "action", action);
        jget(j, "name", name);
      }
      if (action == "delete" && validPackName(name)) {
        std::error_code ec;
        fs::remove_all(fs::path(packsDir()) / name, ec);
        if (ec) logf("Could not remove voice pack %s: %s", name.c_str(), ec.message().c_str());
      }
    }
  }
  listReply(res);
}

// Serves a file with one byte range when one is asked for.
void serveFile(const HttpRequest& req, HttpResponse& res, const std::string& file) {
  auto data = readFile(file);
  if (!data) return httpError(res, 404, "404 page not found");
  std::string ext = toLower(fs::path(file).extension().string());
  res.setHeader("Content-Type", ext == ".m4a" ? "audio/mp4" : contentTypeFor(file));
  res.setHeader("Cache-Control", "max-age=3600");
  res.setHeader("Accept-Ranges", "bytes");
  std::string range = req.header("Range");
  size_t size = data->size();
  if (range.rfind("bytes=", 0) == 0 && range.find(',') == std::string::npos) {
    std::string want = range.substr(6);
    size_t dash = want.find('-');
    if (dash != std::string::npos) {
      std::string a = want.substr(0, dash), b = want.substr(dash + 1);
      bool digitsA = !a.empty() && allDigits(a), digitsB = !b.empty() && allDigits(b);
      size_t first = 0, last = size ? size - 1 : 0;
      bool ok = true;
      try {
        if (digitsA) {
          first = std::stoull(a);
          if (digitsB) last = std::min<size_t>(std::stoull(b), last);
        } else if (a.empty() && digitsB) {
          size_t n = std::stoull(b);
          first = n >= size ? 0 : size - n;
        } else {
          ok = false;
        }
      } catch (const std::exception&) {
        ok = false;
      }
      if (ok) {
        if (first >= size || first > last) {
          res.status = 416;
          res.setHeader("Content-Range", "bytes */" + std::to_string(size));
          return;
        }
        res.status = 206;
        res.setHeader("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
        res.body = data->substr(first, last - first + 1);
        return;
      }
    }
  }
  res.body = std::move(*data);
}

void handleClip(const HttpRequest& req, HttpResponse& res) {
  const std::string prefix = "/api/voicepack/";
  std::string rest = req.path.substr(prefix.size());
  size_t slash = rest.find('/');
  if (slash == std::string::npos) return httpError(res, 404, "404 page not found");
  std::string pack = rest.substr(0, slash);
  if (!validPackName(pack)) return httpError(res, 404, "404 page not found");
  auto [file, ok] = packClipPath(pack, rest.substr(slash + 1));
  if (!ok) return httpError(res, 404, "404 page not found");
  serveFile(req, res, file);
}

}  // namespace

void registerVoicePackRoutes(Router& r) {
  r.handle("/api/voicepacks", handlePacks);
  r.handle("/api/voicepack/", handleClip);
}

}  // namespace vt

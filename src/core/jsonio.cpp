/*
 * Reads JSON under a bound on nesting and saves it by whole-file replacement. Text coming in, from
 * a file or a request, passes through parseJSONBounded, which turns rejected input into nullopt.
 * Values going out are fully encoded by encodeFileText before platform::replaceFile gets them, and
 * its error text travels back up to the caller. The jget overloads and memberFold then pick
 * members out of a parsed value. The state kept between calls is the set of paths already logged
 * for bad UTF-8.
 */
#include "core/jsonio.h"

#include <fstream>
#include <iterator>
#include <mutex>
#include <set>

#include "core/http.h"
#include "core/log.h"
#include "platform/files.h"

namespace vt {

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // The extra parentheses keep this from being read as a function declaration. An empty file gives
  // an empty string here, not nullopt; parseJSONBounded is what rejects it.
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

namespace {

// The library's document builder with a bound on nesting: a container deeper than kMaxJSONDepth stops the
// parse.
class boundedBuilder : public nlohmann::detail::json_sax_dom_parser<json> {
 public:
  using base = nlohmann::detail::json_sax_dom_parser<json>;
  explicit boundedBuilder(json& root) : base(root, false) {}
  // depth_ is raised before the test, so the 64th open container passes and the 65th returns
  // false, which ends the parse before the base builds anything for it.
  bool start_object(std::size_t n) { return ++depth_ <= kMaxJSONDepth && base::start_object(n); }
  bool end_object() {
    --depth_;
    return base::end_object();
  }
  bool start_array(std::size_t n) { return ++depth_ <= kMaxJSONDepth && base::start_array(n); }
  bool end_array() {
    --depth_;
    return base::end_array();
  }

 private:
  int depth_ = 0;
};

}  // namespace

std::optional<json> parseJSONBounded(std::string_view text, size_t maxBytes) {
  // The cut comes before the NUL search, so bytes past maxBytes have no say in the result.
  if (text.size() > maxBytes) text = text.substr(0, maxBytes);
  // The parser takes a NUL byte for the end of the input; JSON text never holds one.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  json root;
  boundedBuilder builder(root);
  bool ok = false;
  try {
    // The parser is a template over the builder's type and needs the derived pointer: through a
    // base pointer the non-virtual depth checks would be bypassed. The last argument makes bytes
    // after the value an error.
    ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok || builder.is_errored() || root.is_discarded()) return std::nullopt;
  return root;
}

std::optional<json> parseJSONObject(std::string_view body, size_t maxBytes) {
  auto j = parseJSONBounded(body, maxBytes);
  if (!j || !j->is_object()) return std::nullopt;
  return j;
}

std::optional<json> readJSON(const std::string& path) {
  auto data = readFile(path);
  if (!data) return std::nullopt;
  return parseJSONBounded(*data);
}

std::string encodeJSON(const json& value, int indent) {
  return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

namespace {

template <class J>
std::string encodeFileText(const J& value, int indent, const std::string& path) {
  try {
    return value.dump(indent, ' ', false, J::error_handler_t::strict);
  } catch (const nlohmann::json::type_error&) {
    // Text that is not valid UTF-8: replaced rather than never saving the store again.
  }
  static std::mutex mu;
  static std::set<std::string> told;
  bool first;
  {
    std::lock_guard lock(mu);
    // insert reports true just for a path not yet in the set; the lock is released before logging.
    first = told.insert(path).second;
  }
  if (first) logf("Some text for %s is not valid UTF-8; it was saved with replacement characters", path.c_str());
  return value.dump(indent, ' ', false, J::error_handler_t::replace);
}

}  // namespace

std::string encodeForFile(const json& value, int indent, const std::string& path) {
  return encodeFileText(value, indent, path);
}

std::string encodeForFile(const nlohmann::ordered_json& value, int indent, const std::string& path) {
  return encodeFileText(value, indent, path);
}

std::string writeFileAtomic(const std::string& path, std::string_view data, unsigned fileMode, unsigned dirMode) {
  return platform::replaceFile(path, data, fileMode, dirMode);
}

bool writeJSONFile(const std::string& path, const json& value) {
  return writeFileAtomic(path, encodeForFile(value, 1, path)).empty();
}

std::string saveJSON(const std::string& path, const json& value, int indent, unsigned fileMode, unsigned dirMode) {
  return writeFileAtomic(path, encodeForFile(value, indent, path), fileMode, dirMode);
}

const json* memberFold(const json& j, std::string_view name) {
  if (!j.is_object()) return nullptr;
  if (auto it = j.find(name); it != j.end()) return &*it;
  // Keys of a json object are kept in byte order, so capitals win among names that differ in case:
  // "RETRY_AFTER" finds "Retry_After" before "retry_after". The pointer refers into `j` and lasts
  // no longer than that member.
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (equalsFold(it.key(), name)) return &it.value();
  }
  return nullptr;
}

void jget(const json& j, const char* key, std::string& out) {
  if (!j.is_object()) return;
  auto it = j.find(key);
  if (it != j.end() && it->is_string()) out = it->get<std::string>();
}
void jget(const json& j, const char* key, bool& out) {
  if (!j.is_object()) return;
  auto it = j.find(key);
  if (it != j.end() && it->is_boolean()) out = it->get<bool>();
}
void jget(const json& j, const char* key, int& out) {
  if (!j.is_object()) return;
  auto it = j.find(key);
  // A number written as 3.0 is parsed as floating point and is skipped here, while the double
  // overload also takes integers.
  if (it != j.end() && it->is_number_integer()) out = it->get<int>();
}
void jget(const json& j, const char* key, long long& out) {
  if (!j.is_object()) return;
  auto it = j.find(key);
  if (it != j.end() && it->is_number_integer()) out = it->get<long long>();
}
void jget(const json& j, const char* key, double& out) {
  if (!j.is_object()) return;
  auto it = j.find(key);
  if (it != j.end() && it->is_number()) out = it->get<double>();
}

}  // namespace vt

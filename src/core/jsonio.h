#pragma once
// Reading and writing the JSON files of the data directory, and reading JSON from outside (request bodies).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vt {

using json = nlohmann::json;

// Reads a whole file; nullopt when it cannot be read.
std::optional<std::string> readFile(const std::string& path);

// How deep JSON from outside (a request body, a store file) may nest: arrays and objects inside each other.
inline constexpr int kMaxJSONDepth = 64;

// Parses the first `maxBytes` bytes of `text` as exactly one JSON value (white space around it allowed),
// nested at most kMaxJSONDepth deep. nullopt for anything else: bad JSON, bytes after the value, a NUL byte
// anywhere, deeper nesting. Nothing recurses while parsing, and what it returns is shallow enough for code
// that walks it recursively.
std::optional<json> parseJSONBounded(std::string_view text, size_t maxBytes = SIZE_MAX);
// What a route that takes a record accepts: a JSON object read by parseJSONBounded.
std::optional<json> parseJSONObject(std::string_view body, size_t maxBytes);

// Reads and parses a JSON file (parseJSONBounded); nullopt when the file is missing, unreadable or not JSON.
std::optional<json> readJSON(const std::string& path);

// Reads a JSON file into `target` through its lenient `fromJSON(const json&, T&)`: a missing or broken
// file leaves `target` as it was; members of the wrong type are skipped, the rest filled in.
template <class T>
void readJSON(const std::string& path, T& target) {
  if (auto j = readJSON(path)) fromJSON(*j, target);
}

// The atomic JSON file: encodes `value` indented by one blank (encodeForFile) and writes it with
// writeFileAtomic (0600, folders 0700). Returns success; a failure leaves the old file as it was.
bool writeJSONFile(const std::string& path, const json& value);

// The save convention of the stores: encodes `value` (encodeForFile; indented by `indent` blanks, or
// compact when negative) and writes it with writeFileAtomic. Returns an error text, empty on success.
std::string saveJSON(const std::string& path, const json& value, int indent = 2, unsigned fileMode = 0600,
                     unsigned dirMode = 0700);

// Replaces `path` with `data` through platform::replaceFile (see platform/files.h for what a failure
// leaves: the old file as it was); missing folders get `dirMode`, the file `fileMode`. Error text or "".
std::string writeFileAtomic(const std::string& path, std::string_view data, unsigned fileMode = 0600,
                            unsigned dirMode = 0700);

// Encodes JSON the way the stores do; invalid UTF-8 in strings is replaced rather than failing.
std::string encodeJSON(const json& value, int indent);

// Encodes a store's value for its file `path` (indented by `indent` blanks, compact when negative). Text
// that is not valid UTF-8 (from a simulation or an older file) is written with replacement characters, so
// that the store can still be saved; that is logged once per file.
std::string encodeForFile(const json& value, int indent, const std::string& path);
std::string encodeForFile(const nlohmann::ordered_json& value, int indent, const std::string& path);

// The member of object `j` named `name` without regard to ASCII letter case (an exact match first, then
// the first whose name folds to it); null when `j` is not an object or has none. For records from outside
// services and hand-written files, whose members' case varies.
const json* memberFold(const json& j, std::string_view name);

// Lenient member reading for `fromJSON`: sets `out` from `j[key]` only when present and of a fitting type.
void jget(const json& j, const char* key, std::string& out);
void jget(const json& j, const char* key, bool& out);
void jget(const json& j, const char* key, int& out);
void jget(const json& j, const char* key, long long& out);
void jget(const json& j, const char* key, double& out);

}  // namespace vt

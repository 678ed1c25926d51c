#include "core/jsonio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace vt {

namespace fs = std::filesystem;

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

std::optional<json> readJSON(const std::string& path) {
  auto data = readFile(path);
  if (!data) return std::nullopt;
  json j = json::parse(*data, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::string encodeJSON(const json& value, int indent) {
  return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

namespace {

std::string makeDirs(const fs::path& dir, unsigned mode) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  // Create each missing folder with the requested rights.
  fs::path cur;
  for (auto& part : dir) {
    cur /= part;
    if (fs::is_directory(cur, ec)) continue;
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return std::strerror(errno);
  }
  return {};
}

}  // namespace

std::string writeFileAtomic(const std::string& path, std::string_view data, unsigned fileMode, unsigned dirMode) {
  std::string err = makeDirs(fs::path(path).parent_path(), dirMode);
  if (!err.empty()) return err;
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, fileMode);
  if (fd < 0) return std::strerror(errno);
  ::fchmod(fd, fileMode);
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = std::strerror(errno);
      ::close(fd);
      return err;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    err = std::strerror(errno);
    ::close(fd);
    return err;
  }
  if (::close(fd) != 0) return std::strerror(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return std::strerror(errno);
  return {};
}

bool writeJSONFile(const std::string& path, const json& value) {
  std::string data;
  try {
    data = value.dump(1, ' ', false, json::error_handler_t::strict);
  } catch (const std::exception&) {
    return false;  // encoding failed: the stored file stays as it was
  }
  return writeFileAtomic(path, data).empty();
}

std::string saveJSON(const std::string& path, const json& value, int indent, unsigned fileMode, unsigned dirMode) {
  std::string data;
  try {
    data = value.dump(indent, ' ', false, json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return e.what();
  }
  return writeFileAtomic(path, data, fileMode, dirMode);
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

#pragma once
// The web application's built files, compiled into the executable.
#include <cstddef>
#include <string_view>

namespace vt {

struct EmbeddedFile {
  const char* path;  // relative to web/dist, forward slashes; nullptr ends the table
  const char* data;
  std::size_t size;
};

// The table of embedded files, ended by an entry whose path is nullptr.
const EmbeddedFile* embeddedFiles();

// The file at `path` (relative, no leading slash), or nullptr.
const EmbeddedFile* findEmbedded(std::string_view path);

}  // namespace vt

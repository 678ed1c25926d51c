#pragma once
// Valve's text key-value format, as Steam writes it (libraryfolders.vdf, appmanifest_*.acf): quoted or
// bare keys, each followed by a quoted or bare value or by a braced block of further keys; "//" starts a
// comment. Portable code with no system calls, shared by every system's form of the Steam lookups.
#include <string>
#include <string_view>
#include <vector>

namespace vt::platform {

// One key of the text: a value, or (for a braced block) the keys inside it in the order written.
struct vdfNode {
  std::string key;
  std::string value;
  std::vector<vdfNode> children;
  // The first child of that key (letter case ignored, as Steam writes "LibraryFolders" and
  // "libraryfolders" alike), or null.
  const vdfNode* find(std::string_view key) const;
};

// The keys of `text` as the children of an unnamed root. Broken text gives what could be read up to the
// fault; nesting is followed no deeper than 32 levels.
vdfNode parseVdf(std::string_view text);

}  // namespace vt::platform

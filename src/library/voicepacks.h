#pragma once
// Voice packs: folders of recorded radio clips in "voicepacks" of the active profile's folder, uploaded
// as a zip archive or as loose files, listed and served to the page (which plays them).
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vt {

class Router;

struct voicePack {
  std::string name;
  std::map<std::string, std::vector<std::string>> files;  // clip key → clip paths ("/"-separated, sorted)
};

// ".m4a", ".mp3", ".ogg" or ".wav" in any letter case.
bool isAudio(std::string_view name);
// The clip key of a clip path ("fuel/2.mp3" → "fuel", "Fuel Low.wav" → "fuel_low"); "" when none.
std::string clipKey(std::string_view path);
// Letters, digits, blanks, "_", "." and "-", 1 to 40 of them, no "..", and not starting with "." (so
// that "." never names the packs folder itself).
bool validPackName(std::string_view name);

// The packs folder of the active profile.
std::string packsDir();
std::vector<voicePack> listPacks();

// Installs a zip archive as pack `name`. The archive is unpacked into a staging folder first and put in
// place of the old pack in one step only when it holds clips, so a refused upload leaves the installed
// packs as they were. Sizes are counted as really read, not as the archive declares them. Returns an
// error text, empty on success.
std::string installPack(const std::string& name, std::string_view zip);

// The file of a clip of a pack, or false: the last two parts of the path are kept, and refused when a
// part is empty, "." or "..", holds ":", the name is no audio file or gives no clip key.
std::pair<std::string, bool> packClipPath(const std::string& pack, std::string_view path);

// One part of a multipart form.
struct formPart {
  std::string name;      // the field name
  std::string fileName;  // for files
  bool isFile = false;
  std::string_view data;  // into the request body
};
// Reads a multipart form of the given Content-Type; false when it cannot be read.
bool parseMultipart(std::string_view contentType, std::string_view body, std::vector<formPart>& out);

// /api/voicepacks and /api/voicepack/.
void registerVoicePackRoutes(Router& r);

}  // namespace vt

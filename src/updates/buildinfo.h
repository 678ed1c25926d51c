#pragma once
// What the build sets for the updater: the version and build identifier, the key that releases (the
// version file and the archive) are signed with, and the build's own download area. Release builds set them through CMake (see the README).
namespace vt {

// The program's version as the updater compares it ("0.7.2"); the program's own unless the build sets
// another.
const char* buildVersion();
// The source revision this program was built from, or "dev" for development builds (which never update).
const char* buildID();
// The Ed25519 public key that releases (version file and archive) are signed with, as Base64 of its 32 bytes; "" when the
// build has none (it then never applies an update).
const char* updateKey();
// The download area ("…/dl/") the build checks when the settings name none; "" when the build has none.
const char* buildDownloads();

}  // namespace vt

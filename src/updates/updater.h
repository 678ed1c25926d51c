#pragma once
// The self-updater: a small version file in the download area tells whether a new build is out. It is
// signed (a detached Ed25519 signature beside it) and names the release archive's SHA-256, so that a
// download area can neither announce a build it has no signed release of nor hand out an older
// release's archive. Applying a release newer than the running program downloads the archive and its
// own signature, checks both against the key built into the program before anything is touched, writes
// every file of the archive beside the program, then replaces the files one by one (the replaced ones
// kept as ".old" until the next start), putting every one of them back when a later one cannot be
// replaced, and restarts the new program. A program installed by the system's package manager never
// replaces its own files: it only tells that a new version is out and how to get it.
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/router.h"

namespace vt {

struct updateInfo {
  std::string Version;
  std::string Build;
  std::string Date;
  std::string Min;
  std::string Sha256;  // the archive's SHA-256, 64 hexadecimal digits
};

void to_json(nlohmann::json& j, const updateInfo& u);

// Limits: the version file, the archive (and each file in it), the signature file.
inline constexpr size_t kMaxVersionFile = 16 * 1024;
inline constexpr size_t kMaxArchive = 200u << 20;
inline constexpr size_t kMaxSignature = 4096;

// The release archive of this platform and its signature file (the archive's name and ".sig"); the
// version file and its signature file.
const char* archiveName();
inline constexpr const char* kVersionFile = "version.json";

// How this copy of the program was installed: unpacked from a release archive (it updates itself) or
// by the system's package manager (it never replaces its own files).
enum class installKind { archive, package };
struct installation {
  installKind kind = installKind::archive;
  std::string command;  // for a package: the command that updates it
};
// The package marker: a file in the installed module folder whose first line is the command that
// updates the package.
inline constexpr const char* kPackageMarker = "packaged";
// The installation of the program at `exe`: a package when it lies in a "bin" folder with its modules in
// the installed module folder (/usr/bin with /usr/lib/vantor), or when the package marker is there.
installation installationOf(const std::string& exe);
// The installation of the running program.
installation ownInstallation();

// The download area in use: the setting, else the build's own; "" when neither names one.
std::string downloadArea();

// a is an older version than b.
bool versionLess(std::string_view a, std::string_view b);

// Fetches the version file; an error text, empty on success.
std::string checkUpdate();

// {version, build, available, required, busy, error, supported, install, command?, latest?, checked?}.
// `available` only for a build other than this one whose version is newer than this one's.
nlohmann::json updateStatus();

// The task started at start-up: removes the ".old" files, then checks twice a day. Never returns.
void updateWatcher();
// One round of the watcher: checks, and announces a build not announced before (`announced` remembers
// it). True when it announced.
bool watchOnce(std::string& announced);
// Who shows the announcement (title, body); without one it is only logged.
void setUpdateAnnouncer(std::function<void(const std::string&, const std::string&)> fn);

// Deletes every "*.old" file (and every unfinished "*.update" file) in the program's folder.
void cleanOldFiles();
void cleanOldFilesIn(const std::string& folder);

// The whole update: checks, downloads, verifies, installs and schedules the restart. Error text or "".
std::string applyUpdate();

// Whether `signature` (64 raw bytes or their Base64) is a valid Ed25519 signature of `data` under the
// public key `keyB64` (Base64 of 32 bytes).
bool verifySignature(std::string_view data, std::string_view signature, std::string_view keyB64);
// The SHA-256 of `data` as 64 lowercase hexadecimal digits.
std::string sha256Hex(std::string_view data);

// Installs the files of a zip archive into `folder` for the running program `running`: every file is
// first written beside its destination, then the destinations are replaced one by one (an existing file
// becomes "<name>.old"); when one cannot be replaced every replaced file is put back. `newProgram` gets
// the path of the program to restart. Error text or "".
std::string installArchive(std::string_view archive, const std::string& folder, const std::string& running,
                           std::string& newProgram);

// Whether `name` is one of the program's file names (without regard to case).
bool isProgramName(std::string_view name);

// Starts `path` with this process's arguments, environment plus VANTOR_UPDATED=1 and working folder,
// then ends this process; keeps running when the start fails.
void restartInto(const std::string& path);

// /api/update.
void registerUpdateRoutes(Router& r);

}  // namespace vt

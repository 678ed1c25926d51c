#pragma once
// The programs of this PC, for the companion-app launcher: the desktop menu's program entries, the games
// of the Steam libraries, the Wine prefixes that hold Windows programs, and starting and stopping
// programs (never through a shell).
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vt::platform {

// ---- the desktop menu ----

// One program entry of the desktop's menu (a desktop entry here; a Start-menu shortcut on Windows).
struct programLink {
  std::string name;  // the entry's display name
  std::string path;  // the entry's file
};

// The entries of the "applications" folders of the XDG data folders ($XDG_DATA_HOME first, as the
// desktop gives the user's own entries precedence, then each of $XDG_DATA_DIRS; Wine and Steam write
// theirs there too), each folder walked in name order, folders more than three levels deep skipped.
// Entries that are hidden, not applications, nameless or unreadable are left out.
std::vector<programLink> programLinks();

// The fields of a desktop entry's [Desktop Entry] group that the launcher uses.
struct desktopEntry {
  std::string name;  // Name (the untranslated one)
  std::string exec;  // Exec
  std::string path;  // Path: the working folder
  std::string type;  // Type
  bool hidden = false;  // Hidden or NoDisplay
};
desktopEntry parseDesktopEntry(std::string_view text);

// Splits an Exec value into the program and its arguments by the desktop-entry quoting rules and
// expands its field codes: file and address codes are dropped, %c becomes `name`, %k `file`, %% a "%".
std::vector<std::string> splitExec(std::string_view exec, const std::string& name, const std::string& file);

// The words of the program a command line really starts, for telling whether it runs: through `env`'s
// options and variable assignments, and through a shell's "-c" command (its first simple command that
// is no shell built-in, past variable assignments, "exec" and "command"), as deep as they nest. A shell
// without "-c" runs its script (the first word then). Empty when the line starts no program of its own
// (`env` alone, a shell reading its standard input, an empty command).
std::vector<std::string> startedProgram(std::vector<std::string> argv);

// ---- Steam ----

// The Steam folders of this user (its own folder and every library folder), each once.
std::vector<std::string> steamLibraries();

// A game of a Steam library.
struct steamGame {
  std::string appId;
  std::string name;
  std::string library;     // the library folder
  std::string installDir;  // steamapps/common/<installdir>
};
std::vector<steamGame> steamGames();

// ---- installed programs and Wine ----

// One program of the installed-program list (the Steam libraries' games here, each started through
// Steam with a "steam://rungameid/<id>" address).
struct installedProgram {
  std::string name;
  std::string path;
};
std::vector<installedProgram> installedPrograms();

// A Wine prefix: a folder with a "drive_c" in which Windows programs are installed.
struct winePrefix {
  std::string path;   // the prefix folder
  std::string user;   // the Windows user's folder name inside drive_c/users
  std::string label;  // "Wine", or the Steam game whose Proton prefix it is
  std::string appId;  // that game's Steam app id
};
// $WINEPREFIX, ~/.wine and every Proton prefix (steamapps/compatdata/<id>/pfx) of the Steam libraries.
std::vector<winePrefix> winePrefixes();

// The file a Windows path names inside a prefix: the folder placeholders (%ProgramFiles%,
// %ProgramFiles(x86)%, %LOCALAPPDATA%, %APPDATA%, %USERPROFILE%, %ProgramData%) and "C:\" are mapped
// into drive_c, and each part is matched without regard to letter case as Windows does. Empty when the
// path has a placeholder of another kind or another drive.
std::string inPrefix(const winePrefix& p, std::string_view windowsPath);

// The prefix a file lies in (the folder that holds the "drive_c" above it); empty when none.
std::string prefixOf(const std::string& path);

// ---- starting programs ----

// What to start: a program or script, a desktop entry, a Windows program (.exe, .lnk, .bat, .cmd run
// through Wine in `prefix`), a Windows internet shortcut (.url) or a "steam://" address.
struct launchRequest {
  std::string path;
  std::string args;  // the argument text, split at blanks outside double quotes
  bool minimised = false;
  std::string prefix;  // Wine prefix for Windows programs; empty: Wine's default one
};

// The command a request becomes.
struct launchCommand {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env;  // "NAME=value" added to the environment
  std::string dir;               // working folder; empty: ours
};
// False with `err` set when the request cannot be started ("file not found", ...).
bool commandFor(const launchRequest& r, launchCommand& out, std::string& err);

// A started program; `ended` turns true once it has ended (it is reaped then, so its id stays ours).
struct childProcess {
  long pid = -1;
  std::atomic<bool> ended{false};
  std::mutex mu;  // held while the program is reaped and while it is signalled
};
// Starts the command in a session of its own, detached from our standard streams; null with `err` set
// when it could not be started.
std::shared_ptr<childProcess> startCommand(const launchCommand& c, std::string& err);
// Asks a started program and everything it started in its session to end (a termination signal).
void stopChild(const std::shared_ptr<childProcess>& c);

// The argument text split at blanks outside double quotes (the quotes are removed).
std::vector<std::string> splitArgs(std::string_view text);

// The first 6 bytes of the SHA-1 of the lower-cased `path`, as 12 lower-case hexadecimal characters.
std::string shortcutKey(std::string_view path);

// The user's home folder; empty when unknown.
std::string homeFolder();

// The full path of a program found on PATH; empty when none.
std::string findOnPath(const std::string& name);

// Whether this user may run the file `path` as a program (here: its execute permission for this user).
bool mayRun(const std::string& path);

}  // namespace vt::platform

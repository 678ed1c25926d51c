#pragma once
// File-system operations beyond what the standard library offers, and the one way this program writes
// files.
//
// Two kinds of writing, each with its own promise:
//
//  * Replacing a file (replaceFile, fileWriter): for every file that holds something the user would
//    lose, for example settings, stores, a downloaded program. The new content is written to the
//    temporary file "<path>.tmp" in the same folder, flushed and synced to the disk, and only then
//    renamed over `path` (an atomic replace: a reader sees the whole old file or the whole new one, never
//    a mix), after which the folder is synced so that the rename itself survives a power cut. On any
//    failure before the rename, `path` is left exactly as it was (or absent, when it did not exist) and
//    the temporary file is removed. Only a failure of the very last step, syncing the folder, is reported
//    after the new content has already taken the old one's place.
//    Writers of the same `path` share its temporary file, so callers that may write one path from two
//    threads at once keep them apart themselves.
//
//  * Appending (appendFile): for the log, where each call adds its bytes at the end of what is there and
//    nothing earlier is ever rewritten. An append that fails may have added part of its bytes (a full
//    disk); what was there before it stays.
//
// Modes are permission bits where the system has them (ignored elsewhere). Errors are returned as text,
// empty on success.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vt::platform {

// Puts the folder `from` in the place of `to` in one step: when `to` exists the two are exchanged
// atomically (so `from` then holds the old folder, for the caller to remove); otherwise `from` is
// renamed to `to`. Both must be on the same file system. Returns an error text, empty on success.
std::string swapFolderIn(const std::string& from, const std::string& to);

// Creates each missing folder of `dir` with `mode` (folders already there keep theirs). Error text or "".
std::string makeFolders(const std::string& dir, unsigned mode = 0700);

// Makes the file or folder `path` (already there) private to the user running the program: the user may
// read and change it (and list and enter it, for a folder), nobody else may do anything with it (here:
// mode 0700 for a folder, 0600 for a file). Error text or "".
std::string makePrivate(const std::string& path);

// Whether only the user running the program (and the system's administrators) may reach `path`, as
// makePrivate leaves it. False when it cannot be read.
bool isPrivate(const std::string& path);

// Gives the file or folder `path` (already there) the permission bits `mode`, whatever the mask the
// process creates files with (ignored where the system has no such bits). Error text or "".
std::string setMode(const std::string& path, unsigned mode);

// Replaces `path` with `data` as described above. Missing folders on the way are created with `dirMode`;
// the file gets `fileMode`.
std::string replaceFile(const std::string& path, std::string_view data, unsigned fileMode = 0600,
                        unsigned dirMode = 0700);

// replaceFile for content that arrives in pieces (a download, an archive entry) or that must be checked
// before it may take the old file's place. `open` starts the temporary file, readable only by its owner
// until `commit` gives it `fileMode` and renames it over the target. Until then the target is untouched;
// destroying the writer (or `discard`) without a commit removes the temporary file. After a failed
// `write` the writer only accepts `discard`: `commit` returns the first error again.
class fileWriter {
 public:
  fileWriter();
  ~fileWriter();
  fileWriter(const fileWriter&) = delete;
  fileWriter& operator=(const fileWriter&) = delete;

  std::string open(const std::string& path, unsigned fileMode = 0600, unsigned dirMode = 0700);
  std::string write(std::string_view data);
  // Flushes and syncs the temporary file, sets its mode, renames it over the target and syncs the folder.
  std::string commit();
  void discard();

 private:
  struct state;
  std::unique_ptr<state> s_;
};

// A file open for appending. `open` creates it with `fileMode` when missing; each `append` adds its bytes
// in one write at the end of the file (so lines of several processes do not interleave within a call).
// Nothing is synced: an append is on its way to the disk, not on it.
class appendFile {
 public:
  appendFile();
  ~appendFile();
  appendFile(const appendFile&) = delete;
  appendFile& operator=(const appendFile&) = delete;

  std::string open(const std::string& path, unsigned fileMode = 0600);
  std::string append(std::string_view data);
  bool isOpen() const;
  void close();

 private:
  struct state;
  std::unique_ptr<state> s_;
};

// The steps of a write, in order, as the fault hook sees them. An append goes through `open` and `write`.
enum class writeStep { open, write, sync, rename, syncFolder };

// For tests: a hook asked before each step of every write, with the file's target path (not the
// temporary's). When it returns true the step fails as the disk would fail it (an input/output error),
// after which the writer behaves as on a real failure. Pass nullptr to end it. Safe to set while other
// threads write.
using writeFault = std::function<bool(std::string_view path, writeStep step)>;
void setWriteFault(writeFault hook);
// Whether the hook set now wants `step` of writing `path` to fail (each system's writer asks it, then
// fails the step with its own input/output error).
bool writeFaultWanted(const std::string& path, writeStep step);

// Sets a fault hook for the life of the object.
struct scopedWriteFault {
  explicit scopedWriteFault(writeFault hook) { setWriteFault(std::move(hook)); }
  ~scopedWriteFault() { setWriteFault(nullptr); }
  scopedWriteFault(const scopedWriteFault&) = delete;
  scopedWriteFault& operator=(const scopedWriteFault&) = delete;
};

// A hook that fails `step` for every target path ending in `suffix`.
inline writeFault failStepFor(writeStep step, std::string suffix) {
  return [step, suffix = std::move(suffix)](std::string_view path, writeStep at) {
    return at == step && path.size() >= suffix.size() && path.substr(path.size() - suffix.size()) == suffix;
  };
}

}  // namespace vt::platform

/*
 * Replaces files as a whole, appends to them, and creates, swaps and restricts folders through
 * Linux calls. A replacement goes through fileWriter: open creates a temporary beside the target,
 * write fills it, and commit flushes it and renames it over the target; replaceFile runs the three
 * in a row. Both classes keep their descriptor behind s_, and a null s_ means not open. Functions
 * returning a string report success as an empty one.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace vt::platform {

namespace fs = std::filesystem;

// RENAME_EXCHANGE trades the two names in one step, so `to` is never missing in between and the
// old folder ends up under `from`. If it is `from` that does not exist, the second rename fails
// with ENOENT too.
std::string swapFolderIn(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) return {};
  if (errno != ENOENT) return std::strerror(errno);
  // Nothing there yet: a plain rename, which fails rather than replace anything that appeared meanwhile.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  return std::strerror(errno);
}

namespace {

// True when the test hook wants `step` of writing `path` to fail; errno is then set as a failing disk sets it.
bool injected(const std::string& path, writeStep step) {
  if (!writeFaultWanted(path, step)) return false;
  errno = EIO;
  return true;
}

// Reads errno, so it has to run before any cleanup call that could change it.
std::string errnoText() { return std::strerror(errno); }

// Writes all of `data` to `fd`; false with errno set on failure.
bool writeAll(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    // A write may take fewer bytes than asked: of 10 bytes with 4 taken, p moves on by 4 and left
    // becomes 6.
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Zero is no error to the system and could repeat forever, so it is reported as a full disk.
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

std::string folderOf(const std::string& path) {
  std::string dir = fs::path(path).parent_path().string();
  // A bare name such as settings.json has no parent part, yet commit needs a folder to open.
  return dir.empty() ? std::string(".") : dir;
}

}  // namespace

std::string makeFolders(const std::string& dir, unsigned mode) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  fs::path cur;
  for (auto& part : fs::path(dir)) {
    // For a/b/c this tries a, a/b and a/b/c in turn; folders already there keep their mode.
    cur /= part;
    if (fs::is_directory(cur, ec)) continue;
    if (::mkdir(cur.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return errnoText();
  }
  return {};
}

std::string makePrivate(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errnoText();
  if (::chmod(path.c_str(), S_ISDIR(st.st_mode) ? 0700 : 0600) != 0) return errnoText();
  return {};
}

bool isPrivate(const std::string& path) {
  struct stat st {};
  // With mode 0640 the mask leaves 040, so group read alone gives false, as does a path that stat
  // cannot reach.
  return ::stat(path.c_str(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

std::string setMode(const std::string& path, unsigned mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return errnoText();
  return {};
}

// ---- replacing ----

struct fileWriter::state {
  std::string path;
  std::string tmp;
  unsigned fileMode = 0600;
  int fd = -1;
  std::string error;  // the first failure; the writer then only discards
};

fileWriter::fileWriter() = default;
fileWriter::~fileWriter() { discard(); }

void fileWriter::discard() {
  if (!s_) return;
  if (s_->fd >= 0) ::close(s_->fd);
  if (!s_->tmp.empty()) ::unlink(s_->tmp.c_str());
  s_.reset();
}

std::string fileWriter::open(const std::string& path, unsigned fileMode, unsigned dirMode) {
  discard();
  if (std::string err = makeFolders(fs::path(path).parent_path().string(), dirMode); !err.empty()) return err;
  auto s = std::make_unique<state>();
  s->path = path;
  s->tmp = path + ".tmp";
  s->fileMode = fileMode;
  if (injected(path, writeStep::open)) return errnoText();
  // O_TRUNC: a temporary left by a crash is started over. Only the owner's until commit.
  s->fd = ::open(s->tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (s->fd < 0) return errnoText();
  s_ = std::move(s);
  // The mode passed to open counts only when it creates the file; a leftover temporary keeps its
  // old bits until here.
  if (::fchmod(s_->fd, 0600) != 0) {
    std::string err = errnoText();
    discard();
    return err;
  }
  return {};
}

std::string fileWriter::write(std::string_view data) {
  if (!s_) return "the file is not open";
  if (!s_->error.empty()) return s_->error;
  if (injected(s_->path, writeStep::write) || !writeAll(s_->fd, data)) s_->error = errnoText();
  return s_->error;
}

std::string fileWriter::commit() {
  if (!s_) return "the file is not open";
  if (!s_->error.empty()) {
    std::string err = s_->error;
    discard();
    return err;
  }
  auto fail = [&] {
    std::string err = errnoText();
    discard();
    return err;
  };
  // The content must be on the disk before the rename, or a crash could leave the target's name on
  // incomplete data.
  if (injected(s_->path, writeStep::sync) || ::fsync(s_->fd) != 0) return fail();
  // Set before the rename, so the target never shows up with the temporary's 0600; unlike a
  // creation mode, it is not cut by the umask.
  if (::fchmod(s_->fd, static_cast<mode_t>(s_->fileMode)) != 0) return fail();
  int fd = s_->fd;
  // Cleared first, so that discard in fail() does not close the same descriptor again.
  s_->fd = -1;
  if (::close(fd) != 0) return fail();
  if (injected(s_->path, writeStep::rename) || ::rename(s_->tmp.c_str(), s_->path.c_str()) != 0) return fail();
  // The temporary is the target now: nothing is left to remove.
  std::string path = std::move(s_->path);
  s_.reset();
  // From here on an error no longer means the old file is still there: the new content is in
  // place, and only its folder entry may not have reached the disk.
  if (injected(path, writeStep::syncFolder)) return errnoText();
  int dir = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return errnoText();
  std::string err;
  if (::fsync(dir) != 0) err = errnoText();
  ::close(dir);
  return err;
}

std::string replaceFile(const std::string& path, std::string_view data, unsigned fileMode, unsigned dirMode) {
  fileWriter w;
  if (std::string err = w.open(path, fileMode, dirMode); !err.empty()) return err;
  if (std::string err = w.write(data); !err.empty()) return err;
  return w.commit();
}

// ---- appending ----

struct appendFile::state {
  std::string path;
  int fd = -1;
};

appendFile::appendFile() = default;
appendFile::~appendFile() { close(); }

std::string appendFile::open(const std::string& path, unsigned fileMode) {
  close();
  if (injected(path, writeStep::open)) return errnoText();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, static_cast<mode_t>(fileMode));
  if (fd < 0) return errnoText();
  s_ = std::make_unique<state>();
  s_->path = path;
  s_->fd = fd;
  return {};
}

std::string appendFile::append(std::string_view data) {
  if (!s_) return "the file is not open";
  // Unlike fileWriter, a failure is not remembered: the file stays open and the next append tries
  // again.
  if (injected(s_->path, writeStep::write) || !writeAll(s_->fd, data)) return errnoText();
  return {};
}

bool appendFile::isOpen() const { return s_ != nullptr; }

void appendFile::close() {
  if (!s_) return;
  ::close(s_->fd);
  s_.reset();
}

}  // namespace vt::platform

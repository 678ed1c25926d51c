// Files on Windows. Paths are UTF-8 and reach the system as UTF-16 (wide calls only). Replacing a file
// writes "<path>.tmp", flushes it to the disk and moves it over the target with
// MoveFileExW(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH): the move replaces the old file in one
// step on NTFS and returns only once it is on the disk, which also stands for syncing the folder (Windows
// cannot flush a folder). Permission bits do not exist here: a private file or folder is one whose access
// list names only this user, the system and the administrators.
#include "platform/files.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <vector>

#include "platform/text_windows.h"

namespace vt::platform {

namespace fs = std::filesystem;
using win::wide;

namespace {

// True when the test hook wants `step` of writing `path` to fail, as a failing disk would fail it.
bool injected(const std::string& path, writeStep step) {
  if (!writeFaultWanted(path, step)) return false;
  SetLastError(ERROR_IO_DEVICE);
  return true;
}

std::string lastError() { return win::lastErrorText(); }

bool writeAll(HANDLE h, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    const DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD n = 0;
    if (!WriteFile(h, p, chunk, &n, nullptr)) return false;
    if (n == 0) {
      SetLastError(ERROR_DISK_FULL);
      return false;
    }
    p += n;
    left -= n;
  }
  return true;
}

// The string form of this user's security identifier; empty when it cannot be read.
std::wstring userSid() {
  static const std::wstring sid = [] {
    std::wstring out;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return out;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buf(size);
    if (size && GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
      LPWSTR text = nullptr;
      if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
        out = text;
        LocalFree(text);
      }
    }
    CloseHandle(token);
    return out;
  }();
  return sid;
}

}  // namespace

std::string swapFolderIn(const std::string& from, const std::string& to) {
  const std::wstring f = wide(from), t = wide(to);
  if (MoveFileExW(f.c_str(), t.c_str(), 0)) return {};
  if (GetLastError() != ERROR_ALREADY_EXISTS && GetLastError() != ERROR_ACCESS_DENIED) return lastError();
  // Windows cannot exchange two folders in one step: the old one steps aside, the new one takes its
  // place, and the old one takes the new one's former name. Should the second move fail, the old folder
  // goes back.
  const std::wstring aside = t + L".swap";
  if (!MoveFileExW(t.c_str(), aside.c_str(), 0)) return lastError();
  if (!MoveFileExW(f.c_str(), t.c_str(), 0)) {
    std::string err = lastError();
    MoveFileExW(aside.c_str(), t.c_str(), 0);
    return err;
  }
  if (!MoveFileExW(aside.c_str(), f.c_str(), 0)) return lastError();
  return {};
}

std::string makeFolders(const std::string& dir, unsigned) {
  if (dir.empty()) return {};
  std::error_code ec;
  fs::create_directories(fs::path(wide(dir)), ec);
  if (ec && !fs::is_directory(fs::path(wide(dir)))) return ec.message();
  return {};
}

std::string makePrivate(const std::string& path) {
  const std::wstring sid = userSid();
  if (sid.empty()) return "the user's identity cannot be read";
  // A protected access list (nothing inherited from the folders above): full control for this user, the
  // system and the administrators, passed on to whatever a folder will hold.
  const std::wstring sddl = L"D:P(A;OICI;FA;;;" + sid + L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
    return lastError();
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  std::wstring w = wide(path);
  DWORD rc = SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                   dacl, nullptr);
  LocalFree(sd);
  return rc == ERROR_SUCCESS ? std::string() : win::errorText(rc);
}

bool isPrivate(const std::string& path) {
  const std::wstring sid = userSid();
  if (sid.empty()) return false;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring w = wide(path);
  if (GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &sd) != ERROR_SUCCESS)
    return false;
  bool ok = dacl != nullptr;  // no access list at all lets everyone in
  for (DWORD i = 0; ok && i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) {
      ok = false;
      break;
    }
    if (ace->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID who = &reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(who, &text)) {
      ok = false;
      break;
    }
    std::wstring s = text;
    LocalFree(text);
    ok = s == sid || s == L"S-1-5-18" /* the system */ || s == L"S-1-5-32-544" /* administrators */ ||
         s == L"S-1-3-0" /* the creator owner: the user */;
  }
  LocalFree(sd);
  return ok;
}

std::string setMode(const std::string& path, unsigned) {
  // No permission bits on Windows; the file must be there all the same.
  std::wstring w = wide(path);
  if (GetFileAttributesW(w.c_str()) == INVALID_FILE_ATTRIBUTES) return lastError();
  return {};
}

// ---- replacing ----

struct fileWriter::state {
  std::string path;
  std::wstring target;
  std::wstring tmp;
  HANDLE h = INVALID_HANDLE_VALUE;
  std::string error;  // the first failure; the writer then only discards
};

fileWriter::fileWriter() = default;
fileWriter::~fileWriter() { discard(); }

void fileWriter::discard() {
  if (!s_) return;
  if (s_->h != INVALID_HANDLE_VALUE) CloseHandle(s_->h);
  if (!s_->tmp.empty()) DeleteFileW(s_->tmp.c_str());
  s_.reset();
}

std::string fileWriter::open(const std::string& path, unsigned, unsigned dirMode) {
  discard();
  const std::string folder = win::utf8(fs::path(wide(path)).parent_path().wstring());
  if (std::string err = makeFolders(folder, dirMode); !err.empty()) return err;
  auto s = std::make_unique<state>();
  s->path = path;
  s->target = wide(path);
  s->tmp = s->target + L".tmp";
  if (injected(path, writeStep::open)) return lastError();
  // CREATE_ALWAYS: a temporary left by a crash is started over. Not passed to child processes.
  s->h = CreateFileW(s->tmp.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
  if (s->h == INVALID_HANDLE_VALUE) return lastError();
  s_ = std::move(s);
  return {};
}

std::string fileWriter::write(std::string_view data) {
  if (!s_) return "the file is not open";
  if (!s_->error.empty()) return s_->error;
  if (injected(s_->path, writeStep::write) || !writeAll(s_->h, data)) s_->error = lastError();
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
    std::string err = lastError();
    discard();
    return err;
  };
  if (injected(s_->path, writeStep::sync) || !FlushFileBuffers(s_->h)) return fail();
  HANDLE h = s_->h;
  s_->h = INVALID_HANDLE_VALUE;
  if (!CloseHandle(h)) return fail();
  if (injected(s_->path, writeStep::rename) ||
      !MoveFileExW(s_->tmp.c_str(), s_->target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return fail();
  std::string path = std::move(s_->path);
  s_.reset();
  // MOVEFILE_WRITE_THROUGH returned only once the move was on the disk.
  if (injected(path, writeStep::syncFolder)) return lastError();
  return {};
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
  HANDLE h = INVALID_HANDLE_VALUE;
};

appendFile::appendFile() = default;
appendFile::~appendFile() { close(); }

std::string appendFile::open(const std::string& path, unsigned) {
  close();
  if (injected(path, writeStep::open)) return lastError();
  // Append access only: every write goes to the end of the file in one piece, whoever else appends.
  std::wstring w = wide(path);
  HANDLE h = CreateFileW(w.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError();
  s_ = std::make_unique<state>();
  s_->path = path;
  s_->h = h;
  return {};
}

std::string appendFile::append(std::string_view data) {
  if (!s_) return "the file is not open";
  if (injected(s_->path, writeStep::write) || !writeAll(s_->h, data)) return lastError();
  return {};
}

bool appendFile::isOpen() const { return s_ != nullptr; }

void appendFile::close() {
  if (!s_) return;
  CloseHandle(s_->h);
  s_.reset();
}

}  // namespace vt::platform

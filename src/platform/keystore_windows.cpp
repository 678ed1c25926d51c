// Data protection on Windows: DPAPI (CryptProtectData) under the current user's logon credentials. The
// label is passed as DPAPI's additional entropy, so a blob opens only with the label it was made with.
// There is no keyring to wait for and no key file: the system holds the keys.
#include "platform/keystore.h"

#include <windows.h>
#include <dpapi.h>

#include "platform/text_windows.h"

namespace vt::platform {

namespace {

DATA_BLOB blobOf(std::string_view s) {
  DATA_BLOB b;
  b.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(s.data()));
  b.cbData = static_cast<DWORD>(s.size());
  return b;
}

std::string taken(DATA_BLOB& out) {
  std::string s(reinterpret_cast<const char*>(out.pbData), out.cbData);
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return s;
}

}  // namespace

std::optional<std::string> protectData(std::string_view data, std::string_view label, std::string* err, bool* waiting) {
  if (waiting) *waiting = false;
  DATA_BLOB in = blobOf(data), entropy = blobOf(label), out{};
  if (!CryptProtectData(&in, L"Vantor", &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    if (err) *err = "the data could not be protected: " + win::lastErrorText();
    return std::nullopt;
  }
  return taken(out);
}

std::optional<std::string> unprotectData(std::string_view blob, std::string_view label, std::string* err,
                                         bool* waiting) {
  if (waiting) *waiting = false;
  DATA_BLOB in = blobOf(blob), entropy = blobOf(label), out{};
  if (!CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    if (err) *err = "the protected data cannot be opened: " + win::lastErrorText();
    return std::nullopt;
  }
  return taken(out);
}

KeyWait protectionKeyWait() { return KeyWait::none; }

// DPAPI never waits for a keyring, so there are never keys found later.
void onProtectionKeysFound(std::function<void()>) {}

std::string protectionKeyFile() { return {}; }

void forgetProtectionKeys() {}

}  // namespace vt::platform

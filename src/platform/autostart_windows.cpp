// Starting at sign-in on Windows: a value of the user's Run key, which the shell reads when the user
// signs in and whose text it starts as a command line.
#include "platform/autostart.h"

#include <windows.h>

#include "platform/text_windows.h"

namespace vt::platform {

namespace {
const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
}

std::optional<std::string> setSignInStart(const std::string& name, bool on, const std::string& exe,
                                          const std::vector<std::string>& args) {
  const std::wstring value = win::wide(name);
  if (!on) {
    LSTATUS rc = RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, value.c_str());
    return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND ? std::string() : win::errorText(static_cast<DWORD>(rc));
  }
  HKEY key = nullptr;
  LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                               nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return win::errorText(static_cast<DWORD>(rc));
  const std::wstring line = win::commandLine(exe, args);
  rc = RegSetValueExW(key, value.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(line.c_str()),
                      static_cast<DWORD>((line.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  return rc == ERROR_SUCCESS ? std::string() : win::errorText(static_cast<DWORD>(rc));
}

}  // namespace vt::platform

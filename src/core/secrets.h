#pragma once
// Protected files: every store that holds a credential keeps its file encrypted for the current user.
// A protected file is the line "GNSEC1" and a line feed followed by the blob of the operating system's
// data protection. A file without that line is a plain file from before protection; it is read as it is
// and protected from then on.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vt {

// Protects `data` and writes it to `path` (folder 0700, file 0600, replacing the old file only once the
// new one is complete). Returns an error text, empty on success; on failure the old file stays.
std::string writeSecret(const std::string& path, std::string_view data);

// Reads a protected (or old plain) file. nullopt with `err` set when the file is missing or cannot be
// opened. A file that exists but cannot be opened (another user's, a damaged blob) is logged and set
// aside as "<path>.unreadable" before the next writeSecret replaces it.
//
// While the protection key waits for the desktop keyring (locked, or its Secret Service not answering)
// a protected file is left exactly as it is: it reads as missing, and writeSecret refuses to write it
// until a readSecret of it has succeeded again, so that a store that started from its defaults meanwhile
// never replaces what was stored. Once the key is found the functions given to onSecretsOpened run, so
// that the stores read their files again.
std::optional<std::string> readSecret(const std::string& path, std::string* err = nullptr);

// The status the page shows while stored sign-ins wait for the keyring, "" when nothing waits. Asking
// counts as a use: a keyring that did not answer is asked again.
std::string secretsWaitText();

// `fn` runs (on a background thread) whenever protected files that waited for the keyring can be opened.
void onSecretsOpened(std::function<void()> fn);

// For a store whose file was read but whose content it cannot use: the file is set aside before the
// next writeSecret to `path`, so that nothing is lost.
void keepAsideBeforeWrite(const std::string& path, const std::string& why);

// The fixed label bound into every blob.
extern const std::string_view kSecretLabel;

}  // namespace vt

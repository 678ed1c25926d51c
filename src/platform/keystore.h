#pragma once
// The operating system's data protection for the current user: data protected here opens only for the
// same user (DPAPI on Windows; on Linux AES-256-GCM under a per-user key held by the desktop's Secret
// Service, or in a key file readable only by the user).
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vt::platform {

// Protects `data`; `label` is bound into the blob (a blob made with another label does not open).
// Returns the blob, or nullopt with `err` set; `waiting` (when given) tells whether it failed only
// because the key waits for the keyring (below).
std::optional<std::string> protectData(std::string_view data, std::string_view label, std::string* err,
                                       bool* waiting = nullptr);
// Opens a blob made by protectData; nullopt with `err` set when it cannot be opened, `waiting` as above.
std::optional<std::string> unprotectData(std::string_view blob, std::string_view label, std::string* err,
                                         bool* waiting = nullptr);

// Whether the key waits for the desktop keyring: the Secret Service holds it in a locked collection, or
// the key is kept there and the Secret Service does not answer. Meanwhile no other key is made, the
// Secret Service is asked (once) to unlock, which prompts the user, and the keyring is watched.
enum class KeyWait { none, locked, silent };
// The wait now; asking counts as a use, so that a Secret Service that did not answer is asked again.
KeyWait protectionKeyWait();
// `fn` runs, on a background thread, each time keys that were waited for have been found.
void onProtectionKeysFound(std::function<void()> fn);

// The key file used when no Secret Service answers (in the user's configuration folder).
std::string protectionKeyFile();
// Forgets the keys held in memory and ends any wait for the keyring (tests; the next call looks them up
// again).
void forgetProtectionKeys();

}  // namespace vt::platform

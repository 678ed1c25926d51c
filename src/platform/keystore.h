#pragma once
// The operating system's data protection for the current user: data protected here opens only for the
// same user (DPAPI on Windows; on Linux AES-256-GCM under a per-user key held by the desktop's Secret
// Service, or in a key file readable only by the user).
#include <optional>
#include <string>
#include <string_view>

namespace vt::platform {

// Protects `data`; `label` is bound into the blob (a blob made with another label does not open).
// Returns the blob, or nullopt with `err` set.
std::optional<std::string> protectData(std::string_view data, std::string_view label, std::string* err);
// Opens a blob made by protectData; nullopt with `err` set when it cannot be opened.
std::optional<std::string> unprotectData(std::string_view blob, std::string_view label, std::string* err);

// The key file used when no Secret Service answers (in the user's configuration folder).
std::string protectionKeyFile();
// Forgets the keys held in memory (tests; the next call looks them up again).
void forgetProtectionKeys();

}  // namespace vt::platform

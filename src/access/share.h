#pragma once
// The remote engineer link: the share tunnel (Cloudflare's tunnel client in its quick-tunnel mode, run as
// a child process) publishes a public HTTPS address that forwards to the local server, and the share key
// makes the link valid. The request guard reads the share key for every tunnel request.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/router.h"

namespace vt {

// The share lock.
std::mutex& shareMu();
// The share key, read under the share lock. Empty while no share has been started: every tunnel
// request then sees the link-expired page.
std::string shareKey();
// Replaces the share key under the share lock (the tunnel makes a new one on every stop).
void setShareKey(std::string key);

// 12 secure random bytes as 24 lower-case hexadecimal characters.
std::string newKey();

// The tunnel program's file in the local state folder.
std::string cloudflaredPath();
// The tunnel program's build for this platform ("" when there is none to run).
std::string cloudflaredBuildName();

// A file there counts only when larger than this.
inline constexpr long long kMinTunnelProgram = 5242880;

struct tunnelProgram {
  std::string path;
  std::string error;
};
// A usable tunnel program: the one in the state folder, one on the search path, or a download checked
// against the pinned SHA-256 before it is made executable. `cancel` ends the download.
tunnelProgram ensureCloudflared(const std::atomic<bool>* cancel);

// Starts sharing (downloads the program when needed, starts it, reads the address). Blocks for the
// download and the start; returns at once when a share is already starting or running.
void startShare();
// Stops sharing: kills the tunnel, cancels a download under way, clears the state and makes a new key.
void stopShare();
// {active, starting, link, error}.
nlohmann::json shareStatus();

// The first public address in a line of the tunnel program's output, or "": "https://", a quick
// tunnel's host (lower-case words, digits and "-", with at least one "-" inside), ".", the tunnel
// domain, standing on its own in the line (nothing but a blank or "|" either side). Hosts of the tunnel
// service itself ("https://api.<domain>/tunnel" in a failed request) are never taken for it.
std::string publicAddressIn(std::string_view line, std::string_view domain);

// /api/share.
void registerShareRoutes(Router& r);

// Tests: how long a start waits for the public address (45 s), and the longest line read (64 KiB).
void setShareLinkWait(std::chrono::milliseconds wait);
inline constexpr size_t kMaxTunnelLine = 64 * 1024;

}  // namespace vt

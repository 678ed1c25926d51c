#pragma once
// The share state of the remote engineer link. The tunnel that publishes the link owns it; the request
// guard reads the share key for every tunnel request.
#include <mutex>
#include <string>

namespace vt {

// The share lock.
std::mutex& shareMu();
// The share key, read under the share lock. Empty while no share has been started: every tunnel
// request then sees the link-expired page.
std::string shareKey();
// Replaces the share key under the share lock (the tunnel makes a new one on every stop).
void setShareKey(std::string key);

}  // namespace vt

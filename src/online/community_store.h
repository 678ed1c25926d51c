#pragma once
// What the community's three parts share, for them alone: the community lock and the settings it
// guards, the hand-over from src/app, and the small helpers of their routes. Membership (settings,
// identity, DRINKS mode, the community's pages and administration) is community.cpp, the automatic
// sharing of laps, track layouts and race reports community_sharing.cpp, and setups
// community_setups.cpp.
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "online/community.h"

namespace vt {

class Router;
struct HttpResponse;
struct commReply;

namespace comm {

// How many ids of confirmed race reports the settings keep (the newest).
inline constexpr size_t kReportsRemembered = 1000;

// The community lock: the settings below and the memories of what was shared.
std::mutex& lock();
// The active profile's settings; only under lock().
commConfig& configLocked();
// Writes the settings through secret storage (logged when that fails); under lock().
void saveLocked();
// What src/app handed over (empty functions until it has).
communityHooks hooks();

// Forgets which lap times and traces were shared, so that the next clean laps go again; under lock().
void forgetSharedLocked();

// Blanks trimmed at both ends.
std::string trimmed(std::string_view s);
// The community server's reply passed on as it came (status 200, JSON).
void replyAsCame(HttpResponse& res, const commReply& r);
// An id for a server path: 1 to 64 characters without "/", "?", "#" or ".".
bool validID(const std::string& id);
// `s` with every byte but letters, digits and "-_~" percent-escaped, for one segment of a path.
std::string pathEscape(const std::string& s);

// The routes of the sharing part (/api/trackmap) and of the setups part (/api/community/setups).
void registerSharingRoutes(Router& r);
void registerSetupRoutes(Router& r);

}  // namespace comm
}  // namespace vt

#pragma once
// Discord race posts: after every saved race a short summary goes to the channel the driver connected
// through a channel webhook; races can be posted again by hand and the web application can post its own
// texts through the same webhook. The settings are per profile in "discord.json" (secret storage: the
// webhook address is a credential).
#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "laps/report.h"

namespace vt {

class Router;

struct discordConfig {
  std::string webhook;   // empty: not connected
  bool results = true;   // post every saved race
  bool irating = true;   // include the estimated rating change
  std::string name;      // poster name; empty means "Vantor"
  std::string lang;      // "es" for Spanish posts, anything else English
  long long lastPost = 0;  // ms since 1970 UTC of the last successful post
};

void to_json(nlohmann::json& j, const discordConfig& c);
void fromJSON(const nlohmann::json& j, discordConfig& c);

// "discord.json" in the active profile's folder.
std::string discordPath();
// Loads the settings of the active profile (defaults when the file is missing or unreadable).
void loadDiscord();
// A copy of the settings, taken under the Discord lock.
discordConfig discordSnapshot();
// Replaces the settings and saves them; returns an error text.
std::string setDiscord(const discordConfig& c);

// Whether `url` is a channel webhook address on one of Discord's web hosts.
bool discordWebhookOK(std::string_view url);

// Posts one message with the stored webhook; returns an error text, empty on success. A rate limit (429)
// that asks for a wait of up to a minute is waited out and the message sent once more; a refusal carries
// Discord's own explanation.
std::string discordSend(const std::string& text);
// The time a post may take before it is given up (15 s; tests shorten it).
void setDiscordTimeout(std::chrono::milliseconds t);

// "1:23.500" for 83.5 s; "–" for 0 or less.
std::string lapText(double seconds);
// The race post in English, or in Spanish for language "es".
std::string raceText(const raceReport& r, bool withRating, std::string_view lang);

// Posts a race and marks the stored report as posted; returns an error text, empty on success.
std::string discordPostRace(const raceReport& r);
// The automatic post after a saved race (when switched on and connected); a failure is logged.
void discordRace(const raceReport& r);

// /api/discord.
void registerDiscordRoutes(Router& r);

}  // namespace vt

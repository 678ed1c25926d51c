#pragma once
// The companion store: a trimmed copy of the user's iRacing data and of the season catalogue, kept in the
// active profile's "companion.json" (through secret storage: it holds private member data) and carried in
// the account's sync bundle, so that the page on a phone shows it without an iRacing sign-in of its own.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>

#include <nlohmann/json_fwd.hpp>

namespace vt {

struct compEntry {
  int64_t t = 0;     // when the body was stored, Unix milliseconds
  std::string body;  // the stored JSON document
};

// Replaces the store from the active folder's file (missing or undecodable: empty).
void loadCompanion();
// Stores one data reply of `endpoint` (and `query`) when the endpoint is kept; true when the store changed.
bool companionStore(const std::string& endpoint, const std::string& query, const std::string& body);
std::optional<compEntry> companionEntry(const std::string& key);

// Every object keeps only the members named in `keep`, at every depth.
nlohmann::json prune(const nlohmann::json& value, const std::unordered_set<std::string>& keep);
// The asset lists trimmed to the members the page uses; nullopt when the body is not an object of objects.
std::optional<std::string> trimAssets(const std::string& body);
// HTML tags become blanks, character references are decoded, white space is collapsed; longer than `n`
// characters: cut, trimmed and "…" appended.
std::string plainText(const std::string& text, size_t n);

// One data call of the iRacing data API: the body for an endpoint and query, or nullopt.
using companionFetch = std::function<std::optional<std::string>(const std::string& endpoint, const std::string& query)>;
// One refresh round through `fetch`, then the season catalogue offered to the community.
void refreshCompanion(const companionFetch& fetch);
// The refresher task: 90 s after start, and then six hours after each round ended, one round through
// `fetch` when `ready` says that both the product account and the iRacing account are signed in.
void companionRefresher(const companionFetch& fetch, const std::function<bool()>& ready);
// POST /community/season with the stored catalogue; a refusal saying the account cannot publish is expected.
void publishSeason();

}  // namespace vt

#pragma once
// The Garage 61 link: a personal access token of the user's Garage 61 account, checked once, kept in
// secret storage, and used to relay the web application's read requests to Garage 61's API, so that the
// token never reaches the page. Only JSON replies are relayed.
#include <string>

#include <nlohmann/json.hpp>

#include "core/router.h"

namespace vt::g61 {

// Replies are read up to this size.
inline constexpr size_t kMaxReply = 32u << 20;

// "garage61.json" in the active profile's folder.
std::string linkPath();

// Forgets the token and the user object, then reads the token from the active profile's file.
void loadG61();

struct g61Reply {
  std::string body;
  std::string contentType;
  int status = 0;
  std::string error;  // set: a transport failure (status 502)
};
// One GET of Garage 61's API with the token.
g61Reply g61Get(const std::string& path, const std::string& query, const std::string& token);

// Whether a reply is a JSON document: its type is application/json (or a "+json" type) and the body
// reads as JSON.
bool isJSONReply(const std::string& contentType, const std::string& body);

// /api/g61/status, /api/g61/token and the relay /api/g61/…
void registerG61Routes(Router& r);

}  // namespace vt::g61

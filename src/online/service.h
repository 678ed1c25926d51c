#pragma once
// How the product's server is reached: its base address and one request to it. The account, community,
// lap-store and relay calls all go through here.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vt {

// The service base address: the first non-empty of the community settings' address, the built-in
// default (a build setting), the "url" member of the embedded "server.json"; trailing "/" removed.
// Empty means not set up. The own lap store's address is never used here: the account and community
// tokens go only to an address that was set up as the product's server.
std::string commBase();
// The built-in default, else the embedded "server.json" address (what the community settings offer as
// the default).
std::string defaultServiceURL();

// Where commBase finds the community settings' address. The community store sets this; until then the
// address is read from the active profile's "community.json" when the profile's stores load.
void setCommunityURLSource(std::function<std::string()> fn);
// Reads the community address from the active profile's "community.json" (the fallback source above).
void loadServiceSettings();

// The outcome of a request to the server: the body on success, else the error text.
struct commReply {
  bool ok = false;
  int status = 0;      // 0 when no reply came
  std::string body;    // the reply body (success) or
  std::string error;   // the error text (failure)
};

// One request: base + path, a body sent as JSON, Bearer `token` when not empty, 25 s time-out, replies
// read up to 16 MiB. Status below 300 is success; otherwise the error is the reply's "error" member or
// "the server answered HTTP %d".
commReply commRequest(std::string_view method, std::string_view path, const std::optional<std::string>& body,
                      std::string_view token);
// commRequest below "/community"; with `auth` the community token is sent ("not registered" without one).
commReply commCall(std::string_view method, std::string_view path, const std::optional<std::string>& body, bool auth);
// commRequest below "/account" with the product account's token.
commReply vtCall(std::string_view method, std::string_view path, const std::optional<std::string>& body);

// The community token (the community store sets this; the default is the account's token).
void setCommunityTokenSource(std::function<std::string()> fn);
std::string commToken();

// A member of a JSON object found without regard to the case of its name; nullptr when absent.
const nlohmann::json* foldMember(const nlohmann::json& j, std::string_view name);
// Typed readers over foldMember: the value when present and of that type.
std::string foldText(const nlohmann::json& j, std::string_view name);
bool foldBool(const nlohmann::json& j, std::string_view name, bool fallback = false);
std::optional<bool> foldOptBool(const nlohmann::json& j, std::string_view name);
long long foldInt(const nlohmann::json& j, std::string_view name, long long fallback = 0);

}  // namespace vt

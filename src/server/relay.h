#pragma once
// The live relay hub of vantor-server (the WebSocket endpoint /live) and the bus that joins the hubs of
// several server processes sharing one PostgreSQL database.
#include <cstdint>
#include <memory>
#include <string>

#include "server/net.h"
#include "server/server.h"

namespace vt::srv {

struct RelayHub;

// Carries relay traffic between the server processes of one database. Without a bus the hub is local.
class RelayBus {
 public:
  enum direction { toPC, toViewers, viewerCount, pcOn };
  virtual ~RelayBus() = default;
  // Sends a message of `account` to the other processes.
  virtual void publish(const std::string& account, direction d, const std::string& text) = 0;
  // The account's viewers over every process, given this process's count.
  virtual int64_t viewers(const std::string& account, int64_t local) = 0;
  // Tells the other processes whether the account's PC is connected here.
  virtual void pcState(const std::string& account, bool on) = 0;
};

std::shared_ptr<RelayHub> makeRelayHub(Server& s);
void setRelayBus(RelayHub& hub, RelayBus* bus);
// The upgrade handler of /live.
WsHandler relayHandler(Server& s, std::shared_ptr<RelayHub> hub);
// For the bus: hands a message from another process to this process's connections.
void relayDeliver(RelayHub& hub, const std::string& account, RelayBus::direction dir, const std::string& text);
bool relayHasLocalPC(RelayHub& hub, const std::string& account);
// The bus over PostgreSQL LISTEN/NOTIFY (for servers whose database is PostgreSQL).
std::unique_ptr<RelayBus> makePgRelayBus(const std::string& conninfo, std::shared_ptr<RelayHub> hub);

}  // namespace vt::srv

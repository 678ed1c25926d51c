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

// The close code and reason that a PC connection gets when a newer PC connection of the same account
// replaces it (a private code of RFC 6455's range 4000-4999).
inline constexpr uint16_t kRelayReplacedCode = 4001;
inline constexpr const char* kRelayReplacedReason = "replaced by a newer connection";
// The close code of a viewer beyond its account's viewer limit (the reason names the limit).
inline constexpr uint16_t kRelayTooManyViewersCode = 4002;
// The refusal of a PC that asked to connect only while no other PC of its account is connected
// (`/live?role=pc&replace=0`), with status 409.
inline constexpr const char* kRelayOtherPC = "live data is being sent by another PC of this account";

// Carries relay traffic between the server processes of one database. Without a bus the hub is local.
class RelayBus {
 public:
  // `hello`: a process (re)joined the bus and asks the others to announce their PCs and viewers again.
  // `dropped`: messages of the account's PC did not reach the other processes (their viewers ask afresh).
  enum direction { toPC, toViewers, viewerCount, pcOn, hello, dropped };
  virtual ~RelayBus() = default;
  // Sends a message of `account` to the other processes.
  virtual void publish(const std::string& account, direction d, const std::string& text) = 0;
  // The account's viewers over every process, given this process's count.
  virtual int64_t viewers(const std::string& account, int64_t local) = 0;
  // Tells the other processes whether the account's PC is connected here, and since when (Unix ms).
  virtual void pcState(const std::string& account, bool on, int64_t since) = 0;
  // Whether the account's PC is connected to another process.
  virtual bool remotePC(const std::string& account) = 0;
};

std::shared_ptr<RelayHub> makeRelayHub(Server& s);
void setRelayBus(RelayHub& hub, RelayBus* bus);
// The upgrade handler of /live.
WsHandler relayHandler(Server& s, std::shared_ptr<RelayHub> hub);
// For the bus: hands a message from another process to this process's connections (toPC, toViewers,
// viewerCount).
void relayDeliver(RelayHub& hub, const std::string& account, RelayBus::direction dir, const std::string& text);
// For the bus: the account's PC came (connected since `since`) or went on another process. `changed`
// says whether that changes whether a PC is connected elsewhere. A PC here that is older (or as old, when
// `remoteWinsTie`) is replaced, so that an account has one PC over all processes.
void relayRemotePC(RelayHub& hub, const std::string& account, bool on, int64_t since, bool remoteWinsTie,
                   bool changed);
// For the bus: announces every PC connected here again (and, with `viewers`, every viewer count).
void relayAnnounce(RelayHub& hub, bool viewers);
// For the bus: the account's viewers here missed messages of its PC (or theirs did not reach it); each is
// told (once until it sends again) that the PC is sending, as when the hub drops messages for a viewer that
// does not keep up, so that it asks the PC afresh.
void relayDropped(RelayHub& hub, const std::string& account);
bool relayHasLocalPC(RelayHub& hub, const std::string& account);
// The bus over PostgreSQL LISTEN/NOTIFY (for servers whose database is PostgreSQL). Messages too large for
// a notification wait in a table for the other processes, `spillBudget` bytes of them at most.
inline constexpr int64_t kRelaySpillBudget = 256ll * 1024 * 1024;
std::unique_ptr<RelayBus> makePgRelayBus(const std::string& conninfo, std::shared_ptr<RelayHub> hub,
                                         int64_t spillBudget = kRelaySpillBudget);

}  // namespace vt::srv

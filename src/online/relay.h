#pragma once
// The live relay: while the product account is signed in, the PC keeps one WebSocket to the product's
// server and, while a viewer of the same account watches, streams status, DRINKS state, notices and the
// telemetry the viewers asked for. Every payload is sealed with the account's data key; the server relays
// bytes it cannot read. The WebSocket client it connects with (Beast's, in wsclient.cpp) is declared here
// too.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vt {

// Additional data of every sealed relay message: 17 bytes, the same on the PC and in every viewer.
extern const std::string_view kLiveLabel;
// The largest message read (all frames of one message together); a larger one ends the connection.
inline constexpr size_t kLiveMessageMax = 4 * 1024 * 1024;
// How long dialling (connection, TLS and the upgrade's answer) may take.
inline constexpr int kLiveDialMs = 10000;
// The close code with which the server ends a PC connection that a newer one of the same account
// replaced, and what the live status then says.
inline constexpr int kLiveReplacedCode = 4001;
extern const std::string_view kLiveOtherPC;

// "e:" + Base64 of nonce, ciphertext and tag; the plain text is the fastest gzip of [kind, value].
// Empty when it cannot be sealed.
std::string liveSeal(std::string_view key, std::string_view kind, const nlohmann::json& value);
struct liveMsg {
  std::string kind;
  std::string payload;  // the value's JSON text
};
// Errors: "not sealed" (no "e:"), "damaged" (too short, or not a two-element array), else the decoder's,
// cipher's or gzip reader's.
std::optional<liveMsg> liveOpen(std::string_view key, std::string_view text, std::string* err);

// RFC 6455 subprotocol and header tokens: visible ASCII without separators.
bool validWsToken(std::string_view t);

// One client WebSocket connection. One thread may read while another writes.
class wsConn {
 public:
  ~wsConn();
  // One text (opcode 1) or binary (2) message, waiting until it is written (at most 30 s); one write at
  // a time. Returns an error text, empty on success.
  std::string writeFrame(int opcode, std::string_view payload);
  // The next text or binary message; nullopt when the stream ended (`err` says why). Pings are answered.
  std::optional<std::string> read(std::string* err);
  // The closing handshake with status 1000 (within the dial time); a pending read then ends.
  void close();
  // The status code of the close frame the server sent (0 when none came) and its reason.
  int closeCode() const;
  std::string closeReason() const;

  struct impl;
  std::unique_ptr<impl> p;
};
// Dials `url` (http or https: the certificate checked against the system's trust store and the host name;
// through the HTTP proxy from the environment, as libcurl takes it) and upgrades with `token` as bearer,
// or, with `protocol` set, offering the subprotocols `protocol` and `token` (as a browser viewer does). A
// refused upgrade sets `status` to the HTTP status of the answer.
std::unique_ptr<wsConn> wsDial(const std::string& url, const std::string& token, std::string* err,
                               const std::string& protocol = "", int* status = nullptr);

struct liveState {
  bool connected = false;
  int viewers = 0;
  std::string error;
  bool otherPC = false;  // stopped: another PC of the account sends the live data
};
liveState liveStatus();
nlohmann::json liveStatusJSON();

// The relay task: never returns.
[[noreturn]] void liveRelay();
// Asks the relay to connect now: it ends a wait between attempts, and a PC that another PC of the account
// replaced takes the relay over again.
void kickLive();

}  // namespace vt

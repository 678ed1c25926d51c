#pragma once
// Device pairing: phones and tablets on the local network pair once with the six-digit PIN shown on the
// PC and then hold a device token in the cookie `gn_dev`; the server keeps only the token's hash.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "access/clock.h"
#include "core/http.h"
#include "core/router.h"

namespace vt {

struct pairedDevice {
  std::string id;    // 8 hexadecimal characters
  std::string name;  // at most 40 characters
  std::string hash;  // tokenHash of the device token
  AccessTime added{};
  AccessTime lastSeen{};  // last request that proved the pairing, kept to the hour
};

struct pairFile {
  bool off = false;  // pairing switched off: every device on the network is served
  std::vector<pairedDevice> devices;
};

// "paired.json" in the data directory.
std::string pairedPath();
// Loads the store if it has not been loaded yet (start-up; every predicate also loads on first use).
void loadPairedDevices();

// Pairing is on.
bool pinRequired();
// The request carries the cookie of a paired device (refreshes its LastSeen at most once an hour).
bool devicePaired(const HttpRequest& req);
// Must this request pair first? May set `gn_lt` on the reply through localWindow.
bool needsPairing(HttpResponse& res, const HttpRequest& req);
// A LAN device (neither this PC nor the tunnel) that has not paired while pairing is on.
bool needsPairingAny(const HttpRequest& req);

// The pairing lock; `currentPINLocked` expects the caller to hold it.
std::mutex& pairingMu();
// The PIN, made anew when there is none or it is older than 600 s.
std::string currentPINLocked();
// The PIN, under the pairing lock.
std::string currentPIN();

// Checks `pin` for the caller and pairs the device on a match (cookie `gn_dev` on the reply). Returns an
// error message, empty on success.
std::string tryPair(HttpResponse& res, const HttpRequest& req, const std::string& pin, const std::string& name);

// A device name from its User-Agent.
std::string deviceName(std::string_view userAgent);
// SHA-256 over a fixed label and the token, as 64 hexadecimal characters.
std::string tokenHash(std::string_view token);
// Short codes "<last part of the IPv4 address>-<pin>", one per LAN address.
std::vector<std::string> pairCodes(const std::string& pin);
std::vector<std::string> pairCodesFrom(const std::vector<std::string>& urls, const std::string& pin);
// The address a phone opens to pair (for the QR code); empty without a LAN address.
std::string appPairLink();
std::string appPairLinkFrom(const std::vector<std::string>& urls);

// RFC 3339 text with fractional seconds (UTC), and its reading; false when `text` is no such time.
std::string timeText(AccessTime t);
bool parseTimeText(std::string_view text, AccessTime& out);

// The pairing page, its script's check of the `next` address, and the routes /pair, /api/pair and
// /api/devices.
std::string pairPage();
extern const char* const kSafeNextScript;
void registerPairingRoutes(Router& r);

// Tests: a copy of the store, the number of addresses with recent wrong PINs, and forgetting everything
// in memory (the store is read again on next use).
pairFile pairedSnapshot();
size_t pairFailureAddresses();
void resetPairing();

}  // namespace vt

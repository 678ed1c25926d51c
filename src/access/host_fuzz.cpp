// Fuzz target of the Host check (built by scripts/fuzz.sh with libFuzzer, not part of the normal build).
// The input is a Host header value. The rule must not depend on letter case, and no name under a domain
// that this computer does not own may pass, whatever comes before it.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "access/guard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string host(reinterpret_cast<const char*>(data), size);
  bool ok = vt::hostAllowedAs(host, "GamingPC", "fritz.box");
  std::string upper = host;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (vt::hostAllowedAs(upper, "GamingPC", "fritz.box") != ok) std::abort();
  (void)vt::hostAllowed(host);
  // A name that ends in another domain (no port or brackets to split off) is refused.
  if (host.find_first_of(":[]") == std::string::npos) {
    if (vt::hostAllowedAs(host + ".attacker.example", "GamingPC", "fritz.box")) std::abort();
    if (vt::hostAllowedAs(host + ".attacker.example", "GamingPC", "")) std::abort();
  }
  return 0;
}

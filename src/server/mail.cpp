// Mail over SMTP through libcurl (STARTTLS on smtp://, TLS on smtps://).
#include <curl/curl.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/dates.h"
#include "server/crypto.h"
#include "server/server.h"

namespace vt::srv {

namespace {

struct readState {
  std::string data;
  size_t pos = 0;
};

size_t feed(char* buf, size_t size, size_t n, void* user) {
  auto* st = static_cast<readState*>(user);
  size_t len = std::min(size * n, st->data.size() - st->pos);
  std::memcpy(buf, st->data.data() + st->pos, len);
  st->pos += len;
  return len;
}

bool headerSafe(const std::string& s) { return s.find_first_of("\r\n") == std::string::npos; }

// The domain of an address, for the message identifier.
std::string domainOf(const std::string& addr) {
  size_t at = addr.rfind('@');
  std::string d = at == std::string::npos ? "localhost" : addr.substr(at + 1);
  while (!d.empty() && (d.back() == '>' || d.back() == ' ')) d.pop_back();
  return d.empty() ? "localhost" : d;
}

// The bare address of "Name <a@b>" or "a@b".
std::string bareAddress(const std::string& addr) {
  size_t lt = addr.find('<'), gt = addr.find('>');
  if (lt != std::string::npos && gt != std::string::npos && gt > lt) return addr.substr(lt + 1, gt - lt - 1);
  return addr;
}

class SmtpMailer final : public Mailer {
 public:
  explicit SmtpMailer(const serverOptions& o) : o_(o) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  std::string send(const std::string& to, const std::string& subject, const std::string& body) override {
    if (!headerSafe(to) || !headerSafe(subject)) return "bad address";
    const std::string date = dates::mailDate(std::chrono::duration_cast<std::chrono::seconds>(
                                                 std::chrono::system_clock::now().time_since_epoch())
                                                 .count());
    readState st;
    st.data = "Date: " + date + "\r\nFrom: " + o_.mailFrom + "\r\nTo: " + to + "\r\nSubject: " + subject +
              "\r\nMessage-ID: <" + randomHex(12) + "@" + domainOf(o_.mailFrom) +
              ">\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: "
              "8bit\r\n\r\n" +
              body;
    CURL* c = curl_easy_init();
    if (!c) return "could not start mail";
    curl_slist* rcpt = curl_slist_append(nullptr, ("<" + to + ">").c_str());
    std::string from = "<" + bareAddress(o_.mailFrom) + ">";
    curl_easy_setopt(c, CURLOPT_URL, o_.smtp.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, feed);
    curl_easy_setopt(c, CURLOPT_READDATA, &st);
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    // A plain smtp:// address upgrades with STARTTLS when the server offers it.
    curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
    if (!o_.smtpUser.empty()) {
      curl_easy_setopt(c, CURLOPT_USERNAME, o_.smtpUser.c_str());
      curl_easy_setopt(c, CURLOPT_PASSWORD, o_.smtpPassword.c_str());
    }
    CURLcode rc = curl_easy_perform(c);
    curl_slist_free_all(rcpt);
    curl_easy_cleanup(c);
    if (rc != CURLE_OK) return curl_easy_strerror(rc);
    return {};
  }

 private:
  serverOptions o_;
};

}  // namespace

std::unique_ptr<Mailer> makeSmtpMailer(const serverOptions& o) { return std::make_unique<SmtpMailer>(o); }

}  // namespace vt::srv

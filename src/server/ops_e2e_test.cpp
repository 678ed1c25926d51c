// Running the server: HTTPS, mail over SMTP, a clean stop on SIGTERM, several processes on one
// database, the health route and the log.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "server/server_e2e.h"

namespace vt::srv::e2e {
namespace {

// ---- a small SMTP server that keeps what it is sent ----
class smtpSink {
 public:
  smtpSink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::listen(fd_, 4);
    th_ = std::thread([this] { run(); });
  }
  ~smtpSink() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    th_.join();
  }
  // Waits for the `n`th message (1-based) and returns it with its envelope.
  std::string message(size_t n, int timeoutMs = 10000) {
    if (!vt::test::eventually([&] { return count() >= n; }, std::chrono::milliseconds(timeoutMs))) return {};
    std::lock_guard l(mu_);
    return msgs_[n - 1];
  }
  size_t count() {
    std::lock_guard l(mu_);
    return msgs_.size();
  }
  int port = 0;

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      serve(c);
      ::close(c);
    }
  }
  static bool readLine(int c, std::string& buf, std::string& line) {
    for (;;) {
      size_t nl = buf.find("\r\n");
      if (nl != std::string::npos) {
        line = buf.substr(0, nl);
        buf.erase(0, nl + 2);
        return true;
      }
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return false;
      char tmp[4096];
      ssize_t n = ::read(c, tmp, sizeof tmp);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
    }
  }
  void say(int c, const std::string& s) { (void)!::write(c, s.data(), s.size()); }
  void serve(int c) {
    std::string buf, line, msg;
    say(c, "220 sink ESMTP\r\n");
    while (readLine(c, buf, line)) {
      std::string verb = line.substr(0, 4);
      for (auto& ch : verb) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      if (verb == "EHLO") say(c, "250-sink\r\n250 8BITMIME\r\n");
      else if (verb == "HELO") say(c, "250 sink\r\n");
      else if (verb == "MAIL" || verb == "RCPT") {
        msg += line + "\n";
        say(c, "250 ok\r\n");
      } else if (verb == "DATA") {
        say(c, "354 go on\r\n");
        while (readLine(c, buf, line) && line != ".") msg += line + "\n";
        {
          std::lock_guard l(mu_);
          msgs_.push_back(msg);
        }
        msg.clear();
        say(c, "250 queued\r\n");
      } else if (verb == "QUIT") {
        say(c, "221 bye\r\n");
        return;
      } else {
        say(c, "250 ok\r\n");
      }
    }
  }
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread th_;
  std::mutex mu_;
  std::vector<std::string> msgs_;
};

TEST(ServerOps, ConfirmationAndTestMailsGoOutOverSmtp) {
  database d("sqlite");
  smtpSink sink;
  server s(d, {"-smtp", "smtp://127.0.0.1:" + std::to_string(sink.port), "-mail-from", "Vantor <noreply@example.org>"});
  account admin = registerAccount(s, "boss@example.com");
  EXPECT_EQ(admin.login.value("mailed", false), true) << admin.login.dump();
  std::string m = sink.message(1);
  EXPECT_NE(m.find("RCPT TO:<boss@example.com>"), std::string::npos) << m;
  EXPECT_NE(m.find("Subject: Confirm your email address for Vantor"), std::string::npos);
  size_t at = m.find(s.base + "/account/verify?t=");
  ASSERT_NE(at, std::string::npos) << m;
  std::string link = m.substr(at, m.find_first_of("\r\n", at) - at);

  reply me = s.call("GET", "/account/me", nullptr, admin.token);
  EXPECT_EQ(me.body["mail"], true);
  // A sign-in tells the PC too that this server sends mail.
  reply in = s.call("POST", "/account/login", {{"email", admin.email}, {"auth", admin.auth}});
  EXPECT_EQ(in.body.value("mailed", true), false) << in.raw;
  EXPECT_EQ(me.body["verified"], false);
  ClientResponse page = httpDo(ClientRequest{"GET", link, {}, "", 10000});
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("confirmed"), std::string::npos);
  EXPECT_EQ(s.call("GET", "/account/me", nullptr, admin.token).body["verified"], true);
  EXPECT_EQ(httpDo(ClientRequest{"GET", link, {}, "", 10000}).status, 400) << "a link works once";
  EXPECT_EQ(s.call("POST", "/account/verify/resend", {{"email", admin.email}}, admin.token).status, 400);

  account user = registerAccount(s, "user@example.com");
  reply resend = s.call("POST", "/account/verify/resend", {{"email", "someone@else.com"}, {"lang", "en"}}, user.token);
  EXPECT_EQ(resend.status, 200) << resend.raw;
  EXPECT_NE(sink.message(3).find("RCPT TO:<user@example.com>"), std::string::npos) << "always to the account's address";
  EXPECT_EQ(s.call("POST", "/account/mail/test", {{"email", "else@example.com"}}, user.token).status, 403);
  reply own = s.call("POST", "/account/mail/test", {{"email", ""}, {"lang", "en"}}, user.token);
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.body["sent"], "user@example.com");
  reply test = s.call("POST", "/account/mail/test", {{"email", "Else@Example.com"}, {"lang", "en"}}, admin.token);
  EXPECT_EQ(test.status, 200) << test.raw;
  EXPECT_NE(sink.message(5).find("RCPT TO:<else@example.com>"), std::string::npos);
  // Mails per account are limited.
  int limited = 0;
  for (int i = 0; i < 6; ++i) limited += s.call("POST", "/account/mail/test", json::object(), user.token).status == 429;
  EXPECT_GT(limited, 0);
}

TEST(ServerOps, AnUnreachableMailServerDoesNotStopRegistration) {
  database d("sqlite");
  int deadPort = test::freePort();
  server s(d, {"-smtp", "smtp://127.0.0.1:" + std::to_string(deadPort), "-mail-from", "noreply@example.org"});
  account a = registerAccount(s, "nomail@example.com");
  EXPECT_FALSE(a.token.empty());
  EXPECT_EQ(a.login.value("mailed", true), false);
  reply r = s.call("POST", "/account/verify/resend", json::object(), a.token);
  EXPECT_EQ(r.status, 502);
  EXPECT_NE(r.error().find("could not send the mail"), std::string::npos);
}

// ---- HTTPS ----

struct curlReply {
  long status = 0;
  std::string body, headers, error;
};

size_t collect(char* p, size_t s, size_t n, void* u) {
  static_cast<std::string*>(u)->append(p, s * n);
  return s * n;
}

// An HTTPS request trusting `caFile`; with `tls12Ciphers`, on TLS 1.2 alone offering only those suites.
curlReply httpsCall(const std::string& url, const std::string& caFile, const std::string& body = "",
                    const std::string& tls12Ciphers = "") {
  curlReply out;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &out.headers);
  if (!tls12Ciphers.empty()) {
    curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
    curl_easy_setopt(c, CURLOPT_SSL_CIPHER_LIST, tls12Ciphers.c_str());
  }
  curl_slist* h = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  if (!body.empty()) curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) out.error = curl_easy_strerror(rc);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  return out;
}

TEST(ServerOps, ServesHttpsWithACertificate) {
  database d("sqlite");
  std::string dir = d.home().path;
  // An RSA key: the one kind that could also serve suites without forward secrecy.
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "
                    "/CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
                    dir + "/key.pem -out " + dir + "/cert.pem 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  server s(d, {"-cert", dir + "/cert.pem", "-key", dir + "/key.pem"});
  ASSERT_EQ(s.scheme, "https");
  curlReply h = httpsCall(s.base + "/health", dir + "/cert.pem");
  EXPECT_EQ(h.error, "");
  EXPECT_EQ(h.status, 200);
  EXPECT_NE(h.body.find("\"ok\":true"), std::string::npos);
  // Browsers are told to keep to HTTPS for this host.
  EXPECT_NE(h.headers.find("Strict-Transport-Security: max-age="), std::string::npos) << h.headers;
  // On TLS 1.2 only suites with forward secrecy and authenticated encryption are offered.
  struct Suite {
    const char* name;
    bool served;
  } suites[] = {
      {"ECDHE-RSA-AES128-GCM-SHA256", true}, {"ECDHE-RSA-CHACHA20-POLY1305", true},
      {"AES128-SHA", false},                 {"AES128-GCM-SHA256", false},
      {"ECDHE-RSA-AES128-SHA", false},       {"ECDHE-RSA-AES256-SHA384", false},
  };
  for (const auto& su : suites) {
    curlReply r = httpsCall(s.base + "/health", dir + "/cert.pem", "", su.name);
    EXPECT_EQ(r.status == 200, su.served) << su.name << ": " << r.status << " " << r.error;
  }
  json reg{{"email", "tls@example.com"}, {"auth", credential("tls")}, {"wrappedKey", wrappedKey()}, {"display", "T"}};
  curlReply r = httpsCall(s.base + "/account/register", dir + "/cert.pem", reg.dump());
  EXPECT_EQ(r.status, 200) << r.body << r.error;
  // A client that does not trust the certificate gets no answer; plain HTTP on the port gets none either.
  EXPECT_NE(httpsCall(s.base + "/health", "/dev/null").error, "");
  ClientResponse plain = httpDo(ClientRequest{"GET", "http://127.0.0.1:" + std::to_string(s.port) + "/health", {}, "", 5000});
  EXPECT_NE(plain.status, 200);
  EXPECT_EQ(s.stop(), 0);

  // A certificate that cannot be read stops the start with a clear line.
  test::Child bad = test::Child::start(VANTOR_SERVER_EXE,
                                       {"-data", d.where(), "-listen", "127.0.0.1:0", "-cert", dir + "/missing.pem",
                                        "-key", dir + "/key.pem"},
                                       d.home());
  EXPECT_NE(bad.wait(10000), 0);
  EXPECT_NE(bad.readUntil("certificate", 2000).find("could not load the certificate"), std::string::npos);
}

// ---- stopping ----

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string readAll(int fd, int timeoutMs) {
  std::string got;
  for (int waited = 0; waited < timeoutMs;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) {
      waited += 50;
      continue;
    }
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

TEST(ServerOps, SigtermFinishesTheRequestUnderWayAndStops) {
  database d("sqlite");
  server s(d, {}, false);
  account a = registerAccount(s, "stop@example.com");
  std::string body = json{{"blob", base64(std::string(200000, 'z'))}, {"base", 0}}.dump();
  std::string head = "PUT /account/sync HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + a.token +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  int idle = connectTo(s.port);  // a kept-alive connection with nothing under way
  int busy = connectTo(s.port);  // a request whose body is half sent
  int early = connectTo(s.port); // a request of which only part of the header has arrived
  ASSERT_GE(idle, 0);
  ASSERT_GE(busy, 0);
  ASSERT_GE(early, 0);
  std::string first = head + body.substr(0, body.size() / 2);
  ASSERT_EQ(::send(busy, first.data(), first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(first.size()));
  std::string meta = "GET /account/sync/meta HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + a.token + "\r\n\r\n";
  ASSERT_EQ(::send(early, meta.data(), 20, MSG_NOSIGNAL), 20);
  // Both are seen to be under way once the server has answered a request sent after them.
  EXPECT_EQ(s.call("GET", "/health").status, 200);

  s.proc.kill(SIGTERM);
  EXPECT_NE(s.proc.readUntil("\"msg\":\"stopping\"").find("SIGTERM"), std::string::npos);
  EXPECT_EQ(readAll(idle, 5000), "") << "the idle connection is closed";
  EXPECT_TRUE(vt::test::eventually([&] { return connectTo(s.port) < 0; }, std::chrono::seconds(2)))
      << "no new connections once stopping";

  ASSERT_EQ(::send(early, meta.data() + 20, meta.size() - 20, MSG_NOSIGNAL), static_cast<ssize_t>(meta.size() - 20));
  std::string earlyReply = readAll(early, 10000);
  EXPECT_EQ(earlyReply.rfind("HTTP/1.1 200", 0), 0u) << earlyReply;
  std::string rest = body.substr(body.size() / 2);
  ASSERT_EQ(::send(busy, rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
  std::string reply = readAll(busy, 10000);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  EXPECT_NE(reply.find("\"version\":1"), std::string::npos);
  EXPECT_NE(reply.find("Connection: close"), std::string::npos);
  ::close(idle);
  ::close(busy);
  ::close(early);
  EXPECT_EQ(s.proc.wait(20000), 0);
  std::string log = s.proc.readUntil("\"msg\":\"stopped\"", 2000);
  EXPECT_NE(log.find("\"msg\":\"stopped\""), std::string::npos);

  // Every line of the log is one JSON object with a time and a message; requests carry no tokens.
  std::istringstream lines(log);
  std::string line;
  int requests = 0;
  while (std::getline(lines, line)) {
    json j = json::parse(line, nullptr, false);
    ASSERT_TRUE(j.is_object()) << line;
    EXPECT_TRUE(j["t"].is_string() && j["msg"].is_string()) << line;
    if (j["msg"] == "request") {
      ++requests;
      EXPECT_TRUE(j["status"].is_number() && j["path"].is_string() && j["ip"] == "127.0.0.1") << line;
    }
    EXPECT_EQ(line.find(a.token), std::string::npos);
  }
  EXPECT_GE(requests, 2);

  // The data is there after a restart.
  server again(d);
  EXPECT_EQ(again.call("GET", "/account/sync/meta", nullptr, a.token).body["version"], 1);
}

// ---- several processes on one database ----

using MultiProcessE2E = onBackends;

TEST_P(MultiProcessE2E, TwoServersShareOneDatabase) {
  // Both start at once on a new database: one of them applies the schema, the other waits for it.
  server a(db()), b(db());
  ASSERT_GT(a.port, 0);
  ASSERT_GT(b.port, 0);
  EXPECT_EQ(a.call("GET", "/health").body["db"], GetParam());
  account u = registerAccount(a, "shared@example.com");
  reply in = b.call("POST", "/account/login", {{"email", u.email}, {"auth", u.auth}});
  ASSERT_EQ(in.status, 200) << in.raw;
  std::string tb = in.body["token"];
  EXPECT_EQ(b.call("GET", "/account/me", nullptr, u.token).status, 200) << "a session made on one is good on the other";

  ASSERT_EQ(a.call("PUT", "/account/sync", {{"blob", base64("from a")}, {"base", 0}}, u.token).status, 200);
  reply stale = b.call("PUT", "/account/sync", {{"blob", base64("from b")}, {"base", 0}}, tb);
  EXPECT_EQ(stale.status, 409);
  EXPECT_NE(stale.error().find("conflict"), std::string::npos);
  EXPECT_EQ(b.call("PUT", "/account/sync", {{"blob", base64("from b")}, {"base", 1}}, tb).body["version"], 2);
  EXPECT_EQ(a.call("GET", "/account/sync", nullptr, u.token).body["blob"], base64("from b"));

  // The same laps sent to both (say, a retry that went to the other process) are stored once.
  json it{{"session", {{"id", "s-1"}, {"started", 5}}},
          {"laps", json::array({json{{"id", "s-1-1"}, {"n", 1}, {"time", 80.0}}, json{{"id", "s-1-2"}, {"n", 2}, {"time", 79.0}}})}};
  std::atomic<int> added{0};
  std::thread t1([&] { added += a.call("POST", "/api/upload", it, u.token).body.value("added", 0); });
  std::thread t2([&] { added += b.call("POST", "/api/upload", it, tb).body.value("added", 0); });
  t1.join();
  t2.join();
  EXPECT_EQ(added.load(), 2);
  EXPECT_EQ(b.call("GET", "/api/sessions/s-1", nullptr, tb).body["lapCount"], 2);

  // Sign-in limits count across both.
  for (int i = 0; i < 10; ++i) {
    (i % 2 ? a : b).call("POST", "/account/login", {{"email", u.email}, {"auth", credential("g" + std::to_string(i))}});
  }
  EXPECT_EQ(a.call("POST", "/account/login", {{"email", u.email}, {"auth", u.auth}}).status, 429);
  EXPECT_EQ(b.call("POST", "/account/login", {{"email", u.email}, {"auth", u.auth}}).status, 429);
}

INSTANTIATE_TEST_SUITE_P(Db, MultiProcessE2E, ::testing::Values("sqlite", "postgres"), backendName);

}  // namespace
}  // namespace vt::srv::e2e

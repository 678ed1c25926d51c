#pragma once
// A small stand-in for the product server's account endpoints in the unit tests: accounts by e-mail
// with their credential and wrapped key, bearer tokens, a second factor with one fixed code, and one
// sync slot per server with its version and sealed blob. It speaks the same bodies and replies as the
// real server, so the program's side can be tested without it.
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "online/online_test_support.h"

namespace vt::testing {

class fakeAccountServer {
 public:
  struct user {
    std::string id, auth, wrappedKey, display, nameKind = "nick";
    bool twoFactor = false;
  };

  fakeAccountServer() : server_([this](const HttpRequest& req, HttpResponse& res) { serve(req, res); }) {}

  std::string url() const { return server_.url(); }
  fakeServer& http() { return server_; }

  // State the tests look at or change.
  std::mutex mu;
  std::map<std::string, user> users;          // by e-mail
  std::map<std::string, std::string> tokens;  // token → e-mail
  long long version = 0;
  std::string blob;
  bool metaFails = false;
  std::string code = "123456";  // the one second-factor code that passes
  int nextId = 1;

  void setSync(long long v, std::string b) {
    std::lock_guard lock(mu);
    version = v;
    blob = std::move(b);
  }

 private:
  static void err(HttpResponse& res, int status, const std::string& text) {
    res.status = status;
    res.body = nlohmann::json{{"error", text}}.dump();
  }

  nlohmann::json loginReply(const std::string& email, const user& u) {
    std::string token = "tok-" + std::to_string(nextId++);
    tokens[token] = email;
    return {{"id", u.id}, {"token", token}, {"display", u.display}, {"nameKind", u.nameKind},
            {"wrappedKey", u.wrappedKey}, {"admin", u.id == "u1"}, {"verified", false}, {"twoFactor", u.twoFactor}};
  }

  void serve(const HttpRequest& req, HttpResponse& res) {
    using json = nlohmann::json;
    std::lock_guard lock(mu);
    json in = json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
    std::string auth = req.header("Authorization");
    std::string who;
    if (auth.rfind("Bearer ", 0) == 0) {
      auto it = tokens.find(auth.substr(7));
      if (it != tokens.end()) who = it->second;
    }
    const std::string& p = req.path;
    res.setHeader("Content-Type", "application/json");
    if (p == "/account/register") {
      std::string email = in.value("email", "");
      if (users.count(email)) return err(res, 409, "this email already has an account");
      user u{"u" + std::to_string(nextId++), in.value("auth", ""), in.value("wrappedKey", ""), in.value("display", ""),
             in.value("nameKind", "nick")};
      users[email] = u;
      json r = loginReply(email, u);
      r["mailed"] = false;
      res.body = r.dump();
      return;
    }
    if (p == "/account/login") {
      auto it = users.find(in.value("email", ""));
      if (it == users.end() || it->second.auth != in.value("auth", "")) return err(res, 401, "wrong email or password");
      if (it->second.twoFactor) {
        res.body = json{{"twoFactor", true}, {"pending", "pend-" + it->first}}.dump();
        return;
      }
      res.body = loginReply(it->first, it->second).dump();
      return;
    }
    if (p == "/account/login/2fa") {
      std::string pending = in.value("pending", "");
      if (pending.rfind("pend-", 0) != 0 || in.value("code", "") != code) return err(res, 401, "wrong code");
      std::string email = pending.substr(5);
      res.body = loginReply(email, users.at(email)).dump();
      return;
    }
    if (who.empty()) return err(res, 401, "sign in again");
    user& u = users.at(who);
    if (p == "/account/sync/meta") {
      if (metaFails) return err(res, 500, "database is resting");
      res.body = json{{"version", version}}.dump();
    } else if (p == "/account/sync" && req.method == "GET") {
      res.body = json{{"version", version}, {"blob", blob}}.dump();
    } else if (p == "/account/sync" && req.method == "PUT") {
      if (in.value("base", -1LL) != version && !in.value("force", false)) {
        return err(res, 409, "conflict: the account holds newer data");
      }
      blob = in.value("blob", "");
      res.body = json{{"version", ++version}}.dump();
    } else if (p == "/account/me" && req.method == "GET") {
      res.body = json{{"id", u.id}, {"admin", true}, {"verified", true}, {"mail", true}, {"twoFactor", u.twoFactor},
                      {"recoveryLeft", 7}}
                     .dump();
    } else if (p == "/account/me") {
      u.display = in.value("display", "");
      u.nameKind = in.value("nameKind", "");
      res.body = "{}";
    } else if (p == "/account/password") {
      if (in.value("auth", "") != u.auth) return err(res, 401, "wrong password");
      u.auth = in.value("newAuth", "");
      u.wrappedKey = in.value("wrappedKey", "");
      res.body = "{}";
    } else if (p == "/account/delete") {
      if (in.value("auth", "") != u.auth) return err(res, 401, "wrong password");
      users.erase(who);
      res.body = "{}";
    } else if (p == "/account/2fa/setup") {
      if (in.value("auth", "") != u.auth) return err(res, 401, "wrong password");
      res.body = json{{"secret", "JBSWY3DPEHPK3PXP"}, {"url", "otpauth://totp/Vantor:" + who + "?secret=JBSWY3DPEHPK3PXP"}}.dump();
    } else if (p == "/account/2fa/enable") {
      if (in.value("code", "") != code) return err(res, 400, "wrong code");
      u.twoFactor = true;
      res.body = json{{"codes", {"aaaa-bbbb", "cccc-dddd"}}}.dump();
    } else if (p == "/account/2fa/disable") {
      if (in.value("auth", "") != u.auth || in.value("code", "") != code) return err(res, 401, "wrong code");
      u.twoFactor = false;
      res.body = "{}";
    } else if (p == "/account/logout") {
      tokens.erase(auth.substr(7));
      res.body = "{}";
    } else if (p == "/account/sessions") {
      res.body = R"([{"id":"s1","device":"pc","current":true}])";
    } else if (p.rfind("/api/", 0) == 0 || p.rfind("/community/", 0) == 0) {
      res.body = json{{"path", req.target}, {"method", req.method}, {"body", req.body}}.dump();
    } else {
      err(res, 404, "not found");
    }
  }

  fakeServer server_;
};

}  // namespace vt::testing

#include "access/tickets.h"

#include <gtest/gtest.h>

#include <chrono>

#include "access/clock.h"
#include "access/guard.h"

namespace vt {
namespace {

using namespace std::chrono_literals;

AccessTime gFake = AccessTime{} + std::chrono::hours(24 * 365 * 50);
AccessTime fakeNow() { return gFake; }

class Tickets : public ::testing::Test {
 protected:
  void SetUp() override {
    resetTickets();
    setAccessClock(fakeNow);
  }
  void TearDown() override { setAccessClock(nullptr); }
};

bool isHex(const std::string& s) { return s.find_first_not_of("0123456789abcdef") == std::string::npos; }

HttpRequest withQueryAndCookie(const std::string& query, const std::string& cookie) {
  HttpRequest r;
  r.method = "GET";
  r.path = "/";
  r.rawQuery = query;
  r.target = query.empty() ? "/" : "/?" + query;
  r.remoteAddr = "127.0.0.1:50000";
  if (!cookie.empty()) r.headers.emplace_back("Cookie", cookie);
  return r;
}

TEST_F(Tickets, RandHexIsLowerCaseHexOfTwiceTheLength) {
  for (int n : {1, 4, 24, 32}) {
    std::string s = randHex(n);
    EXPECT_EQ(s.size(), static_cast<size_t>(2 * n));
    EXPECT_TRUE(isHex(s)) << s;
  }
  EXPECT_NE(randHex(16), randHex(16));
}

TEST_F(Tickets, TicketIsSingleUse) {
  std::string t = localTicket();
  EXPECT_EQ(t.size(), 48u);
  EXPECT_TRUE(isHex(t));
  EXPECT_TRUE(useTicket(t));
  EXPECT_FALSE(useTicket(t));
  EXPECT_FALSE(useTicket(std::string(48, 'a')));
}

TEST_F(Tickets, TicketExpiresAfter120SecondsAndIsSpentAnyway) {
  AccessTime t0 = gFake;
  std::string fresh = localTicket();
  std::string late = localTicket();
  gFake = t0 + 119s;
  EXPECT_TRUE(useTicket(fresh));
  gFake = t0 + 121s;
  EXPECT_FALSE(useTicket(late));
  gFake = t0;
  EXPECT_FALSE(useTicket(late)) << "an expired ticket is spent by its first use";
}

TEST_F(Tickets, WrongLengthIsRefused) {
  std::string t = localTicket();
  EXPECT_FALSE(useTicket(t.substr(0, 47)));
  EXPECT_FALSE(useTicket(t + "0"));
  EXPECT_EQ(ticketCount(), 1u) << "a refused length does not touch the stored tickets";
  EXPECT_TRUE(useTicket(t));
}

TEST_F(Tickets, NewTicketDropsExpiredOnes) {
  AccessTime t0 = gFake;
  localTicket();
  localTicket();
  gFake = t0 + 121s;
  localTicket();
  EXPECT_EQ(ticketCount(), 1u);
}

TEST_F(Tickets, WithTicketAppendsToTheAddress) {
  struct Case {
    std::string in, prefix;
  } cases[] = {
      {"http://localhost:8484", "http://localhost:8484/?lt="},
      {"http://localhost:8484/", "http://localhost:8484/?lt="},
      {"http://127.0.0.1:8484/overlay?w=radar", "http://127.0.0.1:8484/overlay?w=radar&lt="},
      {"/index.html", "/index.html?lt="},
  };
  for (auto& c : cases) {
    std::string out = withTicket(c.in);
    ASSERT_EQ(out.size(), c.prefix.size() + 48) << out;
    EXPECT_EQ(out.substr(0, c.prefix.size()), c.prefix);
    EXPECT_TRUE(useTicket(out.substr(c.prefix.size())));
  }
}

TEST_F(Tickets, LocalCookieIsMadeOnceAndKept) {
  EXPECT_FALSE(hasLocalCookie());
  std::string v = localCookieValue();
  EXPECT_EQ(v.size(), 64u);
  EXPECT_TRUE(isHex(v));
  EXPECT_EQ(localCookieValue(), v);
  EXPECT_TRUE(isLocalCookie(v));
}

TEST_F(Tickets, ConstantTimeEquals) {
  EXPECT_TRUE(constantTimeEquals("", ""));
  EXPECT_TRUE(constantTimeEquals("abc", "abc"));
  EXPECT_FALSE(constantTimeEquals("abc", "abd"));
  EXPECT_FALSE(constantTimeEquals("abc", "abcd"));
  EXPECT_FALSE(constantTimeEquals("xbc", "abc"));
}

TEST_F(Tickets, LocalWindowByTicketSetsTheCookie) {
  std::string t = localTicket();
  HttpResponse res;
  EXPECT_TRUE(localWindow(res, withQueryAndCookie("lt=" + t, "")));
  EXPECT_EQ(res.header("Set-Cookie"), "gn_lt=" + localCookieValue() + "; Path=/; HttpOnly; SameSite=Strict");
  HttpResponse again;
  EXPECT_FALSE(localWindow(again, withQueryAndCookie("lt=" + t, ""))) << "the ticket was spent";
  EXPECT_TRUE(again.header("Set-Cookie").empty());
}

TEST_F(Tickets, LocalWindowByCookie) {
  HttpResponse res;
  std::string fake(64, 'a');
  EXPECT_FALSE(localWindow(res, withQueryAndCookie("", "gn_lt=" + fake))) << "no local cookie made yet";
  std::string v = localCookieValue();
  std::string wrong = v;
  wrong[63] = wrong[63] == '0' ? '1' : '0';
  EXPECT_TRUE(localWindow(res, withQueryAndCookie("", "a=b; gn_lt=" + v)));
  EXPECT_FALSE(localWindow(res, withQueryAndCookie("", "gn_lt=" + wrong)));
  EXPECT_FALSE(localWindow(res, withQueryAndCookie("", "gn_lt=" + v.substr(0, 63))));
  EXPECT_FALSE(localWindow(res, withQueryAndCookie("", "")));
  // Only the first gn_lt cookie counts.
  EXPECT_FALSE(localWindow(res, withQueryAndCookie("", "gn_lt=" + wrong + "; gn_lt=" + v)));
  // A bad ticket falls back to the cookie.
  EXPECT_TRUE(localWindow(res, withQueryAndCookie("lt=" + std::string(48, 'b'), "gn_lt=" + v)));
  EXPECT_TRUE(res.header("Set-Cookie").empty());
}

}  // namespace
}  // namespace vt

// The race list, the notes and their routes: saving reports, the actions on them, bad input, and the
// text cleaning of stored notes.
#include "laps/racejournal.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "access/test_support.h"
#include "core/events.h"
#include "core/router.h"
#include "laps/cleantext.h"
#include "laps/journal_test.h"
#include "telemetry/game.h"

namespace vt {
namespace {

using json = nlohmann::json;

// Both laps are cut, but only the second has incident points (2), which is what the un-cut action
// is tested on. Car 12 and track 55 give the track book key "12:55" that the tests look up.
raceReport report(const std::string& id, int finish = 3) {
  raceReport r;
  r.id = id;
  r.track = "Test Ring · GP";
  r.trackId = 55;
  r.car = "Test Car";
  r.carId = 12;
  r.start = 7;
  r.finish = finish;
  r.field = 20;
  raceLap a{1, 91.2, 7, 0, false, true, 2.1, std::nullopt};
  raceLap b{2, 90.4, 5, 2, false, true, 2.0, std::nullopt};
  r.laps = {a, b};
  return r;
}

// Sends requests straight through a Router that holds the journal routes, with no network in
// between. Each instance has its own router, while the reports and notes behind it are the shared
// journal, so a report stored with saveRace shows up in the next call.
struct routes {
  Router router;
  routes() { registerJournalRoutes(router); }
  HttpResponse call(const std::string& method, const std::string& path, const std::string& body = "") {
    HttpRequest req = testing::request("127.0.0.1:5000", method, path);
    req.body = body;
    HttpResponse res;
    router.serve(req, res);
    return res;
  }
};

TEST(RaceJournal, SavingCountsARaceOnceAndAnnouncesEachSave) {
  lapsim::journalHome home;
  carTrack where;
  where.carId = 12;
  where.trackId = 55;
  where.car = "Test Car";
  where.track = "Test Ring · GP";
  // Puts an entry under "12:55" before any race is saved, so the races counter has a place to be
  // read from; at() would throw on a missing key.
  recordBookLap(where, "", true, 90.5, 2.1);
  // Taken after the lap is recorded, so a notice from that step could not be counted among those
  // of the two saves.
  const long long seq0 = noticesSince(-1).second;

  saveRace(report("1234-1", 4));
  saveRace(report("1234-1", 3));  // the same race saved again replaces it
  EXPECT_EQ(bookCopy().at("12:55").races, 1);
  const auto races = racesCopy();
  ASSERT_EQ(races.size(), 1u);
  EXPECT_EQ(races[0].finish, 3);
  const json file = json::parse(home.bytes("races.json"));
  ASSERT_TRUE(file.is_array());
  EXPECT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0]["finish"], 3);
  EXPECT_EQ(json::parse(home.bytes("trackbook.json"))["12:55"]["races"], 1);

  const auto [notes, seq] = noticesSince(seq0);
  // Replacing a report is still announced: one stored report and one counted race, but two
  // notices, which moves the sequence number on by two.
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1].kind, "race");
  EXPECT_EQ(notes[1].data["id"], "1234-1");
  EXPECT_EQ(seq, seq0 + 2);

  // The list keeps the newest 1000; the notice queue the last 10.
  json full = json::array();
  // The full list is written to disk and loaded rather than saved race by race, so these 1000
  // reports neither raise notices nor touch the track book.
  for (int i = 0; i < 1000; ++i) full.push_back(json{{"id", "old" + std::to_string(i)}, {"laps", json::array()}});
  ASSERT_TRUE(writeJSONFile(home.file("races.json"), full));
  loadRaceJournal();
  ASSERT_EQ(racesCopy().size(), 1000u);
  const long long seq1 = noticesSince(-1).second;
  // Eleven new ids on a full list push out the eleven oldest, old0 to old10, which leaves old11 in
  // front: 989 old reports plus 11 new ones make 1000 again.
  for (int i = 0; i < 11; ++i) saveRace(report("new" + std::to_string(i)));
  const auto kept = racesCopy();
  ASSERT_EQ(kept.size(), 1000u);
  EXPECT_EQ(kept.front().id, "old11");
  EXPECT_EQ(kept.back().id, "new10");
  const json written = json::parse(home.bytes("races.json"));
  EXPECT_EQ(written.size(), 1000u);
  EXPECT_EQ(written.back()["id"], "new10");
  const auto recent = noticesSince(seq1).first;
  ASSERT_EQ(recent.size(), 10u);
  EXPECT_EQ(recent.front().data["id"], "new1") << "the eleventh notice pushed the first out";
  // One race from the first part plus the eleven new ids; the second save of "1234-1" and the
  // loaded reports add nothing.
  EXPECT_EQ(bookCopy().at("12:55").races, 12);
}

TEST(RaceJournal, RaceActions) {
  lapsim::journalHome home;
  // Save order matters below: racesCopy() is oldest first, so index 0 is "a", while the route
  // lists the same reports the other way round.
  saveRace(report("a"));
  saveRace(report("b"));
  routes r;
  auto ids = [](const HttpResponse& res) {
    std::vector<std::string> out;
    const json body = json::parse(res.body);
    for (const json& x : body["races"]) out.push_back(x["id"]);
    return out;
  };
  EXPECT_EQ(ids(r.call("GET", "/api/races")), (std::vector<std::string>{"b", "a"})) << "newest first";

  // Nothing changes for an unknown id, a broken body, an oversized body or an unknown action.
  const std::string before = home.bytes("races.json");
  // Apart from its length this is a valid delete of "a", so the report can only survive because
  // the body is too big.
  const std::string big = R"({"action":"delete","id":"a","pad":")" + std::string(5000, 'x') + "\"}";
  for (const std::string& body : {std::string(R"({"action":"delete","id":"zzz"})"), std::string("{\"action\":"),
                                  big, std::string(R"({"action":"explode","id":"a"})"), std::string("[1,2]")}) {
    // This route answers a bad request with 200 and the unchanged list, unlike the notes route,
    // which answers 400.
    const HttpResponse res = r.call("POST", "/api/races", body);
    EXPECT_EQ(res.status, 200) << body.substr(0, 40);
    EXPECT_EQ(ids(res), (std::vector<std::string>{"b", "a"})) << body.substr(0, 40);
  }
  EXPECT_EQ(home.bytes("races.json"), before);

  // Un-cutting needs an administrator account; it clears the cut only of laps without incidents.
  setWipGate([] { return false; });
  // The keys are capitalised here and lower-case in the other requests; the successful call below
  // shows that the route takes this spelling too, so it is the gate that stops this one.
  r.call("POST", "/api/races", R"({"Action":"uncut","ID":"a"})");
  EXPECT_TRUE(racesCopy()[0].laps[0].cut);
  setWipGate([] { return true; });
  r.call("POST", "/api/races", R"({"Action":"uncut","ID":"a"})");
  EXPECT_FALSE(racesCopy()[0].laps[0].cut);
  EXPECT_TRUE(racesCopy()[0].laps[1].cut) << "a lap with incident points stays cut";
  // A lap that is not cut has no "cut" key in the file at all, rather than a false value.
  EXPECT_EQ(json::parse(home.bytes("races.json"))[0]["laps"][0].contains("cut"), false);
  // The gate is global, so it is cleared here to keep it from carrying over into later tests.
  setWipGate(nullptr);

  // Posting: an unknown race is 404; without a webhook the post's error is 400.
  HttpResponse res = r.call("POST", "/api/races", R"({"action":"discord","id":"nope"})");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(json::parse(res.body)["error"], "race not found");
  res = r.call("POST", "/api/races", R"({"action":"discord","id":"a"})");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(json::parse(res.body)["error"], "add your Discord webhook first");

  res = r.call("POST", "/api/races", R"({"action":"delete","id":"a"})");
  EXPECT_EQ(ids(res), (std::vector<std::string>{"b"}));
  EXPECT_EQ(json::parse(home.bytes("races.json")).size(), 1u);
}

TEST(TrackNotes, BadInputIsRefusedAndNothingStoredChanges) {
  lapsim::journalHome home;
  routes r;
  // A good record for track 5 goes in first, so that a refused post for the same track would show
  // if it overwrote or emptied it.
  ASSERT_EQ(r.call("POST", "/api/notes", R"({"trackId":5,"track":"Ring","general":"keep me"})").status, 200);
  const std::string before = home.bytes("notes.json");
  const std::string big = R"({"trackId":5,"general":")" + std::string(140000, 'x') + "\"}";
  // Covers broken JSON, track ids that are missing, below 1, text or fractional, fields of the
  // wrong type, an array in place of the record, and an oversized body. All get the same error
  // text, even where the track id itself is fine.
  for (const std::string& body :
       {std::string("{\"trackId\":"), std::string(R"({"trackId":0,"general":"x"})"),
        std::string(R"({"trackId":-3,"general":"x"})"), std::string(R"({"trackId":"5","general":"x"})"),
        std::string(R"({"trackId":5.5,"general":"x"})"), std::string(R"({"general":"x"})"),
        std::string(R"({"trackId":5,"corners":{"n":1}})"), std::string(R"({"trackId":5,"general":7})"),
        std::string(R"([{"trackId":5}])"), big}) {
    const HttpResponse res = r.call("POST", "/api/notes", body);
    EXPECT_EQ(res.status, 400) << body.substr(0, 40);
    EXPECT_EQ(json::parse(res.body)["error"], "unknown track") << body.substr(0, 40);
  }
  EXPECT_EQ(home.bytes("notes.json"), before);
  EXPECT_EQ(json::parse(r.call("GET", "/api/notes").body)["notes"]["5"]["general"], "keep me");
}

TEST(TrackNotes, NotesAreCleanedCutAndDeletedWhenEmpty) {
  lapsim::journalHome home;
  routes r;
  std::string general;
  // 2500 characters in 5000 bytes: a limit of 2000 characters keeps 4000 bytes, whereas one
  // counted in bytes would keep only 1000 characters.
  for (int i = 0; i < 2500; ++i) general += "\xC3\xA9";  // é, two bytes each
  json corners = json::array();
  // The literal is split after \x02 because the "a" of "at" is a hex digit and would be read as
  // part of the escape. The tab is removed without a space in its place, hence "theboard" below,
  // while the newline stays.
  corners.push_back({{"n", 1}, {"dist", 120.5}, {"name", " T1\x01 "}, {"note", "brake \x02" "at the\tboard\nthen"}});
  corners.push_back({{"n", 2}, {"dist", 300}, {"note", "\x01\x02"}});       // only control characters
  corners.push_back({{"n", 100}, {"dist", 400}, {"note", "bad number"}});   // n outside 0..99
  corners.push_back({{"n", 3}, {"dist", 50000}, {"note", "too far"}});      // dist outside the lap range
  // With T1 these make 62 acceptable corners, two over the limit of 60, so c59 and c60 are
  // dropped. The three refused corners before them do not use up places.
  for (int i = 0; i < 61; ++i) corners.push_back({{"n", i % 100}, {"dist", 500 + i}, {"note", "c" + std::to_string(i)}});
  const json body{{"trackId", 55}, {"track", "Test Ring\x07"}, {"general", general}, {"corners", corners}};
  HttpResponse res = r.call("POST", "/api/notes", body.dump());
  ASSERT_EQ(res.status, 200);
  const json stored = json::parse(home.bytes("notes.json"))["55"];
  EXPECT_EQ(stored["track"], "Test Ring");
  EXPECT_EQ(stored["general"].get<std::string>(), general.substr(0, 4000)) << "2000 characters, not bytes";
  ASSERT_EQ(stored["corners"].size(), 60u);
  EXPECT_EQ(stored["corners"][0]["name"], "T1");
  EXPECT_EQ(stored["corners"][0]["note"], "brake at theboard\nthen");
  EXPECT_EQ(stored["corners"][1]["note"], "c0");
  EXPECT_EQ(stored["corners"][59]["note"], "c58") << "the 60th kept corner is the last";
  EXPECT_FALSE(stored["updated"].get<std::string>().empty());
  EXPECT_EQ(json::parse(res.body)["notes"]["55"]["track"], "Test Ring");

  // Nothing left to keep: the track's entry goes.
  res = r.call("POST", "/api/notes", R"({"trackId":55,"general":"  \u0003 ","corners":[{"n":1,"dist":5,"note":""}]})");
  ASSERT_EQ(res.status, 200);
  // A corner with a valid number and distance but no text does not keep the record alive, and
  // neither does a general note of spaces and control characters.
  EXPECT_FALSE(json::parse(res.body)["notes"].contains("55"));
  EXPECT_FALSE(json::parse(home.bytes("notes.json")).contains("55"));
}

TEST(TrackBookRoute, MostRecentlyUpdatedFirst) {
  lapsim::journalHome home;
  {
    // bookLocked() is used with the journal lock held; the block gives the lock back before the
    // route is called on this same thread.
    std::lock_guard lock(journalMu());
    // By key "1:1" comes before "2:1", so finding B first below shows that the order follows the
    // update time.
    bookLocked()["1:1"] = bookEntry{"A", "", 1, "T", 1, 3, 90, 0, 0, 0, 0, "2026-01-01T10:00:00Z", ""};
    bookLocked()["2:1"] = bookEntry{"B", "", 2, "T", 1, 3, 91, 0, 0, 0, 0, "2026-02-01T10:00:00Z", ""};
  }
  routes r;
  const json j = json::parse(r.call("GET", "/api/trackbook").body);
  ASSERT_EQ(j["entries"].size(), 2u);
  EXPECT_EQ(j["entries"][0]["car"], "B");
}

TEST(CleanText, Cases) {
  // Here max counts characters: three two-byte letters with a max of 2 come out as two letters,
  // four bytes.
  struct tc {
    std::string in;
    size_t max;
    std::string out;
  };
  const tc cases[] = {
      {"  plain  ", 10, "plain"},
      {"a\x01" "b\tc\nd\r", 10, "abc\nd"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9"},
      {"broken \xC3 utf8 \xFF", 40, "broken  utf8"},
      {"\n\n text \n", 10, "text"},
      {"\xE2\x80\x83wide space\xE3\x80\x80", 20, "wide space"},
  };
  for (const tc& c : cases) EXPECT_EQ(cleanText(c.in, c.max), c.out) << c.in;
  // utf8Prefix counts bytes and never splits a character: byte 3 falls inside the é, so the cut
  // moves back to 2. When even the first character does not fit, the result is empty.
  EXPECT_EQ(utf8Prefix("ab\xC3\xA9", 3), "ab");
  EXPECT_EQ(utf8Prefix("ab\xC3\xA9", 4), "ab\xC3\xA9");
  EXPECT_EQ(utf8Prefix("\xF0\x9F\x8F\x81x", 2), "");
}

TEST(RaceSummary, Headlines) {
  raceReport r;
  r.start = 7;
  r.finish = 3;
  // The bracket holds start minus finish, so places gained are positive: 7 - 3 = +4, and 1 - 2 =
  // -1 below. With no change it is left out.
  EXPECT_EQ(raceHeadline(r), "P3 (+4)");
  r.start = 1;
  r.finish = 2;
  EXPECT_EQ(raceHeadline(r), "P2 (-1)");
  r.start = 5;
  r.finish = 5;
  EXPECT_EQ(raceHeadline(r), "P5");
  // The finish position is still 5 here, so this shows that a DNF takes precedence over it.
  r.dnf = true;
  EXPECT_EQ(raceHeadline(r), "DNF");
}

}  // namespace
}  // namespace vt

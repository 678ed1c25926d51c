/*
 * Exercises installSetup on a real temporary folder that already holds a setup under the wanted
 * name. Each write step is made to fail in turn, and the folder must then look as it did before. A
 * last round without faults checks the numbered name, the permissions and that a repeat adds no
 * file. The rounds share one folder, so something left by a failed round would show in the later
 * ones.
 */
#include "online/community.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "testutil.h"

namespace vt {
namespace {

namespace fs = std::filesystem;

std::string contentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<none>";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sorted because directory_iterator gives no fixed order. A blank sorts before a dot, so "Fast
// 2.sto" comes before "Fast.sto".
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CommunitySetups, AFailedWriteLeavesNoPartialSetupAndTheOthersByteForByte) {
  test::TempHome home;
  fs::path folder = fs::path(home.path) / "mx5 mx52016" / "Vantor Community";
  fs::create_directories(folder);
  // A folder the game could not read is opened up to it by the first install.
  fs::permissions(folder, fs::perms(0700));
  // The length is given because the text holds a zero byte, at which a plain C string would end.
  // The 24 bytes are the 23 written ones and the literal's closing zero.
  const std::string mine = std::string("\x01\x02 driver's own setup\0\xff", 24);
  std::ofstream(folder / "Fast.sto", std::ios::binary) << mine;
  const std::string shared(64 * 1024, '\x5a');

  for (auto step : {platform::writeStep::open, platform::writeStep::write, platform::writeStep::sync,
                    platform::writeStep::rename}) {
    // The fault ends with the loop's scope, so the install after the loop runs without one.
    platform::scopedWriteFault fault(platform::failStepFor(step, "/Fast 2.sto"));
    std::string err;
    EXPECT_EQ(installSetup(home.path, "mx5 mx52016", "Fast", "", shared, err), "") << static_cast<int>(step);
    EXPECT_EQ(err, "could not write the setup") << static_cast<int>(step);
    EXPECT_EQ(contentOf(folder / "Fast.sto"), mine) << static_cast<int>(step);
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"Fast.sto"}) << "no partial or temporary file";
  }

  std::string err;
  // "Fast.sto" is taken by other bytes, hence the 2. The failed rounds used up no number.
  EXPECT_EQ(installSetup(home.path, "mx5 mx52016", "Fast", "", shared, err), "mx5 mx52016/Vantor Community/Fast 2.sto");
  EXPECT_EQ(err, "");
  EXPECT_EQ(contentOf(folder / "Fast 2.sto"), shared);
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::status(folder / "Fast 2.sto").permissions() & fs::perms::all, fs::perms(0644));
  // The same setup again is found rather than written twice.
  EXPECT_EQ(installSetup(home.path, "mx5 mx52016", "Fast", "", shared, err), "mx5 mx52016/Vantor Community/Fast 2.sto");
  EXPECT_EQ(contentOf(folder / "Fast.sto"), mine);
  EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"Fast 2.sto", "Fast.sto"}));
}

}  // namespace
}  // namespace vt

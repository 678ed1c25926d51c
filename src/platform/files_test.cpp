/*
 * Exercises replacing, appending and permissions on real files in a temporary home. Failures come
 * from scopedWriteFault, which makes a chosen step fail for as long as the object lives, so inner
 * blocks decide which calls see the fault. After a fault the tests look at the returned error and
 * also at what is left on the disk: content, mode bits and stray temporaries.
 */
#include "platform/files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"

namespace vt::platform {
namespace {

namespace fs = std::filesystem;

std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<none>";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using test::modeOf;

// Sorted, because a directory iterator promises no order.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The length is given because the text holds a zero byte: without it the string would end after
// "old", 3 bytes instead of 11.
const std::string kOld = std::string("old\0bytes\xff\n", 11);

struct stepCase {
  writeStep step;
  const char* name;
  bool replaced;  // whether the new content is in place when this step fails
};
// In the order the writer takes them. Only syncFolder comes after the rename, so only there is the
// new content already in place.
const stepCase kSteps[] = {
    {writeStep::open, "open", false},   {writeStep::write, "write", false},
    {writeStep::sync, "sync", false},   {writeStep::rename, "rename", false},
    {writeStep::syncFolder, "syncFolder", true},
};

TEST(ReplaceFile, AFailureAtEachStepLeavesTheOldFileByteForByte) {
  test::TempHome home;
  std::string path = home.path + "/settings.json";
  for (const auto& c : kSteps) {
    // Each round starts from the same old file, written before the fault is armed. Its mode 0640
    // differs from the 0600 of the replacement, so the mode also tells which file is there.
    ASSERT_EQ(replaceFile(path, kOld, 0640), "");
    std::string err;
    {
      // Ends with this block, so the checks below and the next round's setup run without a fault.
      scopedWriteFault fault(failStepFor(c.step, "/settings.json"));
      err = replaceFile(path, "new content", 0600);
    }
    EXPECT_EQ(err, std::strerror(EIO)) << c.name;
    EXPECT_EQ(contentOf(path), c.replaced ? "new content" : kOld) << c.name;
    EXPECT_EQ(modeOf(path), c.replaced ? 0600u : 0640u) << c.name;
    EXPECT_EQ(namesIn(home.path), std::vector<std::string>{"settings.json"}) << c.name << ": no temporary left";
  }
  // A file that was not there stays absent.
  for (const auto& c : kSteps) {
    // By the time the folder is synced the rename has happened, so the file would exist.
    if (c.replaced) continue;
    scopedWriteFault fault(failStepFor(c.step, "/fresh.json"));
    EXPECT_NE(replaceFile(home.path + "/fresh.json", "x"), "") << c.name;
    EXPECT_FALSE(fs::exists(home.path + "/fresh.json")) << c.name;
    EXPECT_FALSE(fs::exists(home.path + "/fresh.json.tmp")) << c.name;
  }
  // Other paths are not affected by a hook aimed at one file.
  scopedWriteFault fault(failStepFor(writeStep::write, "/settings.json"));
  EXPECT_EQ(replaceFile(home.path + "/other.json", "fine"), "");
  EXPECT_EQ(contentOf(home.path + "/other.json"), "fine");
}

TEST(ReplaceFile, CreatesFoldersAndReplacesWhatATemporaryFromACrashLeft) {
  test::TempHome home;
  std::string path = home.path + "/a/b/store.json";
  ASSERT_EQ(replaceFile(path, "first", 0644, 0750), "");
  // Both levels were missing, so both get the folder mode; a usual umask of 022 takes nothing from
  // 0750.
  EXPECT_EQ(modeOf(home.path + "/a"), 0750u);
  EXPECT_EQ(modeOf(home.path + "/a/b"), 0750u);
  EXPECT_EQ(modeOf(path), 0644u);
  // The unnamed stream closes at the end of the statement, so its bytes are in the file before the
  // next call. They are longer than "second", so a temporary that was not emptied would show in
  // the content.
  std::ofstream(path + ".tmp") << "half of an earlier write";
  ASSERT_EQ(replaceFile(path, "second"), "");
  EXPECT_EQ(contentOf(path), "second");
  EXPECT_EQ(namesIn(home.path + "/a/b"), std::vector<std::string>{"store.json"});
  // Something that cannot be a file's folder is an error, and nothing is written.
  std::ofstream(home.path + "/plain") << "a file";
  EXPECT_NE(replaceFile(home.path + "/plain/x.json", "x"), "");
  EXPECT_EQ(contentOf(home.path + "/plain"), "a file");
}

TEST(FileWriter, PiecesTakeTheOldFilesPlaceOnlyAtCommit) {
  test::TempHome home;
  std::string path = home.path + "/program";
  ASSERT_EQ(replaceFile(path, kOld, 0755), "");
  {
    fileWriter w;
    ASSERT_EQ(w.open(path, 0755), "");
    ASSERT_EQ(w.write("new "), "");
    ASSERT_EQ(w.write("program"), "");
    EXPECT_EQ(modeOf(path + ".tmp"), 0600u) << "only the owner's until it is committed";
    EXPECT_EQ(contentOf(path), kOld);
    // Dropped without a commit (a checksum that did not match): the old file stays.
  }
  EXPECT_EQ(contentOf(path), kOld);
  EXPECT_EQ(namesIn(home.path), std::vector<std::string>{"program"});

  // A failed write in the middle: the rest is refused and commit reports the failure.
  int writes = 0;
  {
    // The && counts write steps only: the first makes writes 1 and passes, the second makes it 2
    // and fails.
    scopedWriteFault fault([&](std::string_view, writeStep step) { return step == writeStep::write && ++writes == 2; });
    fileWriter w;
    ASSERT_EQ(w.open(path, 0755), "");
    EXPECT_EQ(w.write("one "), "");
    EXPECT_NE(w.write("two "), "");
    // Answered from the stored error before the hook is asked, which is why writes stays at 2
    // below.
    EXPECT_NE(w.write("three"), "");
    EXPECT_NE(w.commit(), "");
  }
  EXPECT_EQ(writes, 2) << "nothing is written after a failure";
  EXPECT_EQ(contentOf(path), kOld);
  EXPECT_EQ(namesIn(home.path), std::vector<std::string>{"program"});

  fileWriter w;
  ASSERT_EQ(w.open(path, 0755), "");
  ASSERT_EQ(w.write("new program"), "");
  ASSERT_EQ(w.commit(), "");
  EXPECT_EQ(contentOf(path), "new program");
  EXPECT_EQ(modeOf(path), 0755u);
  // The successful commit dropped the writer's state, so this one finds no open file.
  EXPECT_NE(w.commit(), "") << "a writer commits once";
}

TEST(AppendFile, AppendsKeepWhatWasThereAndAFailedOneIsReported) {
  test::TempHome home;
  std::string path = home.path + "/vantor.log";
  {
    appendFile f;
    ASSERT_EQ(f.open(path, 0600), "");
    EXPECT_EQ(f.append("first\n"), "");
  }
  appendFile f;
  ASSERT_EQ(f.open(path, 0600), "");
  EXPECT_TRUE(f.isOpen());
  EXPECT_EQ(f.append("second\n"), "");
  {
    scopedWriteFault fault(failStepFor(writeStep::write, "/vantor.log"));
    // The hook fails before any byte is written, so "lost" leaves no trace in the content checked
    // below.
    EXPECT_EQ(f.append("lost\n"), std::strerror(EIO));
    appendFile g;
    EXPECT_EQ(g.open(path), "") << "only writes fail";
  }
  // The same object goes on after the failed append, without being opened again.
  EXPECT_EQ(f.append("third\n"), "");
  EXPECT_EQ(contentOf(path), "first\nsecond\nthird\n");
  EXPECT_EQ(modeOf(path), 0600u);
  {
    scopedWriteFault fault(failStepFor(writeStep::open, "/other.log"));
    appendFile g;
    // The fault strikes before the system is asked to create the file, so none exists afterwards.
    EXPECT_NE(g.open(home.path + "/other.log"), "");
    EXPECT_FALSE(g.isOpen());
    EXPECT_NE(g.append("x"), "");
  }
  EXPECT_FALSE(fs::exists(home.path + "/other.log"));
}

}  // namespace
}  // namespace vt::platform

namespace vt::platform {
namespace {

TEST(PrivateFiles, OnlyTheOwnerKeepsAccess) {
  test::TempHome home;
  const std::string dir = home.path + "/shared";
  const std::string file = dir + "/notes.txt";
  ASSERT_EQ(makeFolders(dir, 0755), "");
  ASSERT_EQ(replaceFile(file, "x", 0644), "");
  // Others still have access: 0755 leaves 055 under the mask 077, and 0644 leaves 044.
  EXPECT_FALSE(isPrivate(dir));
  EXPECT_FALSE(isPrivate(file));
  ASSERT_EQ(makePrivate(dir), "");
  // The folder is already 0700 here; its owner can still reach the file inside.
  ASSERT_EQ(makePrivate(file), "");
  EXPECT_EQ(modeOf(dir), 0700u) << "the owner still lists and enters the folder";
  EXPECT_EQ(modeOf(file), 0600u) << "and reads and changes the file";
  EXPECT_TRUE(isPrivate(dir));
  EXPECT_TRUE(isPrivate(file));
  EXPECT_NE(makePrivate(home.path + "/missing"), "");
  // A missing path counts as not private rather than as an error, since isPrivate has only true
  // and false to answer with.
  EXPECT_FALSE(isPrivate(home.path + "/missing"));
}

}  // namespace
}  // namespace vt::platform

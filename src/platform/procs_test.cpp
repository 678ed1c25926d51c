/*
 * Checks the two text parsers against fixed samples of /proc content, then the tree sample against
 * a real child process. The parser tests need no particular machine state, while the tree test
 * reads the live /proc.
 */
#include "platform/procs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "platform/child.h"

namespace vt::platform {
namespace {

TEST(ProcessStat, ReadsTheFieldsAfterANameWithBlanksAndParentheses) {
  // A web engine process names itself with blanks; a program may put ") " into its own name.
  const std::string line =
      "4242 (Web (Content) x) S 4100 4242 3297 0 -1 4194560 29876 0 12 0 1234 567 0 0 20 -5 31 0 348014 "
      "1863929856 43210 18446744073709551615 1 1 0 0 0 0 0 4096 1260 0 0 0 17 3 0 0 0 0 0\n";
  processStat s;
  ASSERT_TRUE(parseProcessStat(line, s));
  EXPECT_EQ(s.pid, 4242);
  // The name runs to the last ')'; stopping at the first would give "Web (Content".
  EXPECT_EQ(s.name, "Web (Content) x");
  EXPECT_EQ(s.state, 'S');
  EXPECT_EQ(s.parent, 4100);
  // Fields 14 and 15 add up to 1801 ticks. The -1 and -5 before and after them do not fit an
  // unsigned number, and the parser must pass over them.
  EXPECT_EQ(s.cpuTicks, 1234u + 567u);
  EXPECT_EQ(s.startTicks, 348014u);
  EXPECT_EQ(s.residentPages, 43210);
}

TEST(ProcessStat, RefusesWhatIsNotAWholeStatusLine) {
  // These fail in turn for a missing or unclosed name, too few fields, a pid that is no number,
  // and "abc" in field 14, which is needed for the processor time.
  for (const char* bad : {"", "4242", "4242 (cut", "4242 (name) S 1 2 3", "x (name) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21",
                          "4242 (name) S 1 1 1 0 -1 0 0 0 0 0 abc 5 0 0 20 0 1 0 100 2000 30"}) {
    processStat s;
    EXPECT_FALSE(parseProcessStat(bad, s)) << bad;
  }
}

TEST(MemoryRollup, ReadsProportionalResidentAndPrivateSizes) {
  const std::string rollup =
      "5597147f6000-7ffe93976000 ---p 00000000 00:00 0                          [rollup]\n"
      "Rss:              117940 kB\n"
      "Pss:               61234 kB\n"
      "Pss_Dirty:         40000 kB\n"
      "Pss_Anon:          39000 kB\n"
      "Shared_Clean:      50000 kB\n"
      "Shared_Dirty:       1000 kB\n"
      "Private_Clean:      6000 kB\n"
      "Private_Dirty:     60940 kB\n"
      "SwapPss:               0 kB\n";
  processMemory m;
  ASSERT_TRUE(parseMemoryRollup(rollup, m));
  // Keys must match in full, or Pss_Dirty and Pss_Anon would overwrite the 61234 of Pss.
  EXPECT_EQ(m.proportionalBytes, 61234LL * 1024);
  EXPECT_EQ(m.residentBytes, 117940LL * 1024);
  EXPECT_EQ(m.privateBytes, (6000LL + 60940) * 1024);

  processMemory none;
  EXPECT_FALSE(parseMemoryRollup("", none));
  EXPECT_FALSE(parseMemoryRollup("Rss: 12 kB\nPss_Anon: 3 kB\n", none)) << "no Pss line";
}

// The tree holds this process first and a child it started, and not the processes beside it.
TEST(OwnTree, HoldsThisProcessAndItsChildren) {
  pipedChild sleeper = startWithErrorPipe("/bin/sleep", {"1000"});
  ASSERT_GT(sleeper.pid, 0);
  treeSample t = sampleOwnTree();
  // The child is ended after the sample, which leaves out ended processes, but before the
  // assertions, because a failing ASSERT leaves the test at once and would keep the child running.
  killChild(sleeper.pid);
  waitChild(sleeper.pid);
  closeChildError(sleeper);
  ASSERT_FALSE(t.processes.empty());
  EXPECT_EQ(t.processes.front().pid, static_cast<long>(::getpid()));
  EXPECT_GT(t.processes.front().memoryBytes, 0);
  EXPECT_TRUE(t.processes.front().proportional);
  EXPECT_GT(t.processes.front().ageSeconds, 0);
  auto child = std::find_if(t.processes.begin(), t.processes.end(), [&](auto& p) { return p.pid == sleeper.pid; });
  ASSERT_NE(child, t.processes.end());
  EXPECT_EQ(child->parent, static_cast<long>(::getpid()));
  EXPECT_EQ(child->args.front(), "/bin/sleep");
  // The walk goes from parent to child only, so the process that started this test must not
  // appear.
  for (auto& p : t.processes) EXPECT_NE(p.pid, static_cast<long>(::getppid()));
}

}  // namespace
}  // namespace vt::platform

#include "platform/wake.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace vt::platform {
namespace {

std::string testName(const char* what) {
  return std::string("Local\\vantor-test-") + what + "-" + std::to_string(::getpid());
}

// What the bridge does for each update: one byte into the FIFO.
void poke(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "x", 1), 1);
  ::close(fd);
}

TEST(WakeHandle, WaitsForTheWritersBytesAndRemovesItsFifo) {
  const std::string name = testName("wake");
  const std::string path = wakeFifoPath(name);
  wakeHandle w;
  EXPECT_FALSE(w.isOpen());
  EXPECT_FALSE(w.wait(10));  // nothing to wait on

  ASSERT_TRUE(w.open(name));
  EXPECT_TRUE(std::filesystem::is_fifo(path));
  EXPECT_FALSE(w.wait(0));
  poke(path);
  poke(path);
  EXPECT_TRUE(w.wait(1000));
  EXPECT_FALSE(w.wait(0)) << "one wait takes every byte that came";

  // A move hands the FIFO over; the moved-from handle no longer waits on it and does not remove it.
  wakeHandle moved = std::move(w);
  EXPECT_FALSE(w.isOpen());
  w.close();
  EXPECT_TRUE(std::filesystem::is_fifo(path));
  poke(path);
  EXPECT_TRUE(moved.wait(1000));

  moved.close();
  EXPECT_FALSE(moved.isOpen());
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(WakeHandle, LeavesAFileThatIsNoFifoAlone) {
  const std::string name = testName("notfifo");
  const std::string path = wakeFifoPath(name);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  wakeHandle w;
  EXPECT_FALSE(w.open(name));
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace vt::platform

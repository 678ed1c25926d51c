#include "platform/shm.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/procs.h"

namespace vt::platform {
namespace {

// A test-only object name, so that these tests never touch a simulation's real names.
std::string testName(const char* what) { return std::string("Local\\vantor-test-") + what + "-" + std::to_string(::getpid()); }

TEST(SharedMemory, WindowsNamesBecomePosixNames) {
  EXPECT_EQ(objectName("Local\\IRSDKMemMapFileName"), "/IRSDKMemMapFileName");
  EXPECT_EQ(objectName("Global\\acpmf_physics"), "/acpmf_physics");
  EXPECT_EQ(objectName("LMU_Data"), "/LMU_Data");
  EXPECT_EQ(objectName("Local\\a/b"), "/a_b");
}

TEST(SharedMemory, OpensWholeObjectsReadOnly) {
  std::string name = testName("shm");
  std::string posix = objectName(name);
  sharedView v;
  EXPECT_EQ(v.open(name), shmResult::missing);
  EXPECT_FALSE(v.isOpen());

  int fd = ::shm_open(posix.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  // Created but not sized yet: nothing can be read.
  EXPECT_EQ(v.open(name), shmResult::unmappable);
  ASSERT_EQ(::ftruncate(fd, 10000), 0);
  void* w = ::mmap(nullptr, 10000, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(w, MAP_FAILED);
  std::memcpy(w, "hello", 5);

  ASSERT_EQ(v.open(name), shmResult::ok);
  EXPECT_EQ(v.size(), 10000u);
  EXPECT_EQ(std::memcmp(v.data(), "hello", 5), 0);
  static_cast<char*>(w)[0] = 'j';  // the view is live
  EXPECT_EQ(v.bytes()[0], 'j');
  EXPECT_TRUE(v.stillSized());
  EXPECT_TRUE(v.stillValid());
  v.close();
  EXPECT_EQ(v.data(), nullptr);
  EXPECT_FALSE(v.stillSized());
  v.close();  // twice is harmless

  ::munmap(w, 10000);
  ::close(fd);
  ::shm_unlink(posix.c_str());
}

// A view owns its mapping: a move hands it over (the moved-from view is closed), and the view that goes
// out of scope lets it go, so that the object's name can be reused by a new object at once.
TEST(SharedMemory, ViewsMoveAndReleaseTheirMapping) {
  std::string name = testName("move");
  std::string posix = objectName(name);
  int fd = ::shm_open(posix.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 4096), 0);
  sharedView a;
  ASSERT_EQ(a.open(name), shmResult::ok);
  const uint8_t* mapped = a.data();
  sharedView b = std::move(a);
  EXPECT_FALSE(a.isOpen());
  EXPECT_EQ(b.data(), mapped);
  EXPECT_TRUE(b.stillValid());
  sharedView c;
  c = std::move(b);
  EXPECT_FALSE(b.isOpen());
  EXPECT_TRUE(c.stillValid());

  // Removed and made anew under the same name: the view no longer counts as valid, though its size holds.
  ::close(fd);
  ::shm_unlink(posix.c_str());
  fd = ::shm_open(posix.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 4096), 0);
  EXPECT_TRUE(c.stillSized());
  EXPECT_FALSE(c.stillValid());
  c = sharedView{};
  EXPECT_FALSE(c.isOpen());
  ::close(fd);
  ::shm_unlink(posix.c_str());
}

TEST(NamedEvent, WaitsWithATimeOut) {
  std::string name = testName("event");
  std::string posix = objectName(name);
  namedEvent e;
  EXPECT_FALSE(e.open(name));
  EXPECT_FALSE(e.wait(10));  // no event: nothing to wait on

  sem_t* s = ::sem_open(posix.c_str(), O_CREAT | O_EXCL, 0600, 0);
  ASSERT_NE(s, SEM_FAILED);
  for (int i = 0; i < 5; ++i) ::sem_post(s);  // old signals, from before the reader came
  ASSERT_TRUE(e.open(name));
  EXPECT_FALSE(e.wait(20));
  ::sem_post(s);
  namedEvent moved = std::move(e);
  EXPECT_FALSE(e.isOpen());
  EXPECT_TRUE(moved.wait(1000));
  EXPECT_FALSE(moved.wait(0));
  moved.close();
  EXPECT_FALSE(moved.wait(0));
  ::sem_close(s);
  ::sem_unlink(posix.c_str());
}

TEST(Processes, ListsTheRunningPrograms) {
  std::vector<std::string> names = processNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "tests_platform"), names.end());
}

}  // namespace
}  // namespace vt::platform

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
  EXPECT_EQ(openSharedView(name, v), shmResult::missing);

  int fd = ::shm_open(posix.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  // Created but not sized yet: nothing can be read.
  EXPECT_EQ(openSharedView(name, v), shmResult::unmappable);
  ASSERT_EQ(::ftruncate(fd, 10000), 0);
  void* w = ::mmap(nullptr, 10000, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(w, MAP_FAILED);
  std::memcpy(w, "hello", 5);

  ASSERT_EQ(openSharedView(name, v), shmResult::ok);
  EXPECT_EQ(v.size, 10000u);
  EXPECT_EQ(std::memcmp(v.data, "hello", 5), 0);
  static_cast<char*>(w)[0] = 'j';  // the view is live
  EXPECT_EQ(v.data[0], 'j');
  closeSharedView(v);
  EXPECT_EQ(v.data, nullptr);
  closeSharedView(v);  // twice is harmless

  ::munmap(w, 10000);
  ::close(fd);
  ::shm_unlink(posix.c_str());
}

TEST(NamedEvent, WaitsWithATimeOut) {
  std::string name = testName("event");
  std::string posix = objectName(name);
  namedEvent e;
  EXPECT_FALSE(openNamedEvent(name, e));
  EXPECT_FALSE(waitNamedEvent(e, 10));  // no event: nothing to wait on

  sem_t* s = ::sem_open(posix.c_str(), O_CREAT | O_EXCL, 0600, 0);
  ASSERT_NE(s, SEM_FAILED);
  for (int i = 0; i < 5; ++i) ::sem_post(s);  // old signals, from before the reader came
  ASSERT_TRUE(openNamedEvent(name, e));
  EXPECT_FALSE(waitNamedEvent(e, 20));
  ::sem_post(s);
  EXPECT_TRUE(waitNamedEvent(e, 1000));
  EXPECT_FALSE(waitNamedEvent(e, 0));
  closeNamedEvent(e);
  ::sem_close(s);
  ::sem_unlink(posix.c_str());
}

TEST(Processes, ListsTheRunningPrograms) {
  std::vector<std::string> names = processNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "tests_platform"), names.end());
}

}  // namespace
}  // namespace vt::platform

#include "platform/keystore.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gio/gio.h>

#include "secret_service.h"
#include "testutil.h"

extern char** environ;

namespace vt::platform {
namespace {

namespace fs = std::filesystem;

class Keystore : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vantor-keys-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    forgetProtectionKeys();
  }
  void TearDown() override {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    forgetProtectionKeys();
    fs::remove_all(dir_);
  }
  std::string dir_;
};

TEST_F(Keystore, RoundTripWithTheLabel) {
  std::string err;
  auto blob = protectData("{\"token\":\"s3cret\"}", "label-one", &err);
  ASSERT_TRUE(blob) << err;
  EXPECT_EQ(blob->find("s3cret"), std::string::npos);
  auto plain = unprotectData(*blob, "label-one", &err);
  ASSERT_TRUE(plain) << err;
  EXPECT_EQ(*plain, "{\"token\":\"s3cret\"}");
  EXPECT_FALSE(unprotectData(*blob, "label-two", &err)) << "another label does not open it";
  EXPECT_NE(*protectData("same", "l", &err), *protectData("same", "l", &err)) << "a fresh nonce every time";
  auto empty = protectData("", "l", &err);
  ASSERT_TRUE(empty);
  EXPECT_EQ(unprotectData(*empty, "l", &err).value_or("x"), "");
}

TEST_F(Keystore, DamagedBlobsDoNotOpen) {
  std::string err;
  std::string blob = *protectData("hello world", "l", &err);
  std::string flipped = blob;
  flipped[blob.size() / 2] ^= 1;
  EXPECT_FALSE(unprotectData(flipped, "l", &err));
  EXPECT_FALSE(err.empty());
  EXPECT_FALSE(unprotectData(blob.substr(0, blob.size() - 1), "l", &err));
  EXPECT_FALSE(unprotectData(blob.substr(0, 10), "l", &err));
  EXPECT_FALSE(unprotectData("", "l", &err));
}

TEST_F(Keystore, KeyFileIsTheUsersOnlyAndSurvivesARestart) {
  std::string err;
  std::string blob = *protectData("kept", "l", &err);
  struct stat st{};
  ASSERT_EQ(stat(protectionKeyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(protectionKeyFile().rfind(dir_, 0), 0u) << "in the user's configuration folder";
  forgetProtectionKeys();
  EXPECT_EQ(unprotectData(blob, "l", &err).value_or(""), "kept") << err;
}

TEST_F(Keystore, AnotherKeyCannotOpenIt) {
  std::string err;
  std::string blob = *protectData("mine", "l", &err);
  forgetProtectionKeys();
  fs::remove(protectionKeyFile());
  ASSERT_FALSE(unprotectData(blob, "l", &err)) << "no key at all";
  ASSERT_TRUE(protectData("new", "l", &err));  // makes a different key
  EXPECT_FALSE(unprotectData(blob, "l", &err));
}

TEST_F(Keystore, DamagedKeyFileIsNeverReplaced) {
  {
    std::ofstream(protectionKeyFile()) << "not a key\n";
  }
  std::string err;
  EXPECT_FALSE(protectData("x", "l", &err));
  EXPECT_FALSE(err.empty());
  std::ifstream in(protectionKeyFile());
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "not a key");
}

TEST_F(Keystore, UnreachableSessionBusFallsBackToTheKeyFile) {
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir_ + "/no-such-socket").c_str(), 1);
  std::string err;
  auto blob = protectData("x", "l", &err);
  ASSERT_TRUE(blob) << err;
  EXPECT_TRUE(fs::exists(protectionKeyFile()));
}

TEST_F(Keystore, SilentSessionBusDoesNotHang) {
  // A bus that accepts the connection and never answers: the call is given up after its time-out and
  // the key file is used.
  std::string sock = dir_ + "/silent-bus";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + sock).c_str(), 1);
  std::string err;
  auto blob = protectData("x", "l", &err);
  ::close(fd);
  ASSERT_TRUE(blob) << err;
  EXPECT_TRUE(fs::exists(protectionKeyFile()));
}

// A private session bus with a real Secret Service (GNOME Keyring) on it, for as long as it lives.
class PrivateKeyring {
 public:
  explicit PrivateKeyring(const std::string& dir) {
    for (const char* sub : {"/home", "/data", "/run"}) fs::create_directories(dir + sub);
    fs::permissions(dir + "/run", fs::perms::owner_all);
    setenv("HOME", (dir + "/home").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir + "/run").c_str(), 1);
    // Our own child, so that it is ended and reaped here; it prints its address on our pipe.
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    busPid_ = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, -1, out[1]);
    ::close(out[1]);
    std::string address;
    char c;
    while (busPid_ > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') address += c;
    ::close(out[0]);
    if (address.empty()) return;
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    // The keyring daemon reads the password of the login keyring it creates from its standard input.
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    keyringPid_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, in[0], -1);
    ::close(in[0]);
    const char pw[] = "test-only";
    bool written = ::write(in[1], pw, sizeof pw - 1) == static_cast<ssize_t>(sizeof pw - 1);
    ::close(in[1]);
    // Ready once our daemon owns the Secret Service's name (asked without starting one through the bus's
    // own activation) and shows its login collection, the default one.
    for (int i = 0; i < 100 && written && keyringPid_ > 0; ++i) {
      if (std::system("dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                      "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null "
                      "| grep -q 'boolean true' && "
                      "dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
                      "org.freedesktop.DBus.Properties.Get string:org.freedesktop.Secret.Service "
                      "string:Collections 2>/dev/null | grep -q collection/login") == 0) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~PrivateKeyring() {
    if (keyringPid_ > 0) {
      kill(keyringPid_, SIGTERM);
      waitpid(keyringPid_, nullptr, 0);
    }
    if (busPid_ > 0) {
      kill(busPid_, SIGTERM);
      waitpid(busPid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }

 private:
  // Starts a program found on the search path with the given standard input and output (-1: /dev/null).
  static pid_t spawn(std::vector<std::string> args, int in, int out) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in >= 0) {
      posix_spawn_file_actions_adddup2(&fa, in, 0);
    } else {
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    if (out >= 0) {
      posix_spawn_file_actions_adddup2(&fa, out, 1);
    } else {
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }

  pid_t busPid_ = -1;
  pid_t keyringPid_ = -1;
  bool ready_ = false;
};

TEST_F(Keystore, SecretServiceHoldsTheKeyWhenOneAnswers) {
  // dbus-daemon and gnome-keyring-daemon come with the test command's packages.
  PrivateKeyring keyring(dir_ + "/keyring");
  ASSERT_TRUE(keyring.ready()) << "the private keyring did not start";
  std::string err;
  auto blob = protectData("in the keyring", "l", &err);
  ASSERT_TRUE(blob) << err;
  EXPECT_FALSE(fs::exists(protectionKeyFile())) << "no key file while the Secret Service keeps the key";
  forgetProtectionKeys();
  EXPECT_EQ(unprotectData(*blob, "l", &err).value_or(""), "in the keyring") << err;
}


// Locks or unlocks the login collection of the private GNOME Keyring on the session bus, as the desktop
// does (unlocking with the password it was made with, which is what the user types into its prompt).
bool setKeyringLocked(bool locked) {
  GError* e = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      getenv("DBUS_SESSION_BUS_ADDRESS"),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &e);
  if (!bus) {
    g_clear_error(&e);
    return false;
  }
  const char* login = "/org/freedesktop/secrets/collection/login";
  GVariant* r = nullptr;
  if (locked) {
    r = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                    "org.freedesktop.Secret.Service", "Lock", g_variant_new_parsed("([%o],)", login),
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
  } else {
    GVariant* s = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                              "org.freedesktop.Secret.Service", "OpenSession",
                                              g_variant_new("(sv)", "plain", g_variant_new_string("")),
                                              G_VARIANT_TYPE("(vo)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
    if (s) {
      const gchar* session = nullptr;
      GVariant* out = nullptr;
      g_variant_get(s, "(v&o)", &out, &session);
      static const char pw[] = "test-only";
      GVariant* secret = g_variant_new("(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                                       g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pw, sizeof pw - 1, 1), "text/plain");
      r = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                      "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
                                      g_variant_new("(o@(oayays))", login, secret), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                      nullptr, &e);
      g_variant_unref(out);
      g_variant_unref(s);
    }
  }
  bool ok = r != nullptr;
  if (r) g_variant_unref(r);
  if (e) ADD_FAILURE() << e->message;
  g_clear_error(&e);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return ok;
}

TEST_F(Keystore, ALockedGnomeKeyringIsWaitedForAndOpensWhenUnlocked) {
  // dbus-daemon and gnome-keyring-daemon come with the test command's packages.
  PrivateKeyring keyring(dir_ + "/keyring");
  ASSERT_TRUE(keyring.ready()) << "the private keyring did not start";
  std::string err;
  auto blob = protectData("in the keyring", "l", &err);
  ASSERT_TRUE(blob) << err;
  forgetProtectionKeys();
  ASSERT_TRUE(setKeyringLocked(true));

  bool waiting = false;
  EXPECT_FALSE(unprotectData(*blob, "l", &err, &waiting));
  EXPECT_TRUE(waiting) << err;
  EXPECT_EQ(protectionKeyWait(), KeyWait::locked);
  EXPECT_FALSE(protectData("x", "l", &err, &waiting));
  EXPECT_FALSE(fs::exists(protectionKeyFile()));

  // The keyring's own unlock (its prompt cannot be shown here): the watch on its signals sees it.
  ASSERT_TRUE(setKeyringLocked(false));
  EXPECT_TRUE(test::eventually([] { return protectionKeyWait() == KeyWait::none; }));
  EXPECT_EQ(unprotectData(*blob, "l", &err).value_or(""), "in the keyring") << err;
  EXPECT_FALSE(fs::exists(protectionKeyFile()));
}

}  // namespace
}  // namespace vt::platform

namespace vt::platform {
namespace {

using namespace std::chrono_literals;

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds wait = 10s) {
  auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

std::atomic<int> gKeysFound{0};

class LockedKeyring : public Keystore {
 protected:
  void SetUp() override {
    Keystore::SetUp();
    ASSERT_TRUE(service_.ready());
    setenv("DBUS_SESSION_BUS_ADDRESS", service_.address().c_str(), 1);
    static std::once_flag once;
    std::call_once(once, [] { onProtectionKeysFound([] { ++gKeysFound; }); });
  }
  test::secretService service_;
};

TEST_F(LockedKeyring, NoSecondKeyWhileLockedAndTheKeyIsBackOnUnlock) {
  std::string err;
  auto blob = protectData("kept", "l", &err);
  ASSERT_TRUE(blob) << err;
  ASSERT_EQ(service_.items(), 1u) << "the key is in the keyring";

  // The next start finds the keyring locked.
  forgetProtectionKeys();
  service_.lock();
  int found = gKeysFound;
  bool waiting = false;
  EXPECT_FALSE(unprotectData(*blob, "l", &err, &waiting));
  EXPECT_TRUE(waiting) << err;
  EXPECT_EQ(protectionKeyWait(), KeyWait::locked);
  waiting = false;
  EXPECT_FALSE(protectData("new", "l", &err, &waiting)) << "no second key while the first may come back";
  EXPECT_TRUE(waiting) << err;
  EXPECT_FALSE(fs::exists(protectionKeyFile()));
  EXPECT_EQ(service_.items(), 1u);
  ASSERT_TRUE(eventually([&] { return service_.prompts() == 1; })) << "the user is asked to unlock";

  service_.unlock();
  ASSERT_TRUE(eventually([&] { return gKeysFound > found; })) << "those who wait are told";
  EXPECT_EQ(protectionKeyWait(), KeyWait::none);
  EXPECT_EQ(unprotectData(*blob, "l", &err).value_or(""), "kept") << err;
  EXPECT_EQ(service_.prompts(), 1) << "asked once";
  EXPECT_FALSE(fs::exists(protectionKeyFile()));
}

TEST_F(LockedKeyring, AKeyringThatStopsAnsweringMakesNoKeyFile) {
  std::string err;
  auto blob = protectData("kept", "l", &err);
  ASSERT_TRUE(blob) << err;
  forgetProtectionKeys();
  // A bus that takes the connection and never answers.
  std::string sock = dir_ + "/silent-bus";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + sock).c_str(), 1);
  bool waiting = false;
  EXPECT_FALSE(protectData("new", "l", &err, &waiting));
  EXPECT_TRUE(waiting) << err;
  EXPECT_EQ(protectionKeyWait(), KeyWait::silent);
  EXPECT_FALSE(fs::exists(protectionKeyFile()));

  // It answers again: the next use finds the key.
  setenv("DBUS_SESSION_BUS_ADDRESS", service_.address().c_str(), 1);
  ASSERT_TRUE(eventually([&] { return protectionKeyWait() == KeyWait::none; }));
  EXPECT_EQ(unprotectData(*blob, "l", &err).value_or(""), "kept") << err;
  forgetProtectionKeys();
  ::close(fd);
}

}  // namespace
}  // namespace vt::platform

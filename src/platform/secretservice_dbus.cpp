// The protection key in the desktop's Secret Service (libsecret over D-Bus), and the session module's
// table. Built into the session module; the key itself and the key file stay with keystore_linux.cpp.
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/session_module.h"

namespace vt::platform {

namespace {

// How long one call to the Secret Service may take before it is given up (no answer, a prompt).
constexpr auto kServiceTimeout = std::chrono::seconds(3);

const SecretSchema* keySchema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "app.vantor.ProtectionKey";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = "purpose";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &schema;
}

// A cancellable that fires after the time-out, so that no call to the Secret Service can hang.
class Deadline {
 public:
  Deadline() : cancel_(g_cancellable_new()), timer_([this] {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kServiceTimeout, [this] { return done_; })) g_cancellable_cancel(cancel_);
  }) {}
  ~Deadline() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    timer_.join();
    g_object_unref(cancel_);
  }
  GCancellable* get() const { return cancel_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  GCancellable* cancel_;
  std::thread timer_;
};

std::string takeError(GError*& e, const char* fallback) {
  std::string msg = e && e->message ? e->message : fallback;
  g_clear_error(&e);
  return "Secret Service: " + msg;
}

GHashTable* keyAttributes() { return secret_attributes_build(keySchema(), "purpose", "file-protection", nullptr); }

}  // namespace

int dbus::secretLookup(SecretAccept accept, void* ctx, std::string* why) {
  Deadline deadline;
  GError* e = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.get(), &e);
  if (!svc) {
    *why = takeError(e, "not available");
    return -1;
  }
  GHashTable* attrs = keyAttributes();
  // Secrets of unlocked items only: a locked keyring is never unlocked here, since that would prompt.
  GList* items = secret_service_search_sync(
      svc, keySchema(), attrs, static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
      deadline.get(), &e);
  g_hash_table_unref(attrs);
  int result = 0;
  if (e) {
    *why = takeError(e, "search failed");
    result = -1;
  }
  bool locked = false;
  for (GList* l = items; l && result == 0; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (secret_item_get_locked(item)) {
      locked = true;
      continue;
    }
    SecretValue* value = secret_item_get_secret(item);
    if (!value) continue;
    gsize len = 0;
    const gchar* p = secret_value_get(value, &len);
    if (p && accept(p, len, ctx)) result = 1;
    secret_value_unref(value);
  }
  g_list_free_full(items, g_object_unref);
  g_object_unref(svc);
  if (result == 0 && locked) {
    *why = "Secret Service: the keyring is locked";
    result = -1;
  }
  return result;
}

bool dbus::secretStore(const std::string& keyText, std::string* why) {
  Deadline deadline;
  GError* e = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.get(), &e);
  if (!svc) {
    *why = takeError(e, "not available");
    return false;
  }
  SecretValue* value = secret_value_new(keyText.c_str(), static_cast<gssize>(keyText.size()), "text/plain");
  GHashTable* attrs = keyAttributes();
  gboolean ok = secret_service_store_sync(svc, keySchema(), attrs, SECRET_COLLECTION_DEFAULT,
                                          "Vantor file protection key", value, deadline.get(), &e);
  g_hash_table_unref(attrs);
  secret_value_unref(value);
  g_object_unref(svc);
  if (!ok) {
    *why = takeError(e, "could not store the key");
    return false;
  }
  return true;
}

namespace {

SessionModule makeTable() {
  SessionModule m;
  m.showDesktopNote = dbus::showDesktopNote;
  m.secretLookup = dbus::secretLookup;
  m.secretStore = dbus::secretStore;
  return m;
}

}  // namespace

}  // namespace vt::platform

// The module's only exported symbol: the table the program calls through.
extern "C" __attribute__((visibility("default"))) const vt::platform::SessionModule* vantor_session_module() {
  static const vt::platform::SessionModule table = vt::platform::makeTable();
  return &table;
}

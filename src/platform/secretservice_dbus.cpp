// The protection key in the desktop's Secret Service (libsecret over D-Bus), and the session module's
// table. Built into the session module; the key itself and the key file stay with keystore_linux.cpp.
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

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

// A connection to the Secret Service of its own for each use rather than libsecret's shared one, which
// would outlive a session bus that went away and keep answering for it. Uses are few (start-up, and a
// look after the keyring changed).
SecretService* openService(GCancellable* cancel, GError** e) {
  return secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, cancel, e);
}

// Whether an error means the Secret Service did not answer in time (rather than that there is none, or
// that it refused).
bool noAnswer(const GError* e) {
  return e && (g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED) || g_error_matches(e, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
               g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) || g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
               g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT));
}

GHashTable* keyAttributes() { return secret_attributes_build(keySchema(), "purpose", "file-protection", nullptr); }

}  // namespace

int dbus::secretLookup(SecretAccept accept, void* ctx, std::string* lockedItem, std::string* why) {
  Deadline deadline;
  GError* e = nullptr;
  SecretService* svc = openService(deadline.get(), &e);
  if (!svc) {
    int r = noAnswer(e) ? -1 : -3;
    *why = takeError(e, "not available");
    return r;
  }
  GHashTable* attrs = keyAttributes();
  // Secrets of unlocked items only: a locked keyring is never unlocked here, since that would prompt.
  GList* items = secret_service_search_sync(
      svc, keySchema(), attrs, static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
      deadline.get(), &e);
  g_hash_table_unref(attrs);
  int result = 0;
  if (e) {
    result = noAnswer(e) ? -1 : -3;
    *why = takeError(e, "search failed");
  }
  bool locked = false;
  for (GList* l = items; l && result == 0; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (secret_item_get_locked(item)) {
      if (!locked) *lockedItem = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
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
    result = -2;
  }
  return result;
}

bool dbus::secretStore(const std::string& keyText, std::string* why) {
  Deadline deadline;
  GError* e = nullptr;
  SecretService* svc = openService(deadline.get(), &e);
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

constexpr const char* kSecretsName = "org.freedesktop.secrets";
constexpr const char* kSecretsPath = "/org/freedesktop/secrets";
constexpr int kCallTimeoutMs = 3000;

// The wait under way, so that secretStopWaiting can end it from another thread.
std::mutex gWaitMu;
GMainContext* gWaitCtx = nullptr;
GMainLoop* gWaitLoop = nullptr;

struct unlockWait {
  GDBusConnection* bus = nullptr;
  GMainLoop* loop = nullptr;
  std::string item;    // the locked item ("" : any change of the Secret Service)
  std::string prompt;  // the prompt the Secret Service gave for the unlock, "" when none
  int result = 0;
};

void endWait(unlockWait& w, int result) {
  w.result = result;
  g_main_loop_quit(w.loop);
}

// Whether the item is unlocked now (false also when it cannot be asked).
bool itemUnlocked(GDBusConnection* bus, const std::string& item) {
  GVariant* r = g_dbus_connection_call_sync(bus, kSecretsName, item.c_str(), "org.freedesktop.DBus.Properties", "Get",
                                            g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Locked"),
                                            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs,
                                            nullptr, nullptr);
  if (!r) return false;
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  bool unlocked = v && g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && !g_variant_get_boolean(v);
  if (v) g_variant_unref(v);
  g_variant_unref(r);
  return unlocked;
}

// Any signal of the Secret Service (a collection's or an item's properties, CollectionChanged, a prompt's
// Completed) may be the unlock: the item is asked again. A new owner of its name means a new look.
void onSignal(GDBusConnection*, const gchar*, const gchar* path, const gchar* iface, const gchar* member,
              GVariant* params, gpointer user) {
  auto& w = *static_cast<unlockWait*>(user);
  if (g_strcmp0(iface, "org.freedesktop.DBus") == 0 && g_strcmp0(member, "NameOwnerChanged") == 0) {
    const gchar* name = nullptr;
    g_variant_get_child(params, 0, "&s", &name);
    if (g_strcmp0(name, kSecretsName) == 0) endWait(w, 0);
    return;
  }
  if (!path || !g_str_has_prefix(path, kSecretsPath)) return;
  if (w.item.empty()) return endWait(w, 0);
  if (itemUnlocked(w.bus, w.item)) endWait(w, 1);
}

// Asks the Secret Service to unlock the item; its prompt is shown to the user (the answer arrives as a
// signal). Errors are not fatal: the wait goes on, and the user may unlock the keyring some other way.
void askUnlock(unlockWait& w) {
  GVariantBuilder objects;
  g_variant_builder_init(&objects, G_VARIANT_TYPE("ao"));
  g_variant_builder_add(&objects, "o", w.item.c_str());
  GVariant* r = g_dbus_connection_call_sync(w.bus, kSecretsName, kSecretsPath, "org.freedesktop.Secret.Service", "Unlock",
                                            g_variant_new("(ao)", &objects), G_VARIANT_TYPE("(aoo)"),
                                            G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, nullptr);
  if (!r) return;
  GVariantIter* unlocked = nullptr;
  const gchar* prompt = nullptr;
  g_variant_get(r, "(ao&o)", &unlocked, &prompt);
  bool done = g_variant_iter_n_children(unlocked) > 0;
  if (!done && prompt && g_strcmp0(prompt, "/") != 0) w.prompt = prompt;
  g_variant_iter_free(unlocked);
  g_variant_unref(r);
  if (done) return endWait(w, 1);
  if (w.prompt.empty()) return;
  GVariant* p = g_dbus_connection_call_sync(w.bus, kSecretsName, w.prompt.c_str(), "org.freedesktop.Secret.Prompt", "Prompt",
                                            g_variant_new("(s)", ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                            kCallTimeoutMs, nullptr, nullptr);
  if (p) g_variant_unref(p);
}

gboolean quitLoop(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

int dbus::secretAwaitUnlock(const std::string& lockedItem, bool prompt, bool (*stopped)(), std::string* why) {
  GError* e = nullptr;
  unlockWait w;
  w.item = lockedItem;
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  {
    // A connection of its own: its signals come to this thread's loop, and a bus that never answers is
    // given up after the time-out.
    Deadline deadline;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, deadline.get(), &e);
    if (address) {
      w.bus = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, deadline.get(), &e);
      g_free(address);
    }
  }
  if (!w.bus) {
    *why = takeError(e, "no session bus");
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
    return -1;
  }
  g_dbus_connection_set_exit_on_close(w.bus, FALSE);
  w.loop = g_main_loop_new(ctx, FALSE);
  // The Secret Service's own signals, and a change of the owner of its name.
  guint sub = g_dbus_connection_signal_subscribe(w.bus, kSecretsName, nullptr, nullptr, nullptr, nullptr,
                                                 G_DBUS_SIGNAL_FLAGS_NONE, onSignal, &w, nullptr);
  guint owner = g_dbus_connection_signal_subscribe(w.bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                                                   "/org/freedesktop/DBus", kSecretsName, G_DBUS_SIGNAL_FLAGS_NONE,
                                                   onSignal, &w, nullptr);
  {
    std::lock_guard lock(gWaitMu);
    gWaitCtx = ctx;
    gWaitLoop = w.loop;
  }
  // The subscription is in place before the first question, so that no unlock between the two is missed.
  bool run = !(stopped && stopped());
  if (run && !w.item.empty() && itemUnlocked(w.bus, w.item)) {
    w.result = 1;
    run = false;
  }
  if (run && prompt && !w.item.empty()) {
    askUnlock(w);
    if (w.result == 1) run = false;
  }
  if (run) g_main_loop_run(w.loop);
  {
    std::lock_guard lock(gWaitMu);
    gWaitCtx = nullptr;
    gWaitLoop = nullptr;
  }
  g_dbus_connection_signal_unsubscribe(w.bus, sub);
  g_dbus_connection_signal_unsubscribe(w.bus, owner);
  g_dbus_connection_close_sync(w.bus, nullptr, nullptr);
  g_object_unref(w.bus);
  // Sources still queued (a stop that came late) go with the context.
  while (g_main_context_iteration(ctx, FALSE)) {
  }
  g_main_loop_unref(w.loop);
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
  return w.result;
}

void dbus::secretStopWaiting() {
  std::lock_guard lock(gWaitMu);
  if (!gWaitCtx) return;
  // An idle source rather than g_main_loop_quit: it ends the loop even when the loop has not begun
  // to run yet.
  GSource* idle = g_idle_source_new();
  g_source_set_callback(idle, quitLoop, g_main_loop_ref(gWaitLoop), reinterpret_cast<GDestroyNotify>(g_main_loop_unref));
  g_source_attach(idle, gWaitCtx);
  g_source_unref(idle);
}

namespace {

SessionModule makeTable() {
  SessionModule m;
  m.showDesktopNote = dbus::showDesktopNote;
  m.secretLookup = dbus::secretLookup;
  m.secretStore = dbus::secretStore;
  m.secretAwaitUnlock = dbus::secretAwaitUnlock;
  m.secretStopWaiting = dbus::secretStopWaiting;
  return m;
}

}  // namespace

}  // namespace vt::platform

// The module's only exported symbol: the table the program calls through.
extern "C" __attribute__((visibility("default"))) const vt::platform::SessionModule* vantor_session_module() {
  static const vt::platform::SessionModule table = vt::platform::makeTable();
  return &table;
}

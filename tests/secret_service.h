/*
 * Starts a dbus-daemon as a child process, connects to it from a thread of its own and answers the
 * keyring's method calls and property reads there. The constructor returns only once that thread
 * has tried to connect, so address() and ready() are settled by then. Calls from clients arrive in
 * onCall and reads in onGet, both working on the item map and the lock flag under one mutex. The
 * test's own thread uses the same mutex to lock, unlock and count. A locked collection answers
 * Unlock with a prompt object, and that prompt stays pending until the test calls unlock(), which
 * sends the signals a waiting client listens for.
 */
#pragma once
// A private D-Bus session bus (its own dbus-daemon) with a small freedesktop Secret Service on it, run
// inside the test process: one collection ("login", also the "default" alias) whose items are kept in
// memory, plain sessions only, and a lock that the test controls. Unlocking a locked collection through
// the service gives a prompt; the prompt completes when the test unlocks the collection (as if the user
// typed the password), with the signals a desktop keyring sends.
#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vt::test {

class secretService {
 public:
  static constexpr const char* kCollection = "/org/freedesktop/secrets/collection/login";

  secretService() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    // The child's standard output becomes the pipe, which is where --print-address=1 writes. With
    // --nofork the daemon keeps the process id that fork gave, so the destructor can signal and
    // reap it through pid_.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) ::dup2(null, 2);
      ::close(fds[0]);
      ::close(fds[1]);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    // The address is the first line the daemon prints. If the program cannot be started, the child
    // exits and the pipe ends without a line, so the address stays empty. The constructor then
    // stops before it makes a loop or a thread, and the destructor has only the child to reap.
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    address_ = line;
    if (address_.empty()) return;

    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
    thread_ = std::thread([&] {
      // GDBus delivers the calls on an object in the context that was the thread's default when
      // the object was registered. Without this push they would go to the global default context,
      // which nothing here runs.
      g_main_context_push_thread_default(ctx_);
      GError* err = nullptr;
      bus_ = g_dbus_connection_new_for_address_sync(
          address_.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &err);
      if (bus_) {
        info_ = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        // The objects go on the bus before the well-known name is asked for, so a client that
        // finds the name also finds the objects behind it.
        publish("/org/freedesktop/secrets");
        publish(kCollection);
        publish("/org/freedesktop/secrets/aliases/default");
        GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.secrets", 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
        if (r) g_variant_unref(r);
      }
      g_clear_error(&err);
      {
        // Set whether or not the connection came about, so that a failure ends the constructor's
        // wait too; ready() then tells the two apart.
        std::lock_guard lock(mu);
        ready = true;
      }
      cv.notify_all();
      g_main_loop_run(loop_);
      if (bus_) {
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
      }
      if (info_) g_dbus_node_info_unref(info_);
      g_main_context_pop_thread_default(ctx_);
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ready; });
  }

  // The order matters: the thread closes the connection and pops the context after its loop ends,
  // so it is joined before the loop and the context are released. The daemon goes last, while
  // nothing is connected from here any more, and waitpid keeps it from staying behind as a zombie.
  ~secretService() {
    if (loop_) {
      g_main_loop_quit(loop_);
      g_main_context_wakeup(ctx_);
    }
    if (thread_.joinable()) thread_.join();
    if (loop_) g_main_loop_unref(loop_);
    if (ctx_) g_main_context_unref(ctx_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The registered objects hold `this` as their user data, and the thread, the child process and
  // the GLib references have one owner, so a copy must not exist.
  secretService(const secretService&) = delete;
  secretService& operator=(const secretService&) = delete;

  // Empty when the daemon did not start.
  const std::string& address() const { return address_; }
  bool ready() const { return bus_ != nullptr; }

  // Locks the collection (as the desktop does at log-in or on a screen lock).
  void lock() {
    std::lock_guard lock(mu_);
    // No signal goes out here, unlike in unlock(): a client learns of the lock by reading Locked
    // or from the answer to its next call.
    locked_ = true;
  }
  // Unlocks it as a user answering the prompt would: a pending prompt completes, and the collection's
  // properties and the service tell of the change.
  void unlock() {
    // The flag is cleared before any signal goes out, so a client that reacts to Completed by
    // asking for a secret at once finds the collection open. Swapping the list out completes each
    // prompt once, and lets the signals be sent without holding the mutex that onCall needs. The
    // bus must be connected, see ready().
    std::vector<std::string> prompts;
    {
      std::lock_guard lock(mu_);
      locked_ = false;
      prompts.swap(prompts_);
    }
    for (auto& p : prompts) {
      // Completed carries a "dismissed" flag, FALSE here, and a variant with the result, which for
      // an unlock is the array of unlocked object paths.
      GVariant* result = g_variant_new_variant(g_variant_new_objv(std::vector<const char*>{kCollection}.data(), 1));
      g_dbus_connection_emit_signal(bus_, nullptr, p.c_str(), "org.freedesktop.Secret.Prompt", "Completed",
                                    g_variant_new("(b@v)", FALSE, result), nullptr);
    }
    // The changed values travel in the signal itself. The null for the last "as" stands for an
    // empty list of properties that changed without their value being sent.
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "Locked", g_variant_new_boolean(FALSE));
    g_dbus_connection_emit_signal(bus_, nullptr, kCollection, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                  g_variant_new("(sa{sv}as)", "org.freedesktop.Secret.Collection", &changed, nullptr),
                                  nullptr);
    g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                                  "CollectionChanged", g_variant_new("(o)", kCollection), nullptr);
  }
  // How many times the service was asked to show its unlock prompt.
  int prompts() {
    std::lock_guard lock(mu_);
    return promptsShown_;
  }
  // How many items (secrets) the collection holds.
  size_t items() {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  struct item {
    std::string label;
    std::map<std::string, std::string> attributes;
    std::string secret;
    std::string contentType;
  };

  // GDBus checks calls against this description before it hands them on: an undeclared method or
  // wrong argument types never reach onCall, and an undeclared property never reaches onGet. A new
  // method therefore needs an entry here as well as a branch there, with the same signature in
  // both.
  static constexpr const char* kIntrospection =
      "<node>"
      "<interface name='org.freedesktop.Secret.Service'>"
      "<method name='OpenSession'><arg type='s' direction='in'/><arg type='v' direction='in'/>"
      "<arg type='v' direction='out'/><arg type='o' direction='out'/></method>"
      "<method name='SearchItems'><arg type='a{ss}' direction='in'/><arg type='ao' direction='out'/>"
      "<arg type='ao' direction='out'/></method>"
      "<method name='Unlock'><arg type='ao' direction='in'/><arg type='ao' direction='out'/><arg type='o' direction='out'/></method>"
      "<method name='Lock'><arg type='ao' direction='in'/><arg type='ao' direction='out'/><arg type='o' direction='out'/></method>"
      "<method name='GetSecrets'><arg type='ao' direction='in'/><arg type='o' direction='in'/>"
      "<arg type='a{o(oayays)}' direction='out'/></method>"
      "<method name='ReadAlias'><arg type='s' direction='in'/><arg type='o' direction='out'/></method>"
      "<property name='Collections' type='ao' access='read'/>"
      "<signal name='CollectionChanged'><arg type='o'/></signal>"
      "</interface>"
      "<interface name='org.freedesktop.Secret.Collection'>"
      "<method name='CreateItem'><arg type='a{sv}' direction='in'/><arg type='(oayays)' direction='in'/>"
      "<arg type='b' direction='in'/><arg type='o' direction='out'/><arg type='o' direction='out'/></method>"
      "<method name='SearchItems'><arg type='a{ss}' direction='in'/><arg type='ao' direction='out'/></method>"
      "<property name='Items' type='ao' access='read'/><property name='Label' type='s' access='read'/>"
      "<property name='Locked' type='b' access='read'/><property name='Created' type='t' access='read'/>"
      "<property name='Modified' type='t' access='read'/>"
      "</interface>"
      "<interface name='org.freedesktop.Secret.Item'>"
      "<method name='GetSecret'><arg type='o' direction='in'/><arg type='(oayays)' direction='out'/></method>"
      "<method name='Delete'><arg type='o' direction='out'/></method>"
      "<property name='Locked' type='b' access='read'/><property name='Attributes' type='a{ss}' access='read'/>"
      "<property name='Label' type='s' access='read'/><property name='Created' type='t' access='read'/>"
      "<property name='Modified' type='t' access='read'/>"
      "</interface>"
      "<interface name='org.freedesktop.Secret.Session'><method name='Close'/></interface>"
      "<interface name='org.freedesktop.Secret.Prompt'>"
      "<method name='Prompt'><arg type='s' direction='in'/></method><method name='Dismiss'/>"
      "<signal name='Completed'><arg type='b'/><arg type='v'/></signal>"
      "</interface>"
      "</node>";

  GDBusInterfaceInfo* iface(const char* name) const { return g_dbus_node_info_lookup_interface(info_, name); }

  // Which interface an object path carries (nullptr: none).
  const char* kindOf(const std::string& path) const {
    // rfind(x, 0) == 0 tests for a prefix. The slash added to kCollection keeps the collection
    // itself apart from its items: ".../collection/login" is a Collection,
    // ".../collection/login/3" an Item, and ".../secrets/session/1" a Session.
    static const std::string root = "/org/freedesktop/secrets";
    if (path == root) return "org.freedesktop.Secret.Service";
    if (path == kCollection || path == root + "/aliases/default") return "org.freedesktop.Secret.Collection";
    if (path.rfind(std::string(kCollection) + "/", 0) == 0) return "org.freedesktop.Secret.Item";
    if (path.rfind(root + "/session/", 0) == 0) return "org.freedesktop.Secret.Session";
    if (path.rfind(root + "/prompt/", 0) == 0) return "org.freedesktop.Secret.Prompt";
    return nullptr;
  }

  // Puts an object on the bus with the interface its path names (called on the service's thread).
  void publish(const std::string& path) {
    // One pair of handlers serves all objects, which is why they look at the path, interface or
    // member name. There is no setter because the described properties are all read-only.
    static const GDBusInterfaceVTable vtable = {&secretService::onCall, &secretService::onGet, nullptr, {}};
    g_dbus_connection_register_object(bus_, path.c_str(), iface(kindOf(path)), &vtable, this, nullptr, nullptr);
  }

  // An item matches when it has at least the wanted attributes with equal values; extra ones do
  // not count against it. With {a: 1, b: 2} stored, {a: 1} matches and {a: 1, c: 3} does not. An
  // empty request matches every item.
  bool matches(const item& it, GVariant* wanted) {
    GVariantIter iter;
    g_variant_iter_init(&iter, wanted);
    const gchar *k = nullptr, *v = nullptr;
    while (g_variant_iter_next(&iter, "{&s&s}", &k, &v)) {
      auto found = it.attributes.find(k);
      if (found == it.attributes.end() || found->second != v) return false;
    }
    return true;
  }

  // The four fields are the session path, the algorithm's parameters (no bytes, as a plain session
  // has none), the secret and its content type. The secret goes as a byte array with its length,
  // so zero bytes in it survive.
  GVariant* secretOf(const item& it, const gchar* session) {
    return g_variant_new("(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                         g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, it.secret.data(), it.secret.size(), 1),
                         it.contentType.c_str());
  }

  // The builder has the full array type from the start, so an empty list still gives a valid empty
  // "ao".
  static GVariant* paths(const std::vector<std::string>& list) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("ao"));
    for (auto& p : list) g_variant_builder_add(&b, "o", p.c_str());
    return g_variant_builder_end(&b);
  }

  // Picks the branch by method name alone; the interface is not looked at, so a name that two
  // interfaces share has to be told apart by path, as SearchItems does. The mutex is held for the
  // whole call, so lock() and unlock() never fall in the middle of one. Each branch must answer
  // the invocation exactly once and return, because the answer uses it up.
  static void onCall(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* inv, gpointer user) {
    auto* self = static_cast<secretService*>(user);
    std::unique_lock lock(self->mu_);
    const std::string p = path;
    if (g_strcmp0(method, "OpenSession") == 0) {
      const gchar* algorithm = nullptr;
      GVariant* input = nullptr;
      g_variant_get(params, "(&sv)", &algorithm, &input);
      g_variant_unref(input);
      // Secrets travel unencrypted on this bus. NotSupported tells a client that offered an
      // encrypted exchange first that it may ask again for "plain".
      if (g_strcmp0(algorithm, "plain") != 0) {
        return g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.NotSupported",
                                                          "only plain sessions");
      }
      std::string s = "/org/freedesktop/secrets/session/" + std::to_string(++self->serial_);
      self->publish(s);
      return g_dbus_method_invocation_return_value(inv, g_variant_new("(@vo)", g_variant_new_variant(g_variant_new_string("")), s.c_str()));
    }
    if (g_strcmp0(method, "SearchItems") == 0) {
      GVariant* wanted = g_variant_get_child_value(params, 0);
      // The lock covers the whole collection, so at most one of the two lists gets entries.
      std::vector<std::string> open, shut;
      for (auto& [ip, it] : self->items_) {
        if (self->matches(it, wanted)) (self->locked_ ? shut : open).push_back(ip);
      }
      g_variant_unref(wanted);
      // The collection's SearchItems has a single result list, so locked items go into it too; the
      // service's method returns unlocked and locked ones separately.
      if (self->kindOf(p) == std::string("org.freedesktop.Secret.Collection")) {
        for (auto& s : shut) open.push_back(s);
        return g_dbus_method_invocation_return_value(inv, g_variant_new("(@ao)", paths(open)));
      }
      return g_dbus_method_invocation_return_value(inv, g_variant_new("(@ao@ao)", paths(open), paths(shut)));
    }
    if (g_strcmp0(method, "Unlock") == 0) {
      if (!self->locked_) {
        // An open collection needs no prompt: the paths asked for come back as unlocked, and "/"
        // is the protocol's way to say that there is no prompt object.
        GVariant* objects = g_variant_get_child_value(params, 0);
        return g_dbus_method_invocation_return_value(inv, g_variant_new("(@ao@o)", objects, g_variant_new_object_path("/")));
      }
      // Nothing is unlocked yet, so the list is empty and the client gets the path of a new
      // prompt. It is published before the answer leaves, so the client can call Prompt on it
      // right away. The path is also kept for unlock(), which sends Completed from it.
      std::string prompt = "/org/freedesktop/secrets/prompt/" + std::to_string(++self->serial_);
      self->publish(prompt);
      self->prompts_.push_back(prompt);
      return g_dbus_method_invocation_return_value(inv, g_variant_new("(@ao@o)", paths({}), g_variant_new_object_path(prompt.c_str())));
    }
    if (g_strcmp0(method, "Lock") == 0) {
      self->locked_ = true;
      GVariant* objects = g_variant_get_child_value(params, 0);
      return g_dbus_method_invocation_return_value(inv, g_variant_new("(@ao@o)", objects, g_variant_new_object_path("/")));
    }
    if (g_strcmp0(method, "Prompt") == 0) {
      // Counted here and not in Unlock, so a client that asks to unlock but never shows the prompt
      // leaves the count as it was. Completion does not follow from this call; it waits for
      // unlock().
      ++self->promptsShown_;
      return g_dbus_method_invocation_return_value(inv, nullptr);
    }
    if (g_strcmp0(method, "Dismiss") == 0 || g_strcmp0(method, "Close") == 0) {
      return g_dbus_method_invocation_return_value(inv, nullptr);
    }
    if (g_strcmp0(method, "ReadAlias") == 0) {
      return g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", kCollection));
    }
    if (g_strcmp0(method, "GetSecrets") == 0) {
      GVariantIter* wanted = nullptr;
      const gchar* session = nullptr;
      g_variant_get(params, "(ao&o)", &wanted, &session);
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a{o(oayays)}"));
      const gchar* ip = nullptr;
      // Unknown paths, and every path while the collection is locked, are left out of the answer
      // instead of failing the call, so a client may get fewer secrets than it asked for.
      while (g_variant_iter_next(wanted, "&o", &ip)) {
        auto it = self->items_.find(ip);
        if (it != self->items_.end() && !self->locked_) g_variant_builder_add(&b, "{o@(oayays)}", ip, self->secretOf(it->second, session));
      }
      g_variant_iter_free(wanted);
      return g_dbus_method_invocation_return_value(inv, g_variant_new("(@a{o(oayays)})", g_variant_builder_end(&b)));
    }
    if (g_strcmp0(method, "GetSecret") == 0) {
      const gchar* session = nullptr;
      g_variant_get(params, "(&o)", &session);
      auto it = self->items_.find(p);
      if (it == self->items_.end() || self->locked_) {
        return g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.Secret.Error.IsLocked", "locked");
      }
      return g_dbus_method_invocation_return_value(inv, g_variant_new("(@(oayays))", self->secretOf(it->second, session)));
    }
    if (g_strcmp0(method, "CreateItem") == 0) {
      if (self->locked_) {
        return g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.Secret.Error.IsLocked", "locked");
      }
      GVariant* props = nullptr;
      GVariant* secret = nullptr;
      gboolean replace = FALSE;
      // The "@" formats hand out new references to the two containers, which are released below
      // once everything needed has been copied into the item.
      g_variant_get(params, "(@a{sv}@(oayays)b)", &props, &secret, &replace);
      item it;
      GVariant* label = g_variant_lookup_value(props, "org.freedesktop.Secret.Item.Label", G_VARIANT_TYPE_STRING);
      if (label) {
        it.label = g_variant_get_string(label, nullptr);
        g_variant_unref(label);
      }
      GVariant* attrs = g_variant_lookup_value(props, "org.freedesktop.Secret.Item.Attributes", G_VARIANT_TYPE("a{ss}"));
      if (attrs) {
        GVariantIter iter;
        g_variant_iter_init(&iter, attrs);
        const gchar *k = nullptr, *v = nullptr;
        while (g_variant_iter_next(&iter, "{&s&s}", &k, &v)) it.attributes[k] = v;
        g_variant_unref(attrs);
      }
      // Field 2 of the secret's structure is its value and field 3 its content type. Both are read
      // in place from the message, so they are copied before the variants are released.
      GVariant* value = g_variant_get_child_value(secret, 2);
      gsize len = 0;
      const void* bytes = g_variant_get_fixed_array(value, &len, 1);
      it.secret.assign(static_cast<const char*>(bytes), len);
      g_variant_unref(value);
      const gchar* type = nullptr;
      g_variant_get_child(secret, 3, "&s", &type);
      it.contentType = type ? type : "";
      g_variant_unref(secret);
      g_variant_unref(props);
      std::string at;
      // Replacing needs the whole attribute map to be equal, unlike the partial match in a search:
      // {a: 1} does not replace {a: 1, b: 2}. The replaced item keeps its path, so it is not
      // registered again and paths that clients hold stay valid.
      if (replace) {
        for (auto& [ip, have] : self->items_) {
          if (have.attributes == it.attributes) at = ip;
        }
      }
      if (at.empty()) {
        at = std::string(kCollection) + "/" + std::to_string(++self->serial_);
        self->publish(at);
      }
      self->items_[at] = std::move(it);
      return g_dbus_method_invocation_return_value(inv, g_variant_new("(oo)", at.c_str(), "/"));
    }
    if (g_strcmp0(method, "Delete") == 0) {
      // Only the entry goes; the path stays registered on the bus, so the other handlers must look
      // the item up and cope with finding none.
      self->items_.erase(p);
      return g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", "/"));
    }
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }

  // The order of the tests carries meaning. Locked, Created and Modified are answered before the
  // item lookup because the collection has them too and is not in the map. What is left at the end
  // is taken to be Attributes, so a property added to the description needs its own test before
  // that point.
  static GVariant* onGet(GDBusConnection*, const gchar*, const gchar* path, const gchar* iface, const gchar* prop,
                         GError** error, gpointer user) {
    auto* self = static_cast<secretService*>(user);
    std::lock_guard lock(self->mu_);
    const std::string p = path;
    if (g_strcmp0(iface, "org.freedesktop.Secret.Service") == 0) return paths({kCollection});
    if (g_strcmp0(prop, "Locked") == 0) return g_variant_new_boolean(self->locked_);
    if (g_strcmp0(prop, "Created") == 0 || g_strcmp0(prop, "Modified") == 0) return g_variant_new_uint64(0);
    if (g_strcmp0(iface, "org.freedesktop.Secret.Collection") == 0) {
      if (g_strcmp0(prop, "Label") == 0) return g_variant_new_string("Login");
      std::vector<std::string> list;
      for (auto& [ip, it] : self->items_) list.push_back(ip);
      return paths(list);
    }
    auto it = self->items_.find(p);
    if (it == self->items_.end()) {
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT, "no such item");
      return nullptr;
    }
    if (g_strcmp0(prop, "Label") == 0) return g_variant_new_string(it->second.label.c_str());
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
    for (auto& [k, v] : it->second.attributes) g_variant_builder_add(&b, "{ss}", k.c_str(), v.c_str());
    return g_variant_builder_end(&b);
  }

  // Must stay -1 while there is no child: the destructor signals only positive ids, as kill() with
  // 0 or -1 would reach a whole group of processes.
  int pid_ = -1;
  std::string address_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  // Set by the service's thread before the constructor returns and not changed until that thread
  // ends, so it is read without the mutex.
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  std::thread thread_;
  // Guards the members below it, which the test's thread and the service's thread both use.
  std::mutex mu_;
  bool locked_ = false;
  // Shared by sessions, prompts and items, so no number is used twice: a first session is
  // session/1, a prompt after it prompt/2, and an item after that login/3.
  int serial_ = 0;
  int promptsShown_ = 0;
  // Prompts handed out by Unlock and not yet completed; unlock() empties the list.
  std::vector<std::string> prompts_;
  // Keyed by the item's object path, the same one that is registered on the bus.
  std::map<std::string, item> items_;
};

}  // namespace vt::test

#pragma once
// A private D-Bus session bus (its own dbus-daemon) with a small freedesktop notification service on it,
// run inside the test process: the service records every Notify call it receives, and for a service
// that announces "body-markup" it also records the body as a markup-reading service would show it.
#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vt::test {

struct receivedNote {
  std::string app;
  std::string icon;
  std::string title;
  std::string body;       // as received
  std::string shownBody;  // as shown: the markup's text when the service reads markup, else as received
  bool hasImage = false;  // an "image-data" hint came with it
};

class notifyService {
 public:
  // Starts dbus-daemon; `markup` says whether the service announces "body-markup". `own` false leaves
  // the bus without a notification service.
  explicit notifyService(bool markup, bool own = true) : markup_(markup) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      // Its complaints about resource limits are no concern of the tests.
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) ::dup2(null, 2);
      ::close(fds[0]);
      ::close(fds[1]);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    // The first line of its output is the bus address.
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    address_ = line;
    if (address_.empty() || !own) return;

    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
    thread_ = std::thread([&] {
      g_main_context_push_thread_default(ctx_);
      GError* err = nullptr;
      bus_ = g_dbus_connection_new_for_address_sync(
          address_.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &err);
      if (bus_) {
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        static const GDBusInterfaceVTable vtable = {&notifyService::onCall, nullptr, nullptr, {}};
        g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications", info->interfaces[0], &vtable,
                                          this, nullptr, nullptr);
        g_dbus_node_info_unref(info);
        GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
        if (r) g_variant_unref(r);
      }
      g_clear_error(&err);
      {
        std::lock_guard lock(mu);
        ready = true;
      }
      cv.notify_all();
      g_main_loop_run(loop_);
      if (bus_) {
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
      }
      g_main_context_pop_thread_default(ctx_);
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ready; });
  }

  ~notifyService() {
    if (loop_) {
      g_main_loop_quit(loop_);
      // The loop may be asleep: wake its context.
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
  notifyService(const notifyService&) = delete;
  notifyService& operator=(const notifyService&) = delete;

  const std::string& address() const { return address_; }

  // Waits until at least `n` notes arrived (or the time runs out); returns what arrived.
  std::vector<receivedNote> waitFor(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return notes_.size() >= n; });
    return notes_;
  }

 private:
  static constexpr const char* kIntrospection =
      "<node><interface name='org.freedesktop.Notifications'>"
      "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
      "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
      "<arg type='u' direction='out'/></method>"
      "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
      "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
      "</interface></node>";

  // The text a markup-reading service shows for a body: the markup parsed, its text kept.
  static std::string markupText(const std::string& body) {
    GError* err = nullptr;
    GMarkupParser parser{};
    std::string out;
    parser.text = [](GMarkupParseContext*, const gchar* t, gsize len, gpointer user, GError**) {
      static_cast<std::string*>(user)->append(t, len);
    };
    GMarkupParseContext* ctx = g_markup_parse_context_new(&parser, G_MARKUP_DEFAULT_FLAGS, &out, nullptr);
    const std::string doc = "<markup>" + body + "</markup>";
    if (!g_markup_parse_context_parse(ctx, doc.c_str(), static_cast<gssize>(doc.size()), &err) ||
        !g_markup_parse_context_end_parse(ctx, &err)) {
      out = "<not markup: " + std::string(err ? err->message : "?") + ">";
    }
    g_clear_error(&err);
    g_markup_parse_context_free(ctx);
    return out;
  }

  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* inv, gpointer user) {
    auto* self = static_cast<notifyService*>(user);
    if (g_strcmp0(method, "GetCapabilities") == 0) {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
      g_variant_builder_add(&b, "s", "body");
      if (self->markup_) g_variant_builder_add(&b, "s", "body-markup");
      g_dbus_method_invocation_return_value(inv, g_variant_new("(as)", &b));
      return;
    }
    if (g_strcmp0(method, "GetServerInformation") == 0) {
      g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "test", "vantor", "1", "1.2"));
      return;
    }
    const gchar *app = nullptr, *icon = nullptr, *title = nullptr, *body = nullptr;
    guint32 replaces = 0;
    gint32 expire = 0;
    GVariantIter* actions = nullptr;
    GVariant* hints = nullptr;
    g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &title, &body, &actions, &hints, &expire);
    receivedNote n;
    n.app = app;
    n.icon = icon;
    n.title = title;
    n.body = body;
    n.shownBody = self->markup_ ? markupText(body) : std::string(body);
    GVariant* image = g_variant_lookup_value(hints, "image-data", G_VARIANT_TYPE("(iiibiiay)"));
    n.hasImage = image != nullptr;
    if (image) g_variant_unref(image);
    g_variant_iter_free(actions);
    g_variant_unref(hints);
    {
      std::lock_guard lock(self->mu_);
      self->notes_.push_back(std::move(n));
    }
    self->cv_.notify_all();
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 1u));
  }

  bool markup_;
  int pid_ = -1;
  std::string address_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<receivedNote> notes_;
};

}  // namespace vt::test

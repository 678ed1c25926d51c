// Desktop notifications through org.freedesktop.Notifications on the D-Bus session bus (GLib's GDBus).
// Built into the session module.
#include "platform/notify.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "platform/session_module.h"

namespace vt::platform {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr int kCallTimeoutMs = 5000;

// The session bus's address: the environment's, else the usual per-user socket when it exists. Nothing
// else: a bus is never started just to show a message.
std::string sessionBusAddress() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return a;
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && *dir) {
    const std::string path = std::string(dir) + "/bus";
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      gchar* escaped = g_dbus_address_escape_value(path.c_str());
      std::string address = std::string("unix:path=") + escaped;
      g_free(escaped);
      return address;
    }
  }
  return {};
}

// Text for a D-Bus string: invalid UTF-8 is replaced rather than refused.
std::string validUTF8(const std::string& s) {
  if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return s;
  gchar* fixed = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
  std::string out(fixed);
  g_free(fixed);
  return out;
}

bool hasBodyMarkup(GDBusConnection* bus) {
  GError* err = nullptr;
  GVariant* caps = g_dbus_connection_call_sync(bus, kService, kPath, kService, "GetCapabilities", nullptr,
                                               G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                               nullptr, &err);
  if (!caps) {
    g_clear_error(&err);
    return false;
  }
  bool markup = false;
  GVariantIter* it = nullptr;
  const gchar* cap = nullptr;
  g_variant_get(caps, "(as)", &it);
  while (g_variant_iter_loop(it, "&s", &cap)) {
    if (g_strcmp0(cap, "body-markup") == 0) markup = true;
  }
  g_variant_iter_free(it);
  g_variant_unref(caps);
  return markup;
}

}  // namespace

bool dbus::showDesktopNote(const DesktopNote& note) {
  const std::string address = sessionBusAddress();
  if (address.empty()) return false;
  GError* err = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (!bus) {
    g_clear_error(&err);
    return false;
  }

  // The title is plain text by the protocol. The body is read as markup by services that announce
  // "body-markup": then it is escaped, so that "&", "<" and ">" show as themselves.
  std::string body = validUTF8(note.body);
  if (hasBodyMarkup(bus)) {
    gchar* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
    body = escaped;
    g_free(escaped);
  }
  const std::string title = validUTF8(note.title);
  const std::string app = validUTF8(note.app);

  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  const size_t want = static_cast<size_t>(note.iconSize) * static_cast<size_t>(note.iconSize) * 4;
  if (note.iconSize > 0 && note.iconRGBA.size() == want) {
    GVariant* pixels = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, note.iconRGBA.data(), want, 1);
    g_variant_builder_add(&hints, "{sv}", "image-data",
                          g_variant_new("(iiibii@ay)", note.iconSize, note.iconSize, note.iconSize * 4, TRUE, 8, 4,
                                        pixels));
  }
  GVariant* args = g_variant_new("(susssasa{sv}i)", app.c_str(), 0u, "", title.c_str(), body.c_str(), nullptr,
                                 &hints, -1);
  GVariant* reply = g_dbus_connection_call_sync(bus, kService, kPath, kService, "Notify", args,
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                nullptr, &err);
  const bool ok = reply != nullptr;
  if (reply) g_variant_unref(reply);
  g_clear_error(&err);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return ok;
}

}  // namespace vt::platform

// The desktop's windows through X11 (XCB): the program's own connection, used from any thread under
// one lock. XCB returns errors with each reply instead of through a process-wide handler, so a window
// that vanishes between two requests costs nothing, and the web windows' own X11 connection (GDK's) is
// left alone.
#include "platform/desktop.h"

#include <fcntl.h>
#include <xcb/randr.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace vt::platform {

namespace {

// Lists, measures, moves, styles, shows and closes desktop windows, and reports the monitor
// layout, by talking to the X server. Each public function takes gMu and gets the connection from
// connLocked, which also fills the root window, its size and the atoms that the helpers use, so no
// helper may run before it. Waiting for a reply also sends what is queued; the functions that
// change a window end with xcb_flush instead, as their last requests have no reply. Windows may
// vanish at any moment, so null replies are ordinary.
enum AtomName {
  aClientList,
  aWmName,
  aUtf8,
  aPid,
  aState,
  aStateAbove,
  aOpacity,
  aProtocols,
  aDelete,
  aWmCheck,
  aCount
};
// The order must match AtomName, whose values index both this table and gAtoms. An enumerator
// added without its name would leave a null pointer here, on which strlen in connLocked would
// crash.
const char* const kAtomNames[aCount] = {"_NET_CLIENT_LIST", "_NET_WM_NAME",           "UTF8_STRING",
                                        "_NET_WM_PID",      "_NET_WM_STATE",          "_NET_WM_STATE_ABOVE",
                                        "_NET_WM_WINDOW_OPACITY", "WM_PROTOCOLS",     "WM_DELETE_WINDOW",
                                        "_NET_SUPPORTING_WM_CHECK"};

// Guards the connection and the values below; it is held across a whole exchange of requests and
// replies.
std::mutex gMu;
xcb_connection_t* gConn = nullptr;
xcb_window_t gRoot = 0;
// The screen's size in pixels as read when the connection was made; screenLayout falls back to it
// when no monitors are reported.
int gRootW = 0, gRootH = 0;
// Atom numbers belong to one run of the server, so they are fetched again with each new
// connection.
xcb_atom_t gAtoms[aCount] = {};

// The connection (made on first use, made again after the server went away); null without a display.
// The caller holds gMu.
xcb_connection_t* connLocked() {
  // A connection in the error state never recovers, but it must still be disconnected to free it.
  if (gConn && xcb_connection_has_error(gConn)) {
    xcb_disconnect(gConn);
    gConn = nullptr;
  }
  if (gConn) return gConn;
  const char* d = std::getenv("DISPLAY");
  if (!d || !*d) return nullptr;
  int screenNum = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screenNum);
  // xcb_connect reports failure through the error state rather than by null, and even a failed
  // connection has to be released. Nothing is remembered about the failure, so the next call tries
  // again.
  if (!c || xcb_connection_has_error(c)) {
    if (c) xcb_disconnect(c);
    return nullptr;
  }
  // Programs started later must not inherit the connection.
  int fd = xcb_get_file_descriptor(c);
  if (int fl = ::fcntl(fd, F_GETFD); fl >= 0) ::fcntl(fd, F_SETFD, fl | FD_CLOEXEC);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  // Steps to the screen that DISPLAY names: with ":0.1" screenNum is 1 and the loop advances once.
  // If the server has fewer screens, rem reaches 0 and the connection is given up.
  for (int i = 0; i < screenNum && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    xcb_disconnect(c);
    return nullptr;
  }
  gRoot = it.data->root;
  gRootW = it.data->width_in_pixels;
  gRootH = it.data->height_in_pixels;
  xcb_intern_atom_cookie_t cookies[aCount];
  // All names are sent before the first reply is awaited, so the whole table costs about one round
  // trip. The 0 lets the server create names it doesn't know yet.
  for (int i = 0; i < aCount; ++i)
    cookies[i] = xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(kAtomNames[i])), kAtomNames[i]);
  for (int i = 0; i < aCount; ++i) {
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, cookies[i], nullptr);
    gAtoms[i] = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    free(r);
  }
  // Set last, so that the early returns above leave gConn null and no half-prepared connection is
  // ever handed out.
  gConn = c;
  return c;
}

// The 32-bit items of a property reply.
std::vector<uint32_t> items32(xcb_get_property_reply_t* r) {
  std::vector<uint32_t> out;
  // A window that is gone gives a null reply and an absent property gives format 0; both end as an
  // empty list.
  if (!r || r->format != 32) return out;
  auto* p = static_cast<uint32_t*>(xcb_get_property_value(r));
  // The length is in bytes, so 12 bytes make three items.
  out.assign(p, p + xcb_get_property_value_length(r) / 4);
  return out;
}

// The value has no terminating zero, hence the explicit length. Empty text makes desktopWindows
// try the older title property.
std::string text8(xcb_get_property_reply_t* r) {
  if (!r || r->format != 8) return {};
  return std::string(static_cast<const char*>(xcb_get_property_value(r)),
                     static_cast<size_t>(xcb_get_property_value_length(r)));
}

// Whether a window manager runs (it names its check window on the root).
bool haveWindowManager(xcb_connection_t* c) {
  xcb_get_property_reply_t* r =
      xcb_get_property_reply(c, xcb_get_property(c, 0, gRoot, gAtoms[aWmCheck], XCB_ATOM_WINDOW, 0, 1), nullptr);
  bool yes = r && r->format == 32 && xcb_get_property_value_length(r) >= 4;
  free(r);
  return yes;
}

void sendToRoot(xcb_connection_t* c, xcb_window_t w, xcb_atom_t type, uint32_t d0, uint32_t d1, uint32_t d2,
                uint32_t d3) {
  xcb_client_message_event_t e;
  std::memset(&e, 0, sizeof e);
  e.response_type = XCB_CLIENT_MESSAGE;
  e.format = 32;
  e.window = w;
  e.type = type;
  e.data.data32[0] = d0;
  e.data.data32[1] = d1;
  e.data.data32[2] = d2;
  e.data.data32[3] = d3;
  xcb_send_event(c, 0, gRoot, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&e));
}

// Without a sibling in the request, "above" means the top of the stack. The request is only
// queued; the caller flushes.
void raiseLocked(xcb_connection_t* c, xcb_window_t w) {
  uint32_t above = XCB_STACK_MODE_ABOVE;
  xcb_configure_window(c, w, XCB_CONFIG_WINDOW_STACK_MODE, &above);
}

}  // namespace

bool desktopAvailable() {
  std::lock_guard lock(gMu);
  return connLocked() != nullptr;
}

// Works in rounds: the window list, then the process ids, then state and titles for the windows
// that are left. An empty `pids` accepts every window.
std::vector<DesktopWindow> desktopWindows(const std::vector<long>& pids) {
  std::vector<DesktopWindow> out;
  std::lock_guard lock(gMu);
  xcb_connection_t* c = connLocked();
  if (!c) return out;

  std::vector<xcb_window_t> all;
  {
    // The length counts 32-bit units, so up to 65536 windows are read.
    auto* r = xcb_get_property_reply(
        c, xcb_get_property(c, 0, gRoot, gAtoms[aClientList], XCB_ATOM_WINDOW, 0, 1 << 16), nullptr);
    for (uint32_t w : items32(r)) all.push_back(w);
    free(r);
  }
  if (all.empty()) {
    // No window manager: the top-level windows are the root's children.
    auto* r = xcb_query_tree_reply(c, xcb_query_tree(c, gRoot), nullptr);
    if (r) {
      xcb_window_t* kids = xcb_query_tree_children(r);
      all.assign(kids, kids + xcb_query_tree_children_length(r));
      free(r);
    }
  }

  // Every request of a round goes out before the first reply is read.
  std::vector<xcb_get_property_cookie_t> pidCookies;
  pidCookies.reserve(all.size());
  for (xcb_window_t w : all) pidCookies.push_back(xcb_get_property(c, 0, w, gAtoms[aPid], XCB_ATOM_CARDINAL, 0, 1));
  std::vector<std::pair<xcb_window_t, long>> wanted;
  for (size_t i = 0; i < all.size(); ++i) {
    auto* r = xcb_get_property_reply(c, pidCookies[i], nullptr);
    auto v = items32(r);
    free(r);
    // 0 stands for a window that doesn't state its process; it passes only when no filter is
    // given.
    long pid = v.empty() ? 0 : static_cast<long>(v[0]);
    if (!pids.empty() && (pid == 0 || std::find(pids.begin(), pids.end(), pid) == pids.end())) continue;
    wanted.emplace_back(all[i], pid);
  }

  std::vector<xcb_get_window_attributes_cookie_t> attrCookies;
  std::vector<xcb_get_property_cookie_t> nameCookies, oldNameCookies;
  for (auto& [w, pid] : wanted) {
    attrCookies.push_back(xcb_get_window_attributes(c, w));
    nameCookies.push_back(xcb_get_property(c, 0, w, gAtoms[aWmName], gAtoms[aUtf8], 0, 256));
    oldNameCookies.push_back(xcb_get_property(c, 0, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 0, 256));
  }
  for (size_t i = 0; i < wanted.size(); ++i) {
    DesktopWindow d;
    d.id = wanted[i].first;
    d.pid = wanted[i].second;
    // All three replies are collected even when the window is gone, since XCB would otherwise keep
    // the unread ones in memory.
    auto* a = xcb_get_window_attributes_reply(c, attrCookies[i], nullptr);
    auto* n = xcb_get_property_reply(c, nameCookies[i], nullptr);
    auto* o = xcb_get_property_reply(c, oldNameCookies[i], nullptr);
    bool exists = a != nullptr;
    // Viewable means that the window and all its ancestors are mapped.
    d.shown = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
    d.title = text8(n);
    if (d.title.empty()) d.title = text8(o);
    free(a);
    free(n);
    free(o);
    if (exists) out.push_back(std::move(d));
  }
  return out;
}

bool desktopWindowRect(WindowId w, ScreenRect& out) {
  std::lock_guard lock(gMu);
  xcb_connection_t* c = connLocked();
  if (!c) return false;
  auto gc = xcb_get_geometry(c, static_cast<xcb_window_t>(w));
  // Geometry gives a position relative to the parent, which may be the window manager's frame.
  // Translating the window's own corner gives root coordinates: at (0, 30) inside a frame at (100,
  // 200) it yields (100, 230).
  auto tc = xcb_translate_coordinates(c, static_cast<xcb_window_t>(w), gRoot, 0, 0);
  auto* g = xcb_get_geometry_reply(c, gc, nullptr);
  auto* t = xcb_translate_coordinates_reply(c, tc, nullptr);
  bool ok = g && t;
  if (ok) out = {t->dst_x, t->dst_y, g->width, g->height};
  free(g);
  free(t);
  return ok;
}

void placeDesktopWindow(WindowId w, int x, int y, int width, int height) {
  std::lock_guard lock(gMu);
  xcb_connection_t* c = connLocked();
  // X11 refuses a zero width or height, and a negative one would turn into a huge unsigned value.
  if (!c || width <= 0 || height <= 0) return;
  // The values must follow the order of the mask bits: x, y, width, height, stacking. Negative
  // positions survive the cast as two's complement.
  uint32_t v[5] = {static_cast<uint32_t>(x), static_cast<uint32_t>(y), static_cast<uint32_t>(width),
                   static_cast<uint32_t>(height), XCB_STACK_MODE_ABOVE};
  xcb_configure_window(c, static_cast<xcb_window_t>(w),
                       XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                           XCB_CONFIG_WINDOW_HEIGHT | XCB_CONFIG_WINDOW_STACK_MODE,
                       v);
  xcb_flush(c);
}

void styleDesktopWindow(WindowId id, bool above, int alpha, bool clickThrough) {
  std::lock_guard lock(gMu);
  xcb_connection_t* c = connLocked();
  if (!c) return;
  auto w = static_cast<xcb_window_t>(id);
  // In the message 1 adds the state and 0 removes it; the next 0 means no second state, and 2
  // marks the request as coming from a pager-like tool.
  if (haveWindowManager(c)) sendToRoot(c, w, gAtoms[aState], above ? 1 : 0, gAtoms[aStateAbove], 0, 2);
  if (above) raiseLocked(c, w);

  // The compositor blends the whole window at this opacity; opaque windows carry no value at all.
  alpha = std::clamp(alpha, 40, 255);
  // The clamp above turns an alpha of 0 into 40, so a styled window never becomes fully invisible.
  if (alpha >= 255) {
    xcb_delete_property(c, w, gAtoms[aOpacity]);
  } else {
    // Repeats the byte to stretch 8 bits over the 32-bit range: 128 (0x80) becomes 0x80808080.
    uint32_t v = static_cast<uint32_t>(alpha) * 0x01010101u;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, gAtoms[aOpacity], XCB_ATOM_CARDINAL, 32, 1, &v);
  }

  // Click-through: an empty input shape; otherwise the window's whole area takes input again.
  const xcb_query_extension_reply_t* shape = xcb_get_extension_data(c, &xcb_shape_id);
  // The extension data belongs to XCB and must not be freed. Without the shape extension the other
  // styling still applies.
  if (shape && shape->present) {
    if (clickThrough)
      xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED, w, 0, 0, 0, nullptr);
    else
      xcb_shape_mask(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, w, 0, 0, XCB_PIXMAP_NONE);
  }
  xcb_flush(c);
}

void showDesktopWindow(WindowId id, bool on) {
  std::lock_guard lock(gMu);
  xcb_connection_t* c = connLocked();
  if (!c) return;
  auto w = static_cast<xcb_window_t>(id);
  if (on) {
    xcb_map_window(c, w);
    raiseLocked(c, w);
  } else {
    xcb_unmap_window(c, w);
    if (haveWindowManager(c)) {
      // A window manager learns of a withdrawn window from this synthetic notice (ICCCM 4.1.4).
      xcb_unmap_notify_event_t e;
      std::memset(&e, 0, sizeof e);
      e.response_type = XCB_UNMAP_NOTIFY;
      e.event = gRoot;
      e.window = w;
      xcb_send_event(c, 0, gRoot, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                     reinterpret_cast<const char*>(&e));
    }
  }
  xcb_flush(c);
}

void closeDesktopWindow(WindowId id) {
  std::lock_guard lock(gMu);
  xcb_connection_t* c = connLocked();
  if (!c) return;
  xcb_client_message_event_t e;
  std::memset(&e, 0, sizeof e);
  e.response_type = XCB_CLIENT_MESSAGE;
  e.format = 32;
  e.window = static_cast<xcb_window_t>(id);
  e.type = gAtoms[aProtocols];
  e.data.data32[0] = gAtoms[aDelete];
  e.data.data32[1] = XCB_CURRENT_TIME;
  // With an empty event mask the message goes to the client that created the window. It is a
  // request to close, so the window may still exist when this returns.
  xcb_send_event(c, 0, e.window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&e));
  xcb_flush(c);
}

bool screenLayout(ScreenLayout& out) {
  std::lock_guard lock(gMu);
  xcb_connection_t* c = connLocked();
  if (!c) return false;
  out = {};
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
  if (randr && randr->present) {
    auto* v = xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr);
    // The monitor request exists from RandR 1.5 on; older servers get the single-screen fallback.
    bool monitors = v && (v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 5));
    free(v);
    if (monitors) {
      auto* m = xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, gRoot, 1), nullptr);
      if (m) {
        for (auto it = xcb_randr_get_monitors_monitors_iterator(m); it.rem; xcb_randr_monitor_info_next(&it)) {
          ScreenRect r{it.data->x, it.data->y, it.data->width, it.data->height};
          if (r.width <= 0 || r.height <= 0) continue;
          // The primary monitor goes to the front and the others keep the server's order; with
          // none marked primary, the first one listed serves as such.
          if (it.data->primary)
            out.screens.insert(out.screens.begin(), r);
          else
            out.screens.push_back(r);
        }
        free(m);
      }
    }
  }
  if (out.screens.empty()) out.screens.push_back({0, 0, gRootW, gRootH});
  out.primary = out.screens.front();
  int x0 = out.screens[0].x, y0 = out.screens[0].y, x1 = x0 + out.screens[0].width, y1 = y0 + out.screens[0].height;
  // Grows a box around all screens. With 1920x1080 at (0, 0) and 1280x1024 at (-1280, 0), x runs
  // from -1280 to 1920 and `all` becomes {-1280, 0, 3200, 1080}.
  for (auto& s : out.screens) {
    x0 = std::min(x0, s.x);
    y0 = std::min(y0, s.y);
    x1 = std::max(x1, s.x + s.width);
    y1 = std::max(y1, s.y + s.height);
  }
  out.all = {x0, y0, x1 - x0, y1 - y0};
  return true;
}

}  // namespace vt::platform

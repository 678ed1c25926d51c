// Web windows on GTK 3 with WebKitGTK, under X11 (keep-above, placement and input shapes need it).
// Built into the window module, which the program loads when it first opens a window.
#include "platform/webwindow.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/webwindow_module.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <EGL/egl.h>
#include <EGL/eglext.h>

namespace vt::platform {

struct WebWindow {
  WebWindowOptions opt;
  GtkWidget* window = nullptr;  // null once destroyed
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::map<std::string, HostFunction> functions;
  NavigationFilter filter;
  bool scriptAdded = false;
  int reloads = 0;  // after crashes of the web process
  bool covered = false;  // another window hides all of it
};

namespace {

// The name of the message channel between the page's wrappers and the host functions.
constexpr const char* kChannel = "vantorHost";

// Windows are kept for the life of the process, so callbacks queued after a window ended still find
// their record (and see that the window is gone).
std::mutex gWindowsMu;
std::vector<WebWindowPtr> gWindows;

// The window whose end ends `runWindowLoop` (none: the loop runs until `quitWindowLoop`).
WebWindow* gLoopWindow = nullptr;

// A live view of the process group `group`, to share its web process; null when there is none.
WebKitWebView* groupView(const std::string& group) {
  if (group.empty()) return nullptr;
  std::lock_guard lock(gWindowsMu);
  for (auto& p : gWindows)
    if (p->window && p->view && p->opt.processGroup == group) return p->view;
  return nullptr;
}

GdkRGBA rgbaOf(uint32_t argb) {
  GdkRGBA c;
  c.alpha = ((argb >> 24) & 0xFF) / 255.0;
  c.red = ((argb >> 16) & 0xFF) / 255.0;
  c.green = ((argb >> 8) & 0xFF) / 255.0;
  c.blue = (argb & 0xFF) / 255.0;
  return c;
}

bool alive(const WebWindowPtr& w) { return w && w->window; }

GdkPixbuf* pixbufOf(const IconImage& icon) {
  if (!icon.png.empty()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return nullptr;
    GdkPixbuf* pb = nullptr;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon.png.data()), icon.png.size(),
                                nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      pb = gdk_pixbuf_loader_get_pixbuf(loader);
      if (pb) g_object_ref(pb);
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return pb;
  }
  if (icon.size <= 0 || icon.rgba.size() != static_cast<size_t>(icon.size) * icon.size * 4) return nullptr;
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, icon.size, icon.size);
  if (!pb) return nullptr;
  guchar* px = gdk_pixbuf_get_pixels(pb);
  int stride = gdk_pixbuf_get_rowstride(pb);
  for (int y = 0; y < icon.size; ++y)
    std::memcpy(px + static_cast<size_t>(y) * stride, icon.rgba.data() + static_cast<size_t>(y) * icon.size * 4,
                static_cast<size_t>(icon.size) * 4);
  return pb;
}

void setIcons(GtkWindow* win, const std::vector<IconImage>& icons) {
  GList* list = nullptr;
  for (auto& i : icons)
    if (GdkPixbuf* pb = pixbufOf(i)) list = g_list_append(list, pb);
  if (!list) return;
  gtk_window_set_icon_list(win, list);
  g_list_free_full(list, g_object_unref);
}

// The page posts JSON text {"fn": name, "args": [...]}; the reply becomes the page's promise value.
gboolean onHostMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<WebWindow*>(data);
  nlohmann::json result;
  if (!w->window || !w->view) {
    webkit_script_message_reply_return_error_message(reply, "window closed");
    return TRUE;
  }
  if (w->opt.hostAllowed) {
    const char* page = webkit_web_view_get_uri(w->view);
    if (!w->opt.hostAllowed(page ? page : "")) {
      webkit_script_message_reply_return_error_message(reply, "not allowed");
      return TRUE;
    }
  }
  nlohmann::json msg;
  if (jsc_value_is_string(value)) {
    char* s = jsc_value_to_string(value);
    msg = nlohmann::json::parse(s ? s : "", nullptr, false);
    g_free(s);
  }
  if (!msg.is_object() || !msg.contains("fn") || !msg["fn"].is_string()) {
    webkit_script_message_reply_return_error_message(reply, "bad call");
    return TRUE;
  }
  auto it = w->functions.find(msg["fn"].get<std::string>());
  if (it == w->functions.end()) {
    webkit_script_message_reply_return_error_message(reply, "no such function");
    return TRUE;
  }
  nlohmann::json args = msg.contains("args") && msg["args"].is_array() ? msg["args"] : nlohmann::json::array();
  // Keep the record alive across the call: a function may close the window.
  WebWindowPtr keep;
  {
    std::lock_guard lock(gWindowsMu);
    for (auto& p : gWindows)
      if (p.get() == w) keep = p;
  }
  try {
    result = it->second(args);
  } catch (const std::exception& e) {
    webkit_script_message_reply_return_error_message(reply, e.what());
    return TRUE;
  }
  std::string text = result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  JSCValue* out = jsc_value_new_from_json(jsc_value_get_context(value), text.c_str());
  if (out) {
    webkit_script_message_reply_return_value(reply, out);
    g_object_unref(out);
  } else {
    webkit_script_message_reply_return_error_message(reply, "bad result");
  }
  return TRUE;
}

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer data) {
  auto* w = static_cast<WebWindow*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  bool newWindow = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
  bool gesture = webkit_navigation_action_is_user_gesture(a);
  bool allow = !w->filter || w->filter(uri ? uri : "", newWindow, gesture);
  if (newWindow || !allow) {
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  return FALSE;
}

gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;  // no menu
}

// A crashed web process leaves an empty window: load the page again, a few times at most.
void onWebProcessGone(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
  auto* w = static_cast<WebWindow*>(data);
  if (w->window && w->reloads < 3) {
    ++w->reloads;
    webkit_web_view_reload(view);
  }
}

void onDestroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<WebWindow*>(data);
  w->window = nullptr;
  w->view = nullptr;
  if (w->opt.closed) {
    auto closed = std::move(w->opt.closed);
    w->opt.closed = nullptr;
    closed();
  }
  if (w == gLoopWindow && gtk_main_level() > 0) gtk_main_quit();
}

// Applies the click-through input shape once the window has its native window.
void applyInputShape(WebWindow* w) {
  if (!w->window) return;
  if (w->opt.clickThrough) {
    cairo_region_t* empty = cairo_region_create();
    gtk_widget_input_shape_combine_region(w->window, empty);
    cairo_region_destroy(empty);
  } else {
    gtk_widget_input_shape_combine_region(w->window, nullptr);
  }
}

void onRealize(GtkWidget* widget, gpointer data) {
  auto* w = static_cast<WebWindow*>(data);
  // The opacity goes to the window system (the compositor blends the whole window), the same way
  // another program would set it from outside.
  if (w->opt.opacity < 1)
    if (GdkWindow* gw = gtk_widget_get_window(widget)) gdk_window_set_opacity(gw, w->opt.opacity < 0 ? 0 : w->opt.opacity);
  if (w->opt.clickThrough) applyInputShape(w);
}

void addCss(const std::string& css) {
  GtkCssProvider* p = gtk_css_provider_new();
  gtk_css_provider_load_from_data(p, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(p),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(p);
}

std::string cssColour(uint32_t argb) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "rgba(%u,%u,%u,%.3f)", (argb >> 16) & 0xFF, (argb >> 8) & 0xFF, argb & 0xFF,
                ((argb >> 24) & 0xFF) / 255.0);
  return buf;
}

// The page's wrappers: window.<name>(...) posts {"fn", "args"} and returns the host's promise.
std::string wrapperScript(const std::map<std::string, HostFunction>& fns) {
  nlohmann::json names = nlohmann::json::array();
  for (auto& [name, fn] : fns) names.push_back(name);
  return "(function(){var m=window.webkit&&window.webkit.messageHandlers&&window.webkit.messageHandlers." +
         std::string(kChannel) +
         ";if(!m)return;" + names.dump() +
         ".forEach(function(n){window[n]=function(){return m.postMessage(JSON.stringify({fn:n,args:"
         "Array.prototype.slice.call(arguments)}));};});})();";
}

struct Queued {
  std::function<void()> fn;
};

gboolean runQueued(gpointer p) {
  auto* q = static_cast<Queued*>(p);
  q->fn();
  delete q;
  return G_SOURCE_REMOVE;
}

GdkDevice* pointerOf(GtkWidget* widget) {
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
  return seat ? gdk_seat_get_pointer(seat) : nullptr;
}

// The pointer's screen position and whether the primary button is down.
bool primaryHeld(WebWindow* w, int& x, int& y) {
  GdkDevice* ptr = pointerOf(w->window);
  GdkWindow* gw = gtk_widget_get_window(w->window);
  if (!ptr || !gw) return false;
  gdk_device_get_position(ptr, nullptr, &x, &y);
  GdkModifierType mask{};
  gdk_window_get_device_position(gw, ptr, nullptr, nullptr, &mask);
  return (mask & GDK_BUTTON1_MASK) != 0;
}

// A window that other windows cover completely shows nothing of its page: the view is hidden then, so
// that the web engine treats the page as hidden (document.hidden, no drawing) as it does for a minimised
// window, and shown again as soon as any part of the window can be seen. The X server reports this only
// where it draws the windows itself; a compositing window manager reports every window as visible.
gboolean onVisibility(GtkWidget*, GdkEventVisibility* e, gpointer data) {
  auto* w = static_cast<WebWindow*>(data);
  bool covered = e->state == GDK_VISIBILITY_FULLY_OBSCURED;
  if (!w->view || covered == w->covered) return FALSE;
  w->covered = covered;
  if (covered) {
    gtk_widget_hide(GTK_WIDGET(w->view));
  } else {
    gtk_widget_show(GTK_WIDGET(w->view));
    if (w->opt.takesFocus && gtk_window_is_active(GTK_WINDOW(w->window))) gtk_widget_grab_focus(GTK_WIDGET(w->view));
  }
  return FALSE;
}

// The OpenGL renderer of this display, through a throw-away EGL context on the same X display the web
// engine draws on (empty when EGL or OpenGL ES cannot be set up there).
std::string queryRenderer() {
  Display* xd = nullptr;
#ifdef GDK_WINDOWING_X11
  GdkDisplay* gd = gdk_display_get_default();
  if (gd && GDK_IS_X11_DISPLAY(gd)) xd = GDK_DISPLAY_XDISPLAY(gd);
#endif
  if (!xd) return {};
  auto platformDisplay =
      reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
  EGLDisplay dpy = platformDisplay ? platformDisplay(EGL_PLATFORM_X11_KHR, xd, nullptr)
                                   : eglGetDisplay(reinterpret_cast<EGLNativeDisplayType>(xd));
  if (dpy == EGL_NO_DISPLAY) return {};
  EGLint major = 0, minor = 0;
  if (!eglInitialize(dpy, &major, &minor)) return {};
  std::string renderer;
  const EGLint configWanted[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE};
  const EGLint pbufferSize[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
  const EGLint contextWanted[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
  EGLConfig config{};
  EGLint configs = 0;
  if (eglBindAPI(EGL_OPENGL_ES_API) && eglChooseConfig(dpy, configWanted, &config, 1, &configs) && configs > 0) {
    EGLSurface surface = eglCreatePbufferSurface(dpy, config, pbufferSize);
    EGLContext context = eglCreateContext(dpy, config, EGL_NO_CONTEXT, contextWanted);
    if (surface != EGL_NO_SURFACE && context != EGL_NO_CONTEXT && eglMakeCurrent(dpy, surface, surface, context)) {
      using GetString = const unsigned char* (*)(unsigned);
      constexpr unsigned kRenderer = 0x1F01;  // GL_RENDERER
      if (auto getString = reinterpret_cast<GetString>(eglGetProcAddress("glGetString")))
        if (const unsigned char* r = getString(kRenderer)) renderer = reinterpret_cast<const char*>(r);
      eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
    if (context != EGL_NO_CONTEXT) eglDestroyContext(dpy, context);
    if (surface != EGL_NO_SURFACE) eglDestroySurface(dpy, surface);
  }
  eglTerminate(dpy);
  eglReleaseThread();
  return renderer;
}

}  // namespace

namespace gtk {

std::string glRenderer() {
  static std::once_flag once;
  static std::string renderer;
  std::call_once(once, [] { renderer = queryRenderer(); });
  return renderer;
}

bool initWindowing() {
  static int ready = -1;
  if (ready < 0) {
    // Placement, keep-above and input shapes need X11 (XWayland under a Wayland session).
    gdk_set_allowed_backends("x11");
    ready = gtk_init_check(nullptr, nullptr) ? 1 : 0;
  }
  return ready == 1;
}

WebWindowPtr createWebWindow(const WebWindowOptions& opt) {
  if (!initWindowing()) return nullptr;
  auto w = std::make_shared<WebWindow>();
  w->opt = opt;

  if (opt.preferDark)
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!win) return nullptr;
  GtkWindow* gwin = GTK_WINDOW(win);
  gtk_window_set_title(gwin, opt.title.c_str());
  gtk_window_set_default_size(gwin, opt.width, opt.height);
  if (opt.centred) {
    gtk_window_set_position(gwin, GTK_WIN_POS_CENTER);
  } else {
    gtk_window_move(gwin, opt.x, opt.y);
  }

  // Background before the page paints: the window's own and the web view's.
  const char* cls = (opt.background >> 24) == 0xFF ? "vantor-solid" : "vantor-clear";
  gtk_style_context_add_class(gtk_widget_get_style_context(win), cls);
  addCss("window." + std::string(cls) + " { background-color: " + cssColour(opt.background) + "; }");
  if ((opt.background >> 24) != 0xFF) {
    GdkScreen* screen = gtk_widget_get_screen(win);
    if (GdkVisual* v = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(win, v);
    gtk_widget_set_app_paintable(win, TRUE);
  }

  if (opt.frameless) {
    gtk_window_set_decorated(gwin, FALSE);
  } else if (opt.ownTitleBar) {
    // A hidden title bar widget: the toolkit draws the frame itself, keeps its resize borders, and
    // leaves the top of the window to the page.
    GtkWidget* bar = gtk_event_box_new();
    gtk_widget_set_no_show_all(bar, TRUE);
    gtk_window_set_titlebar(gwin, bar);
  }
  if (opt.keepAbove) gtk_window_set_keep_above(gwin, TRUE);
  if (opt.skipTaskbar) {
    gtk_window_set_skip_taskbar_hint(gwin, TRUE);
    gtk_window_set_skip_pager_hint(gwin, TRUE);
  }
  if (!opt.takesFocus) {
    gtk_window_set_accept_focus(gwin, FALSE);
    gtk_window_set_focus_on_map(gwin, FALSE);
  }
  setIcons(gwin, opt.icons);

  // The view's settings are given when it is made: changing how a related view draws after it was made
  // leaves it without a web process.
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The program side has already chosen for `automatic` (from the OpenGL renderer).
  webkit_settings_set_hardware_acceleration_policy(settings, opt.compositing == Compositing::on
                                                                 ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                                                 : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  w->content = webkit_user_content_manager_new();
  GtkWidget* view = nullptr;
  if (WebKitWebView* related = groupView(opt.processGroup)) {
    // A related view: the same web context and the same web process as the group's other windows,
    // whatever site each shows; page scripts, host functions and settings stay this view's own.
    view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager", w->content,
                                   "settings", settings, nullptr));
  } else {
    // Browser data of its own folder; the web process is this view's (and its group's) alone.
    WebKitWebsiteDataManager* data = nullptr;
    if (!opt.dataDir.empty()) {
      g_mkdir_with_parents(opt.dataDir.c_str(), 0700);
      std::string cache = opt.dataDir + "/cache";
      data = webkit_website_data_manager_new("base-data-directory", opt.dataDir.c_str(), "base-cache-directory",
                                             cache.c_str(), nullptr);
    } else {
      data = webkit_website_data_manager_new_ephemeral();
    }
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", w->content,
                                   "settings", settings, nullptr));
    g_object_unref(context);
  }
  g_object_unref(w->content);  // the view holds them
  g_object_unref(settings);
  if (!view) {
    gtk_widget_destroy(win);
    return nullptr;
  }
  w->view = WEBKIT_WEB_VIEW(view);
  GdkRGBA bg = rgbaOf(opt.background);
  webkit_web_view_set_background_color(w->view, &bg);

  webkit_user_content_manager_register_script_message_handler_with_reply(w->content, kChannel, nullptr);
  g_signal_connect(w->content, (std::string("script-message-with-reply-received::") + kChannel).c_str(),
                   G_CALLBACK(onHostMessage), w.get());
  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), w.get());
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(onWebProcessGone), w.get());
  if (!opt.contextMenu) g_signal_connect(view, "context-menu", G_CALLBACK(onContextMenu), nullptr);

  gtk_container_add(GTK_CONTAINER(win), view);
  gtk_widget_show(view);
  if (opt.takesFocus) gtk_widget_grab_focus(view);

  w->window = win;
  g_signal_connect(win, "destroy", G_CALLBACK(onDestroy), w.get());
  g_signal_connect(win, "realize", G_CALLBACK(onRealize), w.get());
  gtk_widget_add_events(win, GDK_VISIBILITY_NOTIFY_MASK);
  g_signal_connect(win, "visibility-notify-event", G_CALLBACK(onVisibility), w.get());
  {
    std::lock_guard lock(gWindowsMu);
    gWindows.push_back(w);
  }
  return w;
}

void bindHostFunction(const WebWindowPtr& w, const std::string& name, HostFunction fn) {
  if (w) w->functions[name] = std::move(fn);
}

void addStartScript(const WebWindowPtr& w, const std::string& js) {
  if (!alive(w)) return;
  WebKitUserScript* s = webkit_user_script_new(js.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->content, s);
  webkit_user_script_unref(s);
}

void setNavigationFilter(const WebWindowPtr& w, NavigationFilter fn) {
  if (w) w->filter = std::move(fn);
}

void navigate(const WebWindowPtr& w, const std::string& url) {
  if (!alive(w)) return;
  if (!w->scriptAdded && !w->functions.empty()) {
    // A start script like the others: the wrappers exist before the page's own scripts run.
    gtk::addStartScript(w, wrapperScript(w->functions));
    w->scriptAdded = true;
  }
  webkit_web_view_load_uri(w->view, url.c_str());
}

void showWindow(const WebWindowPtr& w, ShowMode mode) {
  if (!alive(w)) return;
  GtkWindow* win = GTK_WINDOW(w->window);
  switch (mode) {
    case ShowMode::maximised:
      gtk_window_maximize(win);
      gtk_window_present(win);
      break;
    case ShowMode::minimised:
      gtk_window_iconify(win);
      gtk_widget_show(w->window);
      break;
    case ShowMode::noActivate:
      gtk_widget_show(w->window);
      if (w->opt.keepAbove) gtk_window_set_keep_above(win, TRUE);
      break;
    case ShowMode::normal:
      gtk_window_present(win);
      break;
  }
}

void hideWindow(const WebWindowPtr& w) {
  if (alive(w)) gtk_widget_hide(w->window);
}

void presentWindow(const WebWindowPtr& w) {
  if (!alive(w)) return;
  gtk_window_deiconify(GTK_WINDOW(w->window));
  gtk_window_present(GTK_WINDOW(w->window));
}

bool isMaximised(const WebWindowPtr& w) { return alive(w) && gtk_window_is_maximized(GTK_WINDOW(w->window)); }

void setMaximised(const WebWindowPtr& w, bool on) {
  if (!alive(w)) return;
  if (on)
    gtk_window_maximize(GTK_WINDOW(w->window));
  else
    gtk_window_unmaximize(GTK_WINDOW(w->window));
}

void minimiseWindow(const WebWindowPtr& w) {
  if (alive(w)) gtk_window_iconify(GTK_WINDOW(w->window));
}

void closeWindow(const WebWindowPtr& w) {
  if (alive(w)) gtk_widget_destroy(w->window);
}

bool windowAlive(const WebWindowPtr& w) { return alive(w); }

void beginMoveDrag(const WebWindowPtr& w) {
  if (!alive(w)) return;
  int x = 0, y = 0;
  if (!primaryHeld(w.get(), x, y)) return;
  gtk_window_begin_move_drag(GTK_WINDOW(w->window), 1, x, y, gtk_get_current_event_time());
}

void beginResizeDrag(const WebWindowPtr& w, Edge edge) {
  if (!alive(w)) return;
  int x = 0, y = 0;
  if (!primaryHeld(w.get(), x, y)) return;
  GdkWindowEdge e = edge == Edge::topLeft    ? GDK_WINDOW_EDGE_NORTH_WEST
                    : edge == Edge::topRight ? GDK_WINDOW_EDGE_NORTH_EAST
                                             : GDK_WINDOW_EDGE_NORTH;
  gtk_window_begin_resize_drag(GTK_WINDOW(w->window), e, 1, x, y, gtk_get_current_event_time());
}

void moveResizeWindow(const WebWindowPtr& w, int x, int y, int width, int height) {
  if (!alive(w)) return;
  gtk_window_move(GTK_WINDOW(w->window), x, y);
  gtk_window_resize(GTK_WINDOW(w->window), width, height);
}

void resizeWindow(const WebWindowPtr& w, int width, int height) {
  if (alive(w)) gtk_window_resize(GTK_WINDOW(w->window), width, height);
}

void raiseWindow(const WebWindowPtr& w) {
  if (!alive(w)) return;
  if (w->opt.keepAbove) gtk_window_set_keep_above(GTK_WINDOW(w->window), TRUE);
  if (GdkWindow* gw = gtk_widget_get_window(w->window)) gdk_window_raise(gw);
}

unsigned long nativeWindowId(const WebWindowPtr& w) {
  if (!alive(w)) return 0;
#ifdef GDK_WINDOWING_X11
  GdkWindow* gw = gtk_widget_get_window(w->window);
  if (gw && GDK_IS_X11_WINDOW(gw)) return GDK_WINDOW_XID(gw);
#endif
  return 0;
}

void runWindowLoop(const WebWindowPtr& w) {
  if (w && !alive(w)) return;
  gLoopWindow = w.get();
  gtk_main();
  gLoopWindow = nullptr;
}

void quitWindowLoop() {
  if (gtk_main_level() > 0) gtk_main_quit();
}

void dispatch(std::function<void()> fn) { g_idle_add(runQueued, new Queued{std::move(fn)}); }

void runAfter(int ms, std::function<void()> fn) {
  g_timeout_add(ms < 0 ? 0 : static_cast<guint>(ms), runQueued, new Queued{std::move(fn)});
}

}  // namespace gtk

namespace {

WindowModule makeTable() {
  WindowModule m;
  m.initWindowing = gtk::initWindowing;
  m.createWebWindow = gtk::createWebWindow;
  m.bindHostFunction = gtk::bindHostFunction;
  m.addStartScript = gtk::addStartScript;
  m.setNavigationFilter = gtk::setNavigationFilter;
  m.navigate = gtk::navigate;
  m.showWindow = gtk::showWindow;
  m.hideWindow = gtk::hideWindow;
  m.presentWindow = gtk::presentWindow;
  m.isMaximised = gtk::isMaximised;
  m.setMaximised = gtk::setMaximised;
  m.minimiseWindow = gtk::minimiseWindow;
  m.closeWindow = gtk::closeWindow;
  m.windowAlive = gtk::windowAlive;
  m.beginMoveDrag = gtk::beginMoveDrag;
  m.beginResizeDrag = gtk::beginResizeDrag;
  m.moveResizeWindow = gtk::moveResizeWindow;
  m.resizeWindow = gtk::resizeWindow;
  m.raiseWindow = gtk::raiseWindow;
  m.nativeWindowId = gtk::nativeWindowId;
  m.runWindowLoop = gtk::runWindowLoop;
  m.quitWindowLoop = gtk::quitWindowLoop;
  m.dispatch = gtk::dispatch;
  m.runAfter = gtk::runAfter;
  m.glRenderer = gtk::glRenderer;
  m.pickFile = gtk::pickFile;
  return m;
}

}  // namespace

}  // namespace vt::platform

// The module's only exported symbol: the table the program calls through.
extern "C" __attribute__((visibility("default"))) const vt::platform::WindowModule* vantor_window_module() {
  static const vt::platform::WindowModule table = vt::platform::makeTable();
  return &table;
}

#pragma once
// The overlay manager: opens each widget in a window of this program's one overlay host process (all
// its windows share one web engine process; see overlay_process.h) or in an app-mode browser window,
// keeps the table of those processes and widgets, finds their windows, styles, moves, hides and
// closes them, remembers their positions in the settings, opens the chosen widgets when the car goes on
// track and closes them when the simulation has gone. Only windows of processes this program started
// are ever touched: another program's window with an overlay title is left alone.
#include <chrono>
#include <cstdint>
#include <functional>
#include <array>
#include <map>
#include <string>
#include <vector>

#include "live/telemetry.h"
#include "windows/overlay_rules.h"

namespace vt {

class Router;

// "http://127.0.0.n:<port>/?overlay=<widget>&win=1" with a fresh ticket, plus the look the settings ask
// for ("alpha", "lock", "scale") so that the window starts with it.
std::string overlayURL(const std::string& widget, const Config& c);
// How an overlay's address gets its one-time local ticket (set at start-up).
void setOverlayTicketing(std::function<std::string(const std::string&)> withTicket);

// Opens one widget with the current settings; an error text, empty on success.
std::string openNamedOverlay(const std::string& widget);
// Opens `r.widget` at `address` in an overlay-window process ("webview") or an app-mode browser
// window ("edge"); an error text, empty on success. A widget has one window: when it is open already
// (or being started), that window is shown again (hidden or not) instead.
std::string openOverlay(const std::string& address, const std::string& engine, overlayReq r);
// Restyles every open overlay window of `r.widget` ("*": all).
void setOverlays(const overlayReq& r);
// Closes the overlays of `pattern` ("*": all) and returns how many it closed.
int closeOverlays(const std::string& pattern);
// The open widgets, without repeats.
std::vector<std::string> listOverlays();
// Widget → [left, top, width, height] of its visible window.
std::map<std::string, std::array<int, 4>> overlayRects();
// Hides a widget's windows (they stay open and listed) or shows them again.
void setOverlayVisible(const std::string& widget, bool on);

// Raised when the automatic overlays change as a whole (a car profile, a profile switch): the next
// automatic opening may open the new set. Callers close all overlays first.
uint64_t overlayLayoutGeneration();
void bumpOverlayLayout();

// The value of a boolean telemetry variable: ok is false when the current image has no such variable,
// no value yet, or the variable is no boolean.
struct telBoolResult {
  bool value = false;
  bool ok = false;
};
telBoolResult telBool(std::string_view name);

// One tick of the automatic overlays, with everything it asks of the program passed in (see
// `autoOverlays` for the rules).
struct autoOverlayHooks {
  std::function<statusMsg()> status;
  std::function<bool()> onTrack;  // IsOnTrack is true
  std::function<bool()> allowed;  // overlays may open (the account rule)
  std::function<std::vector<std::string>()> list;
  std::function<void(const std::string&)> open;
  std::function<int(const std::string&)> close;
  std::function<void(std::chrono::milliseconds)> pause;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<uint64_t()> generation;
};
struct autoOverlayState {
  bool opened = false;
  uint64_t generation = 0;
  bool timing = false;  // the close timer is set
  std::chrono::steady_clock::time_point since{};
};
void autoOverlayTick(autoOverlayState& s, const autoOverlayHooks& h);
autoOverlayHooks defaultAutoOverlayHooks();

// One tick of the position keeper: stores the rectangles of the visible overlay windows that moved
// (ignoring minimised ones and tiny sizes); saves the settings once when anything changed. Returns
// whether it saved.
bool keepPositions(const std::map<std::string, std::array<int, 4>>& rects);

// The workers: automatic overlays every second, positions every 2 s. They never return.
[[noreturn]] void autoOverlays();
[[noreturn]] void positionKeeper();

// Applies start with the desktop and restyles the open overlays after /api/config stored new settings.
void watchSettingsForOverlays();

// /api/overlay/*.
void registerOverlayRoutes(Router& r);

}  // namespace vt

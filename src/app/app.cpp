#include "app/app.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "access/guard.h"
#include "access/pairing.h"
#include "access/share.h"
#include "access/tickets.h"
#include "core/app.h"
#include "core/callers.h"
#include "core/config.h"
#include "core/datadir.h"
#include "core/http_client.h"
#include "core/http_server.h"
#include "core/lan.h"
#include "core/log.h"
#include "core/options.h"
#include "core/profiles.h"
#include "core/secrets.h"
#include "live/reader.h"
#include "core/router.h"
#include "live/routes.h"
#include "live/cost.h"
#include "core/frames.h"
#include "live/stream.h"
#include "live/telemetry.h"
#include "laps/book.h"
#include "laps/laplog.h"
#include "laps/discord.h"
#include "laps/fieldwatch.h"
#include "laps/mylap.h"
#include "laps/racejournal.h"
#include "laps/racewatch.h"
#include "laps/recorder.h"
#include "laps/trackmaps.h"
#include "library/radio.h"
#include "library/setups.h"
#include "library/voicepacks.h"
#include "library/cars.h"
#include "online/account.h"
#include "online/garage61.h"
#include "online/iracing.h"
#include "online/account_routes.h"
#include "online/cloud.h"
#include "online/community.h"
#include "online/relay.h"
#include "online/season.h"
#include "online/service.h"
#include "online/sync.h"
#include "platform/platform.h"
#include "profiles/apps.h"
#include "profiles/profiles.h"
#include "updates/news.h"
#include "updates/updater.h"
#include "live/connect.h"
#include "telemetry/game.h"
#include "telemetry/ibt.h"
#include "core/notify.h"
#include "windows/assets.h"
#include "windows/mainwindow.h"
#include "windows/overlay_process.h"
#include "windows/overlays.h"
#include "windows/windowrules.h"

namespace vt {

namespace {

bool updatedStart() {
  const char* v = std::getenv("VANTOR_UPDATED");
  return v && *v;
}

// Asks a copy already running on `port` to show its window; true when it answered 200.
bool otherCopyShown(int port) {
  ClientRequest req;
  req.method = "POST";
  req.url = "http://localhost:" + std::to_string(port) + "/api/show";
  req.headers = {{"Content-Type", "application/json"}};
  req.timeoutMs = 1500;
  ClientResponse r = httpDo(req);
  return r.ok() && r.status == 200;
}

// Binds the server port: the asked port up to 40 times after an update, then it and the nine above;
// port 0 takes any free port (the banner names it).
bool choosePort(HttpServer& server, int port) {
  std::string err;
  if (port == 0) {
    err = server.listen(0);
    if (err.empty()) return true;
  } else if (updatedStart()) {
    for (int i = 0; i < 40; ++i) {
      err = server.listen(port);
      if (err.empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }
  for (int p = port; port > 0 && p < port + 10 && p <= kMaxPort; ++p) {
    err = server.listen(p);
    if (err.empty()) return true;
  }
  logf("Could not open a port: %s", err.c_str());
  return false;
}

void printBanner(int port) {
  std::string base = "http://localhost:" + std::to_string(port);
  std::string line(60, '-');
  std::string out;
  out += "\n";
  out += std::string("  VANTOR ") + kVersion + " " + kStage + "\n";
  out += "  " + line + "\n";
  out += "  Keep this window open while you race. / Deja esta ventana abierta.\n";
  out += "\n";
  out += "  On this PC / En este PC:      " + base + "\n";
  for (auto& u : lanURLs()) out += "  Phone or tablet / Móvil:      " + u + "\n";
  out += "  " + line + "\n";
  out += "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

// Starts the long-running workers, each on its own thread, in their fixed order.
void startWorkers(const Options& opt) {
  startReader(opt.demo);
  std::thread(appsOnSim).detach();
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    launchGroup("gantry");
  }).detach();
  std::thread(autoOverlays).detach();
  std::thread(positionKeeper).detach();
  // The lap recorder, race watcher, field table and lap statistics: passes of one task woken by frames.
  addLapRecorder();
  addRaceWatcher();
  addFieldWatcher();
  addMyLapWatcher();
  std::thread(runFramePasses).detach();
  std::thread(carWatcher).detach();
  std::thread(joyWatcher).detach();
  std::thread(updateWatcher).detach();
  std::thread(cloudUploader).detach();
  std::thread(liveRelay).detach();
  std::thread(shareCleaner).detach();
  std::thread([] {
    companionRefresher(
        [](const std::string& ep, const std::string& q) -> std::optional<std::string> {
          iracing::dataResult d = iracing::dataGet(ep, q);
          if (!d.error.empty() || d.status >= 300) return std::nullopt;
          return std::move(d.body);
        },
        [] { return accountSnapshot().signedIn() && iracing::accountStatus().value("loggedIn", false); });
  }).detach();
}

// Only the program's own windows on this PC (holders of the local cookie) may start programs.
bool ownWindow(HttpResponse& res, const HttpRequest& req) { return isThisPC(req) && localWindow(res, req); }

}  // namespace

void loadProfileState() {
  // Every per-profile store loads here, in a fixed order, as the stores are added.
  loadSettings();
  iracing::loadConfig();
  g61::loadG61();
  loadApps();
  loadSetups();
  loadCars();
  loadRadio();
  loadJournal();
  loadLapLog();
  loadServiceSettings();
  loadCloud();
  loadRaceJournal();
  loadDiscord();
  loadCommunity();
  loadCompanion();
}

int runApp(int argc, char** argv) {
  platform::blockTerminationSignals();
  std::vector<std::string> args(argv, argv + argc);
  Options opt;
  std::string msg;
  switch (parseOptions(args, opt, msg)) {
    case ParseResult::help:
      std::fputs(msg.c_str(), stderr);
      return 0;
    case ParseResult::error:
      std::fputs(msg.c_str(), stderr);
      return 2;
    case ParseResult::ok:
      break;
  }
  {
    // The record the rest of the program reads is fixed here, before any worker starts: engine mode never
    // opens a window, so it is published with no-browser already set.
    Options published = opt;
    if (opt.engine) published.noBrowser = true;
    setAppOptions(published);
  }
  if (!opt.replay.empty()) {
    // A file that cannot be played is reported at once rather than retried in the background.
    if (std::string err = checkIBTFile(opt.replay); !err.empty()) {
      std::fprintf(stderr, "Cannot play the telemetry file: %s\n", err.c_str());
      return 2;
    }
  }

  if (!opt.overlayWindow.empty()) {
    // Overlay-window mode: one frameless window and nothing else (no log file, no port).
    return runOverlayProcess(opt);
  }

  openLogFile(localStateDir(), "vantor.log");

  if (!updatedStart() && !opt.noBrowser && opt.port != 0 && otherCopyShown(opt.port)) return 0;

  // The port is taken before any store loads or worker starts, so that a program that cannot serve ends
  // with nothing running behind it.
  static HttpServer server;
  if (!choosePort(server, opt.port)) return 1;
  setServerPort(server.port());

  initProfiles();
  setProfileReload(loadProfileState);
  // Stores that started from their defaults while the keyring was locked read their files again.
  onSecretsOpened(reloadActiveProfile);
  onProfileLoaded(bumpConfig);
  loadServices();
  loadProfileState();
  addLapConsumer([](const finishedLap& f) {
    if (f.clean) recordSetupLap(f.lap.time);
  });
  loadPairedDevices();
  setWipGate(accountIsAdmin);
  setNotifyIcon(64, appIconPixels(64));
  setOverlayTicketing(withTicket);
  setCarHooks({[] { closeOverlays("*"); }, bumpOverlayLayout});
  onProfileSwitch([] { closeOverlays("*"); });
  onProfileLoaded(bumpOverlayLayout);
  watchSettingsForOverlays();
  onQuit([] { closeOverlays("*"); });
  addLapConsumer([](const finishedLap& f) { shareFinishedLap(f.lap, f.where, f.clean); });
  addLapConsumer(storeLap);
  // The outbox takes every finished lap, after the other hand-offs.
  addLapConsumer([](const finishedLap& f) { queueLap(f.session, f.lap); });
  // The community shares what the race journal saves and removes what it has shared, and reads the
  // setups library, through what is handed over here.
  onRaceSaved([](const raceReport& r) { shareRaceReport(nlohmann::json(r), r.id, r.game); });
  setCommunityHooks({setupsRoot, setupCarName, [](const std::function<bool(const std::string&, long long)>& drop) {
                       return removeRaces([&](const raceReport& r) { return drop(r.id, r.when); });
                     }});
  // Every successful data reply the page asks for also feeds the season companion store.
  iracing::onDataReply([](const std::string& ep, const std::string& q, const std::string& body) { companionStore(ep, q, body); });
  telemetry().setDemo(opt.demo);
  startWorkers(opt);
  // On the way out, what waits on time is finished: laps waiting for their official time are handed on
  // with what is known, then the race held becomes its report.
  onQuit([] {
    finishWaitingLaps(std::chrono::seconds(2));
    finishRaceNow(std::chrono::seconds(3));
  });

  Router router;
  registerStreamRoutes(router);
  registerCostRoutes(router);
  coreRouteHooks hooks;
  hooks.mustPair = needsPairingAny;
  hooks.showWindow = showMainWindow;
  hooks.accountSummary = iracing::accountStatus;
  setIracingNameSource(iracing::iracingName);
  registerCoreRoutes(router, std::move(hooks));
  registerConfigRoutes(router);
  registerPairingRoutes(router);
  registerTrackMapRoutes(router);
  registerLapLogRoutes(router);
  registerServiceRoutes(router);
  iracing::registerIracingRoutes(router);
  g61::registerG61Routes(router);
  registerUpdateRoutes(router);
  registerNewsRoutes(router);
  registerShareRoutes(router);
  onQuit(stopShare);
  // A new version is shown as a desktop notification.
  setUpdateAnnouncer(notify);
  registerCloudRoutes(router);
  registerVTRoutes(router, localWindow);
  registerJournalRoutes(router);
  registerDiscordRoutes(router);
  registerProfileRoutes(router);
  registerAppsRoutes(router, ownWindow);
  registerSetupsRoutes(router, ownWindow);
  registerRadioRoutes(router);
  registerVoicePackRoutes(router);
  registerOverlayRoutes(router);
  registerAssetRoutes(router, appPairLink);
  registerCarRoutes(router);
  registerCommunityRoutes(router);
  registerConnectRoutes(router);


  if (opt.engine) {
    opt.noBrowser = true;
    std::string base = "http://localhost:" + std::to_string(server.port());
    std::string lines = "VANTOR_URL=" + withTicket(base) + "\nVANTOR_TOKEN=" + localCookieValue() + "\n";
    std::fwrite(lines.data(), 1, lines.size(), stdout);
    std::fflush(stdout);
    // The host program closes our standard input when it wants the engine to end.
    std::thread([] {
      platform::waitForInputEnd();
      quitApp();
    }).detach();
  }

  printBanner(server.port());
  platform::onTerminate([] { quitApp(); });

  server.onFatal([](const std::string& err) {
    logLine(err);
    flushLog();
    platform::exitNow(1);
  });
  // Every request passes the guard, on its header lines before any body is read, and only then reaches
  // the route table.
  server.start([&router](const HttpRequest& req, HttpResponse& res) { router.serve(req, res); }, admitRequest);

  std::string base = "http://localhost:" + std::to_string(server.port());
  if (!opt.engine) {
    if (runMainWindow(withTicket(base), opt.minimized || opt.noBrowser)) quitApp();
  }
  if (!opt.noBrowser) openAppWindow(withTicket(base));

  platform::waitForever();
}

}  // namespace vt

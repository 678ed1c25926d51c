#pragma once
// Drives the demo race by hand and copies each frame into the shared telemetry record the way the reader
// does (variable list once, session text when its counter moves, newest value buffer every frame), so
// that the lap tasks can be run tick by tick without the reader or real time.
//
// The publishing half is in imagepub_test.h: the shared record's header and the image writer's header
// are kept apart from the writer in these helpers.
#include "laps/imagepub_test.h"
#include "telemetry/demo.h"

namespace vt::lapsim {

class demoFeed {
 public:
  demoFeed() {
    demo.prepare();
    pub.open(demo.Mem(), "demo");
  }
  ~demoFeed() { pub.close(); }
  demoFeed(const demoFeed&) = delete;
  demoFeed& operator=(const demoFeed&) = delete;

  // Advances the race by dt simulated seconds and publishes the frame.
  void frame(double dt) {
    demo.step(dt);
    pub.frame(demo.Mem());
  }

  demoSource demo;
  imagePublisher pub;
};

}  // namespace vt::lapsim

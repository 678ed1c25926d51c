#pragma once
// The radio: questions to the race engineer asked from any screen or with a wheel button. Each question
// becomes a radio event (core/events.h) that the live stream delivers to every screen. This file holds
// the question list, the wheel-button bindings ("radio.json" in the active profile's folder), learning a
// binding, and the watcher that polls the controllers every 30 ms while any binding exists.
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/joystick.h"

namespace vt {

class Router;

// The questions, in their order: the only texts a radio event carries.
const std::vector<std::string>& radioQuestions();
bool isQuestion(const std::string& q);

struct joyBinding {
  int joy = 0;
  int button = 0;  // counted from 1
};

// The bindings from "radio.json" of the active profile (a missing or broken file gives none).
void loadRadio();
void saveRadioLocked();
std::map<std::string, joyBinding> radioBindings();

// Learning: the next button pressed within 15 s is bound to `question`.
void learnBinding(const std::string& question);
void cancelLearning();
void clearBinding(const std::string& question);
// The question being learned ("" when none, or when learning began more than 15 s ago; that ends it).
std::string learningNow();

// One tick of the watcher over the polled devices: binds a pressed button while learning, else pushes
// the question bound to each newly pressed button.
void radioTick(const platform::joyState* devices, size_t n);
// Whether the watcher needs to poll (a binding exists or a question is being learned).
bool radioPolling();
// The watcher task: polls every 30 ms while radioPolling, sleeps otherwise. Never returns.
[[noreturn]] void joyWatcher();

// The clock of learning (tests replace it).
using radioClock = std::function<std::chrono::steady_clock::time_point()>;
void setRadioClock(radioClock clock);

// /api/radio/ask and /api/radio/buttons.
void registerRadioRoutes(Router& r);

}  // namespace vt

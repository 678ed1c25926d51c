#pragma once
// Programs this process starts and keeps as its own children: they end when this process ends, for
// whatever reason (killed included), and the caller learns how each one ended.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vt::platform {

struct ChildEnd {
  bool exited = false;  // ended by itself (else by a signal)
  int code = 0;         // its exit status when `exited`, else the signal's number
  bool failed() const { return !exited || code != 0; }
};

// Starts `program` (a full path) with `args`, its standard streams on /dev/null and none of our other
// descriptors, and waits for it on the calling thread; the calling thread must not end before this
// returns (the child is told of this process's end through that thread). `started` runs once with the
// process id, or with -1 and the reason when the program could not start (then this returns at once).
// `ending` runs when the child has ended but before its process id is given back to the system, so
// that the id cannot name another process while `ending` holds a lock that `terminateChild` callers
// also take.
ChildEnd runChild(const std::string& program, const std::vector<std::string>& args,
                  const std::function<void(long pid, const std::string& err)>& started,
                  const std::function<void(long pid, const ChildEnd& end)>& ending = {});

// The standard input of a child started by `runChildWithLines`. Safe from any thread.
class ChildInput {
 public:
  virtual ~ChildInput() = default;
  // Writes `line` and a newline; false when the child no longer reads its input.
  virtual bool writeLine(std::string_view line) = 0;
  // Closes the child's standard input: it reads its end.
  virtual void close() = 0;
};

// As `runChild`, with the child's standard input and output on pipes: `started` also receives the
// input (null when the program could not start), and each line the child (or a process it started)
// writes to its standard output goes to `line`, on a thread of its own, until the output closes.
ChildEnd runChildWithLines(const std::string& program, const std::vector<std::string>& args,
                           const std::function<void(long pid, const std::string& err, std::shared_ptr<ChildInput> in)>& started,
                           const std::function<void(const std::string& line)>& line,
                           const std::function<void(long pid, const ChildEnd& end)>& ending = {});

// Asks a child started by `runChild` (and not yet reaped) to end.
void terminateChild(long pid);

// The full path of a program found on PATH; empty when none.
std::string findProgram(const std::string& name);

// True when `pid` names a running process.
bool processAlive(long pid);

}  // namespace vt::platform

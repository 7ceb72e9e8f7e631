#pragma once
// The blocking calls that wait on the network or the bus (the direct session check, a notification's answer)
// each wait in a local event loop on their own thread. A quitting program ends those waits through their
// gate rather than wait them out: its tasks must end before what they use is torn down, and the web profile
// only keeps its cookies when the exit runs to its end.

#include <mutex>
#include <set>

class QEventLoop;

namespace platform {

class CallGate {
 public:
  // Runs `loop` until it quits or the gate closes; when the gate is closed already, returns at once. The
  // caller tells a cut-short call by its answer still missing.
  void run(QEventLoop &loop);
  // Ends every loop running in the gate, and every later one at once. From any thread, for good.
  void close();
  bool closed();

 private:
  std::mutex mutex_;
  std::set<QEventLoop *> loops_;
  bool closed_ = false;
};

}  // namespace platform

#pragma once
// The test rig of the desktop modules: the scriptable FakeShell, the VirtualClock, an inline runtime and
// the App over them, as a fresh set per test. The note store reads the virtual clock while the rig exists,
// so stamps (postedAt, archive months, activity lines) and waits see one time.

#include "shell/app.hpp"
#include "shell/clock.hpp"
#include "shell/runtime.hpp"
#include "testing/fake_shell.hpp"

namespace rig {

struct Rig {
  Rig() { shell::connect_store_clock(&clock); }
  ~Rig() { shell::connect_store_clock(nullptr); }
  Rig(const Rig &) = delete;
  Rig &operator=(const Rig &) = delete;

  shell::FakeShell fake;
  shell::VirtualClock clock;
  shell::InlineRuntime runtime;
  shell::App app{fake, clock, runtime};
};

}  // namespace rig

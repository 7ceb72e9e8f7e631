// One queue check with nothing to do against one listing of the same queue: the check reads the queue up to
// five times, so its floor is five listings. Runs on the fake shell; a check that opened a web view here
// would be a fault, so the benchmark stops with an error when one is built.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "quenlark_core/note.hpp"
#include "quenlark_core/store.hpp"
#include "scheduler/scheduler.hpp"
#include "testing/rig.hpp"

namespace {

namespace fs = std::filesystem;

// Scheduled notes far in the future whose drafts are in step: nothing to submit, sync or publish.
const fs::path &home_with(int count) {
  static std::map<int, fs::path> homes;
  if (auto it = homes.find(count); it != homes.end()) return it->second;
  std::string pattern = (fs::temp_directory_path() / "quenlark-check-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  const fs::path queue = fs::path(pattern) / ".veltmarsh" / "queue";
  fs::create_directories(queue);
  for (int i = 0; i < count; ++i) {
    quenlark_core::NoteFile note;
    char id[16];
    std::snprintf(id, sizeof id, "%08x", 0x5a000000u + static_cast<unsigned>(i));
    note.frontmatter.id = id;
    note.frontmatter.scheduledAt = "2031-11-05T09:00:00+01:00";
    note.frontmatter.status = quenlark_core::NoteStatus::scheduled;
    note.frontmatter.createdAt = "2024-11-04T20:41:12.512904+00:00";
    note.frontmatter.substackId = 812345678 + i;
    note.content =
        "Most writing advice is about **adding** things. The best edits I ever made were deletions.\n\n"
        "Cut the throat-clearing. Start with the thing. [More](https://example.com/notes) on this soon.";
    note.frontmatter.contentHash =
        quenlark_core::compute_content_hash(note.content, note.frontmatter.scheduledAt);
    std::ofstream(queue / (std::string(id) + ".md"), std::ios::binary)
        << quenlark_core::write_note(note).value();
  }
  std::atexit([] {
    std::error_code ec;
    for (const auto &[n, dir] : homes) fs::remove_all(dir, ec);
  });
  return homes.emplace(count, pattern).first->second;
}

void BM_ListNotes(benchmark::State &state) {
  const int count = static_cast<int>(state.range(0));
  ::setenv("HOME", home_with(count).c_str(), 1);
  for (auto _ : state) benchmark::DoNotOptimize(quenlark_core::list_notes());
}

void BM_CheckQueue(benchmark::State &state) {
  const int count = static_cast<int>(state.range(0));
  ::setenv("HOME", home_with(count).c_str(), 1);
  rig::Rig rig;
  // The real clock's time, so the files are not "in the future"; a reconciliation just ran.
  rig.clock.set(std::chrono::system_clock::now());
  rig.app.LAST_RECONCILE_SECS = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(rig.clock.now().time_since_epoch()).count());
  for (auto _ : state) {
    if (auto checked = scheduler::do_check_queue_inner(rig.app); !checked) {
      state.SkipWithError(checked.error().c_str());
      break;
    }
  }
  if (!rig.fake.window_labels().empty()) state.SkipWithError("a check with nothing due opened a web view");
}

}  // namespace

BENCHMARK(BM_ListNotes)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckQueue)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();

// Listing the queue against the floor it cannot beat: walking the same directory and reading every note
// file whole. The gap is what parsing and building the notes cost. Then one update of a note, the write path.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "quenlark_core/store.hpp"

namespace {

namespace fs = std::filesystem;

std::string note_text(int i) {
  char id[16];
  std::snprintf(id, sizeof id, "%08x", 0x5a000000u + static_cast<unsigned>(i));
  std::string text = "---\nid: ";
  text += id;
  text += "\nscheduledAt: 2024-11-05T09:00:00+01:00\n";
  if (i % 3 == 0) {
    text +=
        "status: scheduled\nmedia:\n- images/chart.png\ncreatedAt: 2024-11-04T20:41:12.512904+00:00\n"
        "substackId: 812345678\ncontentHash: 9f2b7c1e0a4d5e66\n";
  } else {
    text += "status: pending\nmedia: []\ncreatedAt: 2024-11-04T20:41:12.512904+00:00\n";
  }
  text += "---\n\n";
  text +=
      "Most writing advice is about **adding** things. The best edits I ever made were deletions: "
      "a paragraph that explained the joke, a list that should have been one sentence, a *hedge*.\n\n"
      "Cut the throat-clearing. Start with the thing. [More](https://example.com/notes) on this soon.\n";
  return text;
}

// One home directory per queue size, filled once and shared by both benchmarks of that size.
const fs::path &home_with(int count) {
  static std::map<int, fs::path> homes;
  auto it = homes.find(count);
  if (it != homes.end()) return it->second;
  std::string pattern = (fs::temp_directory_path() / "quenlark-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  const fs::path queue = fs::path(pattern) / ".veltmarsh" / "queue";
  fs::create_directories(queue);
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%08x.md", 0x5a000000u + static_cast<unsigned>(i));
    std::ofstream(queue / name, std::ios::binary) << note_text(i);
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
  for (auto _ : state) {
    auto notes = quenlark_core::list_notes();
    if (!notes || notes->size() != static_cast<std::size_t>(count)) {
      state.SkipWithError("listing failed");
      break;
    }
    benchmark::DoNotOptimize(notes->data());
  }
  state.SetItemsProcessed(state.iterations() * count);
}

// Walks the queue and reads every note file whole; gives the number of files read.
std::size_t raw_read(const std::string &queue, std::string &buffer, std::string &path) {
  std::size_t files = 0, bytes = 0;
  DIR *dir = ::opendir(queue.c_str());
  while (const dirent *entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.size() < 4 || name.substr(name.size() - 3) != ".md") continue;
    path.assign(queue).append("/").append(name);  // the listing builds every note's path text too
    benchmark::DoNotOptimize(path.data());
    const int fd = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_CLOEXEC);
    buffer.resize(4096);
    std::size_t used = 0;
    for (ssize_t n; (n = ::read(fd, buffer.data() + used, buffer.size() - used)) > 0;) {
      used += static_cast<std::size_t>(n);
      if (used == buffer.size()) buffer.resize(buffer.size() * 2);
    }
    ::close(fd);
    bytes += used;
    ++files;
  }
  ::closedir(dir);
  benchmark::DoNotOptimize(bytes);
  return files;
}

void BM_RawRead(benchmark::State &state) {
  const int count = static_cast<int>(state.range(0));
  const std::string queue = (home_with(count) / ".veltmarsh" / "queue").string();
  std::string buffer, path;
  for (auto _ : state) {
    if (raw_read(queue, buffer, path) != static_cast<std::size_t>(count)) {
      state.SkipWithError("raw read saw the wrong number of files");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * count);
}

// The two above in turns within every iteration, so load that comes and goes on a shared machine falls on
// both alike. The counter list_over_raw is the median of the iterations' ratios; the time is the listing's.
void BM_ListOverRaw(benchmark::State &state) {
  using clock = std::chrono::steady_clock;
  const int count = static_cast<int>(state.range(0));
  ::setenv("HOME", home_with(count).c_str(), 1);
  const std::string queue = (home_with(count) / ".veltmarsh" / "queue").string();
  std::string buffer, path;
  std::vector<double> ratios;
  for (auto _ : state) {
    clock::duration list{}, raw{};
    std::size_t listed = 0, read = 0;
    for (int turn = 0; turn < 2; ++turn) {
      const auto start = clock::now();
      if ((turn + ratios.size()) % 2 == 0) {
        listed = quenlark_core::list_notes().value_or(std::vector<quenlark_core::NoteFile>{}).size();
        list = clock::now() - start;
      } else {
        read = raw_read(queue, buffer, path);
        raw = clock::now() - start;
      }
    }
    if (listed != static_cast<std::size_t>(count) || read != listed) {
      state.SkipWithError("listing or raw read saw the wrong number of notes");
      break;
    }
    ratios.push_back(std::chrono::duration<double>(list) / std::chrono::duration<double>(raw));
    state.SetIterationTime(std::chrono::duration<double>(list).count());
  }
  if (ratios.empty()) return;
  std::ranges::nth_element(ratios, ratios.begin() + static_cast<std::ptrdiff_t>(ratios.size() / 2));
  state.counters["list_over_raw"] = ratios[ratios.size() / 2];
}

// One update of a note in a queue of the given size: the listing that finds it, then the rewrite through a
// temporary file, which also sweeps the folder for the temporary files of killed writers.
void BM_UpdateNote(benchmark::State &state) {
  const int count = static_cast<int>(state.range(0));
  ::setenv("HOME", home_with(count).c_str(), 1);
  char id[16];
  std::snprintf(id, sizeof id, "%08x", 0x5a000001u);  // a pending note
  bool failed = false;
  for (auto _ : state) {
    failed = !failed;
    if (!quenlark_core::set_note_status(
            id, failed ? quenlark_core::NoteStatus::failed : quenlark_core::NoteStatus::pending)) {
      state.SkipWithError("update failed");
      break;
    }
  }
}

}  // namespace

BENCHMARK(BM_ListNotes)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawRead)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateNote)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListOverRaw)->Arg(1000)->Arg(10000)->UseManualTime()->MinTime(2)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

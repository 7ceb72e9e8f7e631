// Reading and writing note files: the queue check reads every note each minute, and every status change
// rewrites one.
#include <benchmark/benchmark.h>

#include <string>

#include "quenlark_core/note.hpp"

namespace {

// Times parse_note, write_note and compute_content_hash on notes held in memory, so no disk access
// is measured. A short and a long body each go through the same front matter, and the parse runs
// get their input by writing such a note first, so they read exactly the text form write_note
// produces.
quenlark_core::NoteFile typical_note(std::string body) {
  quenlark_core::NoteFile n;
  n.frontmatter.id = "4f0c9a1e";
  n.frontmatter.scheduledAt = "2024-11-05T09:00:00+01:00";
  n.frontmatter.status = quenlark_core::NoteStatus::scheduled;
  n.frontmatter.media = {"images/chart.png"};
  n.frontmatter.createdAt = "2024-11-04T20:41:12.512904+00:00";
  n.frontmatter.substackId = 812;
  n.frontmatter.contentHash = "9f2b7c1e0a4d5e66";
  n.content = std::move(body);
  n.filePath = "/home/writer/.veltmarsh/queue/4f0c9a1e.md";
  return n;
}

std::string typical_body() {
  return "Shipping a small tool taught me more than a year of reading about it.\n\n"
         "Three things stood out: **scope**, *feedback*, and the [changelog](https://example.com).";
}

std::string long_body() {
  std::string body;
  // Each piece is 90 bytes, so the loop stops after 729 of them, at 65,610 bytes, the first size
  // not below 65,536.
  while (body.size() < std::size_t{64} * 1024)
    body += "A paragraph of a long note, with some *emphasis* and a link to https://example.com/page.\n\n";
  // A note's content carries no white space at its ends, so the last two line feeds go, leaving
  // 65,608 bytes.
  return quenlark_core::trim_unicode_whitespace(body);
}

void run_parse(benchmark::State &state, const std::string &body) {
  const std::string text = *quenlark_core::write_note(typical_note(body));
  for (auto _ : state) {
    // The note is destroyed inside the loop, so freeing it is part of the measured time.
    auto note = quenlark_core::parse_note(text, "/home/writer/.veltmarsh/queue/4f0c9a1e.md");
    benchmark::DoNotOptimize(note);
  }
  // Counts the whole file text, front matter included, not the body alone.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void run_write(benchmark::State &state, const std::string &body) {
  const auto note = typical_note(body);
  for (auto _ : state) {
    auto text = quenlark_core::write_note(note);
    benchmark::DoNotOptimize(text);
  }
}

void BM_ParseTypicalNote(benchmark::State &state) { run_parse(state, typical_body()); }
void BM_ParseLongNote(benchmark::State &state) { run_parse(state, long_body()); }
void BM_WriteTypicalNote(benchmark::State &state) { run_write(state, typical_body()); }
void BM_WriteLongNote(benchmark::State &state) { run_write(state, long_body()); }

void BM_ContentHashTypical(benchmark::State &state) {
  const std::string body = typical_body();
  for (auto _ : state)
    benchmark::DoNotOptimize(quenlark_core::compute_content_hash(body, "2024-11-05T09:00:00+01:00"));
}

}  // namespace

BENCHMARK(BM_ParseTypicalNote);
BENCHMARK(BM_ParseLongNote);
BENCHMARK(BM_WriteTypicalNote);
BENCHMARK(BM_WriteLongNote);
BENCHMARK(BM_ContentHashTypical);
BENCHMARK_MAIN();

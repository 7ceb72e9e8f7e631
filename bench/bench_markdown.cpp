// Converting note bodies to the ProseMirror document a draft carries. Notes are short, but the conversion
// runs on every submission and change sync, and a pasted long text must not stall the queue check: it should
// grow linearly, a 1 MB body within 50 ms.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "scheduler/markdown.hpp"

namespace {

// Paragraphs, quotes and the inline marks in the proportions notes have.
std::string realistic_body(std::size_t size) {
  static const std::string pieces[] = {
      "Shipping a small tool taught me more than a year of reading about it. The **scope** stayed small,\n"
      "the *feedback* came early, and the `changelog` was honest.\n\n",
      "> The best code is the code you never had to write.\n> Someone, probably\n\n",
      "Read the [whole story](https://example.com/posts/shipping-small) or the notes at "
      "https://example.com/n.\n\n",
      "Three things stood out: **naming**, *patience* with users, and a `make test` that runs in seconds. "
      "Most\n"
      "days were plain work, some were *not*, and one was **very long**.\n\n",
  };
  std::string body;
  for (std::size_t i = 0; body.size() < size; ++i) body += pieces[i % std::size(pieces)];
  body.resize(size);
  return body;
}

// Freeing a document of tens of thousands of JSON nodes costs about as much as building it; that is the
// caller's, so the conversion is timed without it, and once more with it for the whole picture.
void run(benchmark::State &state, const std::string &body, bool with_free) {
  for (auto _ : state) {
    auto document = scheduler::markdown_to_prosemirror(body);
    benchmark::DoNotOptimize(document);
    if (!with_free) state.PauseTiming();
    document = nullptr;
    if (!with_free) state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_MarkdownRealistic(benchmark::State &state) {
  run(state, realistic_body(static_cast<std::size_t>(state.range(0))), false);
}
BENCHMARK(BM_MarkdownRealistic)->Arg(1 << 10)->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

void BM_MarkdownRealisticAndFree(benchmark::State &state) {
  run(state, realistic_body(static_cast<std::size_t>(state.range(0))), true);
}
BENCHMARK(BM_MarkdownRealisticAndFree)->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

// One paragraph of italic spans and no bold: searching for "**" from every span to the end would be
// quadratic.
void BM_MarkdownItalicsOnly(benchmark::State &state) {
  std::string body;
  while (body.size() < static_cast<std::size_t>(state.range(0))) body += "*word* and ";
  run(state, body, false);
}
BENCHMARK(BM_MarkdownItalicsOnly)->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

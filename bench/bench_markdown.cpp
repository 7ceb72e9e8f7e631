// Converting note bodies to the ProseMirror document a draft carries. Notes are short, but the conversion
// runs on every submission and change sync, and a pasted long text must not stall the queue check: it should
// grow linearly, a 1 MB body within 50 ms.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>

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

// The first conversion of a size also pays for the memory the allocator takes from the system, on a virtual
// machine many times the conversion itself; when that one alone outlasts the minimum time, it would be the
// only one measured.
constexpr double warm_up_seconds = 0.5;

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

void at_sizes(benchmark::internal::Benchmark *benchmark) {
  benchmark->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond)->MinWarmUpTime(warm_up_seconds);
}

void BM_MarkdownRealistic(benchmark::State &state) {
  run(state, realistic_body(static_cast<std::size_t>(state.range(0))), false);
}
BENCHMARK(BM_MarkdownRealistic)
    ->Arg(1 << 10)
    ->Arg(100 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMicrosecond)
    ->MinWarmUpTime(warm_up_seconds);

void BM_MarkdownRealisticAndFree(benchmark::State &state) {
  run(state, realistic_body(static_cast<std::size_t>(state.range(0))), true);
}
BENCHMARK(BM_MarkdownRealisticAndFree)->Apply(at_sizes);

// One paragraph of italic spans and no bold: searching for "**" from every span to the end would be
// quadratic.
void BM_MarkdownItalicsOnly(benchmark::State &state) {
  std::string body;
  while (body.size() < static_cast<std::size_t>(state.range(0))) body += "*word* and ";
  run(state, body, false);
}
BENCHMARK(BM_MarkdownItalicsOnly)->Apply(at_sizes);

// Hostile bodies: one paragraph whose openers never close, so a search for the closer that started again from
// every opener would read to the end each time. Each should stay within a small factor of a realistic body
// of the same size.
void BM_MarkdownHostile(benchmark::State &state, std::string_view head, std::string_view piece,
                        std::string_view tail) {
  const auto size = static_cast<std::size_t>(state.range(0));
  std::string body(head);
  while (body.size() + tail.size() < size) body += piece;
  body.resize(size - tail.size());
  body += tail;
  run(state, body, false);
}
// Every "[" could start a labelled link up to a "]" that never comes, and each address is a link of its own.
BENCHMARK_CAPTURE(BM_MarkdownHostile, UnclosedBracketsBeforeAddresses, "", "[see https://e.com/a ", "")
    ->Apply(at_sizes);
// Every "[" reaches the one "]" at the end, and the address after it runs for 64 KB without its ")".
BENCHMARK_CAPTURE(BM_MarkdownHostile, BracketsBeforeOneOpenLink, "", "[see https://e.com/a ",
                  "](https://e.com/" + std::string(64 << 10, 'x'))
    ->Apply(at_sizes);
// An unclosed "**" and an unclosed "*" in front of a long run of addresses.
BENCHMARK_CAPTURE(BM_MarkdownHostile, UnclosedStars, "a ** b * ", "see https://e.com/a and ", "")
    ->Apply(at_sizes);
// An unclosed backtick in front of a long run of addresses.
BENCHMARK_CAPTURE(BM_MarkdownHostile, UnclosedBacktick, "a ` ", "see https://e.com/a and ", "")
    ->Apply(at_sizes);

}  // namespace

BENCHMARK_MAIN();

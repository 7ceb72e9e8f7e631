# The two commands of the README: `make run` starts the program, `make test` runs every test.
# Both install what they need first (Debian packages, through scripts/install-deps.sh).

BUILD       ?= build
BUILD_SAN   ?= build-sanitize
BUILD_FUZZ  ?= build-fuzz
JOBS        ?= $(shell nproc)
FUZZ_SECONDS ?= 60
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: deps configure build test test-sanitize fuzz bench run clean format format-check lint

deps:
	@bash scripts/install-deps.sh

# The test build takes the Substack origin from QUENLARK_SUBSTACK_ORIGIN, so integration tests reach the
# loopback stand-in; release builds leave QUENLARK_ORIGIN_FROM_ENV off.
configure: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) -DQUENLARK_ORIGIN_FROM_ENV=ON

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# GUI tests need a display; without one, the whole run gets a virtual one.
test: build
	@if [ -n "$$DISPLAY" ]; then \
	  ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS); \
	else \
	  xvfb-run -a -s "-screen 0 1920x1080x24" ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS); \
	fi

# One style over every tracked C++ file (.clang-format). `format` rewrites, `format-check` only reports.
CLANG_FORMAT ?= clang-format-14
format: deps
	git ls-files -z '*.cpp' '*.hpp' | xargs -0 $(CLANG_FORMAT) -i
format-check: deps
	git ls-files -z '*.cpp' '*.hpp' | xargs -0 $(CLANG_FORMAT) --dry-run --Werror

# clang-tidy with the checks of .clang-tidy over every source file of the build's compile database (the
# generated ones of the build folder aside); any finding fails. clang-tidy 16, as the fuzzing build's clang:
# older ones cannot parse libstdc++'s std::expected. The build says -std=c++23, which clang 16 spells c++2b,
# and it needs the same __cpp_concepts correction as the fuzzing build.
CLANG_TIDY ?= clang-tidy-16
RUN_CLANG_TIDY ?= run-clang-tidy-16
lint: build
	$(RUN_CLANG_TIDY) -clang-tidy-binary $(CLANG_TIDY) -p $(BUILD) -j $(JOBS) -quiet \
	  -header-filter '^$(CURDIR)/(packages|tools|bench)/' \
	  -extra-arg=-std=c++2b -extra-arg=-U__cpp_concepts -extra-arg=-D__cpp_concepts=202002L \
	  -extra-arg=-Wno-builtin-macro-redefined \
	  '^$(CURDIR)/(packages|tools|bench)/' >$(BUILD)/lint.log 2>&1 \
	  || { grep -E -A3 '(warning|error):' $(BUILD)/lint.log; echo "lint: findings above (all of it in $(BUILD)/lint.log)"; exit 1; }
	@echo "lint: clean"

# The note store and the tool server under AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize: deps
	cmake -S . -B $(BUILD_SAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUENLARK_SANITIZE=ON \
	  -DQUENLARK_BUILD_DESKTOP=OFF -DQUENLARK_BUILD_BENCH=OFF
	cmake --build $(BUILD_SAN) -j $(JOBS)
	ctest --test-dir $(BUILD_SAN) --output-on-failure -j $(JOBS) -L 'core|mcp'

# Every libFuzzer target, each for a bounded time.
fuzz: deps
	CC=clang-16 CXX=clang++-16 cmake -S . -B $(BUILD_FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DQUENLARK_BUILD_FUZZ=ON -DQUENLARK_BUILD_DESKTOP=OFF -DQUENLARK_BUILD_BENCH=OFF
	cmake --build $(BUILD_FUZZ) -j $(JOBS)
	@set -e; for f in $(BUILD_FUZZ)/bin/fuzz_*; do \
	  echo "== $$f ($(FUZZ_SECONDS) s)"; mkdir -p $(BUILD_FUZZ)/corpus/$$(basename $$f); \
	  $$f -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 $(BUILD_FUZZ)/corpus/$$(basename $$f) \
	    $$( [ -d fuzz-seeds/$$(basename $$f) ] && echo fuzz-seeds/$$(basename $$f) ); \
	done

bench: deps
	cmake -S . -B $(BUILD)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENLARK_BUILD_DESKTOP=OFF
	cmake --build $(BUILD)-bench -j $(JOBS)
	@for b in $(BUILD)-bench/bin/bench_*; do echo "== $$b"; $$b; done

run: build
	@if [ -x $(BUILD)/bin/quenlark-desktop ]; then exec $(BUILD)/bin/quenlark-desktop; \
	else exec $(BUILD)/bin/quenlark-mcp; fi

clean:
	rm -rf $(BUILD) $(BUILD_SAN) $(BUILD_FUZZ) $(BUILD)-bench

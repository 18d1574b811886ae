# Thin wrapper over CMake. `make run` plays a match, `make test` runs every test. Every target
# first installs the Debian packages it needs that are missing (tools/install-deps; set
# INSTALL_DEPS=true to skip that).
BUILD    ?= build
TYPE     ?= RelWithDebInfo
SANITIZE ?= OFF
BENCH    ?= ON
JOBS     ?= $(shell nproc)
SEED     ?= 1
FUZZ_SECONDS ?= 60
INSTALL_DEPS ?= tools/install-deps
# make faults PLAYER=path measures another build of the player.
PLAYER   ?=

CMAKE_FLAGS = -G Ninja -DCMAKE_BUILD_TYPE=$(TYPE) -DFELS_SANITIZE=$(SANITIZE) -DFELS_BENCH=$(BENCH)
CTEST = ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The package groups of tools/install-deps that the targets asked for need, in one call.
goals := $(or $(MAKECMDGOALS),all)
DEPS_GROUPS := $(strip $(if $(filter-out format clean,$(goals)),build) \
                 $(if $(filter test check asan,$(goals)),test) \
                 $(if $(filter fuzz,$(goals)),fuzz) $(if $(filter format,$(goals)),format))

.PHONY: all deps build test check run watch bench bench-match bench-arena bench-python wheel arena compare faults sweep \
        calibrations soak format asan fuzz clean tests

all: build

deps:
	@$(INSTALL_DEPS) $(DEPS_GROUPS)

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)
	@ln -sf $(BUILD)/compile_commands.json compile_commands.json

# Every test: unit tests, whole matches, the browser test, the fuzz corpora.
test: build
	$(CTEST)

# A slip of the keyboard for `test`: a message and status 2, not "Nothing to be done".
tests:
	@echo "make: there is no target 'tests': 'make test' runs every test, 'make check' the quick ones" >&2
	@exit 2

# The quick tests (some 17 s with JOBS=2 once built): everything but whole matches, the browser
# test and the slow differential tests (labels in tests/CMakeLists.txt).
check: build
	$(CTEST) --label-exclude '^(match|browser|slow)$$'

# One five-minute lockstep match (18,000 frames) of felsbot against felsserver on the loopback;
# the report goes to standard output. `make run SEED=7` picks the seed.
run: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target felsserver felsbot
	$(BUILD)/server/felsserver --seed $(SEED) --run-player $(BUILD)/link/felsbot

# A real-time match of the player, watched live in a browser: felsserver serves the page.
WATCH ?= 127.0.0.1:8080
watch: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target felsserver felsbot
	@echo "Open http://$(WATCH)/ in a browser to watch the match (Ctrl-C ends it)."
	$(BUILD)/server/felsserver --view $(WATCH) --run-player $(BUILD)/link/felsbot

bench: build
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && "$$b"; done

# Wall time and frames per second of a whole 18,000-frame lockstep match over loopback.
bench-match: build
	bench/match.sh $(BUILD) $(SEED)

# Frames per second of whole matches in process beside the same seeds over UDP lockstep (one
# match alone, then SEEDS on all cores), and the scaling: SEEDS at 1 job against all cores.
SEEDS ?= 1-1000
bench-arena: build
	$(BUILD)/bench/arena_speed --seed $(SEED) --seeds $(SEEDS)

# Steps per second of the Python module: Env.step and Player+Env on one core, VectorEnv(64).
bench-python: build
	$(BUILD)/python/python bench/python_speed.py

# The Python module as a wheel in $(BUILD)/python/dist: pip install --no-index installs it.
wheel: build
	cmake --build $(BUILD) --target fels_wheel

# Every seed of SEEDS in process on all cores: one JSON line each in $(BUILD)/arena.jsonl, the
# summary on standard output and a page in $(BUILD)/arena.html.
arena: build
	$(BUILD)/arena/felsarena --seeds $(SEEDS) --output $(BUILD)/arena.jsonl --html $(BUILD)/arena.html

# This build (B) against revision BASE (A) over SEEDS: `make compare BASE=main`; SEQUENTIAL=1
# plays batches of seeds until the difference shows or SEEDS is used up.
compare:
	@test -n "$(BASE)" || { echo "usage: make compare BASE=REV [SEEDS=1-1000] [SEQUENTIAL=1]" >&2; exit 2; }
	$(MAKE) build
	arena/compare.sh "$(BASE)" "$(BUILD)" "$(SEEDS)" "$(SEQUENTIAL)"

# Score medians of full 18,000-frame matches through dropped, duplicated and swapped frames, late
# keys, uplink latency and real time, over seeds 1-10, each as a share of the fault-free median;
# then real-time matches over a delayed network against the timed model (root and vde2 only).
faults: build
	$(BUILD)/bench/fault_shares --frames 18000 --seeds 1-10 $(if $(PLAYER),--player $(PLAYER))
	@tests/matches/delayed_network.sh $(BUILD) || [ $$? = 77 ]

# The score over felsarena's timed link at one-way delays of 0 to 35 ms in steps of 0.5 ms,
# JITTER ms each way, 200 seeds a point: shares of the undelayed median, late and overwritten
# answers, and the minutes it took.
JITTER ?= 2
sweep: build
	$(BUILD)/bench/jitter_sweep --seeds 1-200 --jitter $(JITTER) --jobs $(JOBS)

# Heading calibrations per match at drop rates of 0 to 30 %, over seeds 1-10, with the scores.
calibrations: build
	$(BUILD)/bench/calibration_counts --frames 18000 --seeds 1-10

# A 1,000,000-frame lockstep match with --continue: both programs last, and their resident
# memory at the end is that after the first 10,000 frames.
soak: build
	$(BUILD)/bench/soak_match --frames 1000000

asan:
	$(MAKE) test BUILD=build-asan SANITIZE=ON TYPE=RelWithDebInfo

# The libFuzzer targets of fuzz/, built with clang under ASan and UBSan in build-fuzz/, each run
# for FUZZ_SECONDS seconds (all at once) from its seed corpus; fails on any finding.
fuzz: deps
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	    -DCMAKE_CXX_COMPILER=clang++ -DFELS_FUZZ=ON -DFELS_BENCH=OFF
	cmake --build build-fuzz -j $(JOBS) --target fuzz_screen fuzz_player fuzz_link fuzz_server \
	    fuzz_recording
	fuzz/run.sh build-fuzz $(FUZZ_SECONDS)

format: deps
	clang-format -i $$(git ls-files '*.cpp' '*.h')

# The work trees of make compare are registered with git: they go through git.
clean:
	rm -rf $(BUILD) build-asan build-fuzz
	for d in build-compare/*/src; do [ -d "$$d" ] && git worktree remove --force "$$d" || true; done
	rm -rf build-compare

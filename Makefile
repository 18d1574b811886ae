# Thin wrapper over CMake. `make run` plays a match, `make test` runs every test.
BUILD    ?= build
TYPE     ?= RelWithDebInfo
SANITIZE ?= OFF
BENCH    ?= ON
JOBS     ?= $(shell nproc)
SEED     ?= 1

CMAKE_FLAGS = -G Ninja -DCMAKE_BUILD_TYPE=$(TYPE) -DFELS_SANITIZE=$(SANITIZE) -DFELS_BENCH=$(BENCH)

.PHONY: all build test run watch bench bench-match format asan clean

all: build

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)
	@ln -sf $(BUILD)/compile_commands.json compile_commands.json

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# One five-minute lockstep match (18,000 frames) of felsbot against felsserver on the loopback;
# the report goes to standard output. `make run SEED=7` picks the seed.
run: build
	$(BUILD)/server/felsserver --seed $(SEED) --run-player $(BUILD)/link/felsbot

# A real-time match of the player, watched live in a browser: felsserver serves the page.
WATCH ?= 127.0.0.1:8080
watch: build
	@echo "Open http://$(WATCH)/ in a browser to watch the match (Ctrl-C ends it)."
	$(BUILD)/server/felsserver --view $(WATCH) --run-player $(BUILD)/link/felsbot

bench: build
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && "$$b"; done

# Wall time and frames per second of a whole 18,000-frame lockstep match over loopback.
bench-match: build
	bench/match.sh $(BUILD) $(SEED)

asan:
	$(MAKE) test BUILD=build-asan SANITIZE=ON TYPE=RelWithDebInfo

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) build-asan

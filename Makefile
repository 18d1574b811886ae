# Thin wrapper over CMake. `make run` plays a match, `make test` runs every test.
BUILD    ?= build
TYPE     ?= RelWithDebInfo
SANITIZE ?= OFF
BENCH    ?= ON
JOBS     ?= $(shell nproc)

CMAKE_FLAGS = -G Ninja -DCMAKE_BUILD_TYPE=$(TYPE) -DFELS_SANITIZE=$(SANITIZE) -DFELS_BENCH=$(BENCH)

.PHONY: all build test run watch bench format asan clean

all: build

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)
	@ln -sf $(BUILD)/compile_commands.json compile_commands.json

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

run: build
	@echo "felsbot is built at $(BUILD)/link/felsbot."
	@echo "A match needs the game server felsserver, which is not built yet."

# A real-time match of the player, watched live in a browser: felsserver serves the page.
WATCH ?= 127.0.0.1:8080
watch: build
	@echo "Open http://$(WATCH)/ in a browser to watch the match (Ctrl-C ends it)."
	$(BUILD)/server/felsserver --view $(WATCH) --run-player $(BUILD)/link/felsbot

bench: build
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && "$$b"; done

asan:
	$(MAKE) test BUILD=build-asan SANITIZE=ON TYPE=RelWithDebInfo

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) build-asan

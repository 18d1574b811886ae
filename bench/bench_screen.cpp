// decodeScreen on a list that uses all 512 words and on a frame as a game in progress draws it.
#include <benchmark/benchmark.h>

#include "screen/screen.h"
#include "tests/screen/list_builder.h"

namespace {

using namespace list_builder;

// No halt: the scan runs to word 511 through rocks, shots, vectors, text calls and short vectors.
Words fullList() {
    Words w = kStart;
    // 11 words per round, 6 for the ship at the end.
    for (int i = 0; w.size() + 11 + 6 <= kDisplayListWords; ++i) {
        w = w + beam(8 * i, 200 + 8 * i, 0) + call(kRockType1Address) + beam(9 * i, 700, 0) +
            dot(15) + vec(2, 30, -40, 7) + call(0x852) + kShort;
    }
    return padTo(w + beam(524, 524, 0) + shipLike() + shipLike(), kDisplayListWords);
}

// About 30 objects: 25 rocks of all sizes, 3 shots, the ship with its outline, a saucer, the
// score and lives drawn as calls of character subroutines.
Words typicalFrame() {
    Words w = kStart;
    const uint16_t rocks[] = {kRockType1Address, kRockType2Address, kRockType3Address,
                              kRockType4Address};
    const int scales[] = {0, 15, 14};
    for (int i = 0; i < 25; ++i) {
        w = w + beam(37 * i % 1024, 128 + 29 * i % 768, scales[i % 3]) + call(rocks[i % 4]);
    }
    for (int i = 0; i < 3; ++i) w = w + beam(500 + 20 * i, 560, 0) + dot(15);
    w = w + beam(524, 524, 0) + shipLike() + shipLike() + vec(6, 5, 5, 12) + vec(6, -5, 5, 12) +
        vec(6, 5, -5, 12);
    w = w + beam(200, 800, 15) + call(kSaucerAddress);
    w = w + beam(100, 876, 1);
    for (int i = 0; i < 10; ++i) w = w + call(static_cast<uint16_t>(0xADD + 2 * i)) + kShort;
    return w + kHalt;
}

void decodeList(benchmark::State& state, const Words& words) {
    const std::vector<uint8_t> bytes = assemble(words);
    GameStatus status;
    for (auto _ : state) {
        decodeScreen(bytes.data(), status);
        benchmark::DoNotOptimize(status);
        benchmark::ClobberMemory();
    }
    state.counters["rocks"] = status.rockCount;
    state.counters["shots"] = status.shotCount;
    state.counters["words"] = static_cast<double>(words.size());
}

void BM_DecodeFullList(benchmark::State& state) {
    decodeList(state, fullList());
}
void BM_DecodeTypicalFrame(benchmark::State& state) {
    decodeList(state, typicalFrame());
}

BENCHMARK(BM_DecodeFullList);
BENCHMARK(BM_DecodeTypicalFrame);

}  // namespace

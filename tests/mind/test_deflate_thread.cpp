// The deflate in a thread of its own gives the bytes of the one-call deflate over the pieces
// joined, however the input is cut; a failure is thrown by finish(), and a stream given up
// unfinished stops its thread.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "mind/deflate_thread.h"
#include "view/encode.h"

namespace fels::mind {
namespace {

// Bytes that deflate as a stream of records does: runs copied from a little way back, mixed
// with fresh bytes from a small alphabet.
std::string recordLike(std::mt19937& random, size_t size) {
    std::string bytes;
    bytes.reserve(size);
    while (bytes.size() < size) {
        if (bytes.size() > 64 && random() % 3 != 0) {
            const size_t back = 1 + random() % std::min<size_t>(bytes.size(), 40000);
            const size_t length = 3 + random() % 200;
            for (size_t i = 0; i < length && bytes.size() < size; ++i)
                bytes.push_back(bytes[bytes.size() - back]);
        } else {
            bytes.push_back(static_cast<char>(random() % 24));
        }
    }
    return bytes;
}

std::string oneCall(const std::string& bytes) {
    return view::deflateBytes({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

TEST(DeflateThread, GivesTheBytesOfTheOneCallDeflateHoweverTheInputIsCut) {
    struct Case {
        const char* name;
        size_t bytes;
        size_t minPiece, maxPiece;  // piece sizes drawn between these
    };
    const Case cases[] = {
        {"nothing", 0, 0, 0},
        {"one byte", 1, 1, 1},
        {"byte by byte", 70000, 1, 1},
        {"small pieces, empty ones among them", 300000, 0, 700},
        {"pieces about the window's size", 1500000, 20000, 40000},
        {"pieces as felsmind cuts them", 3000000, 65536, 70000},
        {"one piece", 2000000, 2000000, 2000000},
    };
    std::mt19937 random(20261221);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = recordLike(random, c.bytes);
        DeflateThread deflate;
        size_t at = 0;
        while (at < bytes.size()) {
            const size_t piece = c.minPiece + random() % (c.maxPiece - c.minPiece + 1);
            deflate.add(std::string_view(bytes).substr(at, piece));
            at += piece;
        }
        const std::string packed = deflate.finish();
        EXPECT_TRUE(packed == oneCall(bytes))
            << packed.size() << " bytes against " << oneCall(bytes).size();
    }
}

TEST(DeflateThread, AFailureIsThrownByFinish) {
    DeflateThread deflate(42);  // not a level: zlib refuses the stream
    deflate.add("some bytes");
    EXPECT_THROW(deflate.finish(), std::runtime_error);
}

// Given up part way (the caller failed before its end), with more pieces than wait at a time:
// the destructor stops the thread rather than waiting for a finish that never comes.
TEST(DeflateThread, AStreamGivenUpStopsItsThread) {
    std::mt19937 random(7);
    const std::string bytes = recordLike(random, 1 << 20);
    DeflateThread deflate;
    for (size_t i = 0; i < 4 * DeflateThread::kMaxWaitingPieces; ++i)
        deflate.add(std::string_view(bytes).substr(i * 4096, 4096));
}

}  // namespace
}  // namespace fels::mind

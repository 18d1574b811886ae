// Writes seed inputs for the fuzz targets from a match recording (felsserver --record):
//   screen/PREFIX-NN  the busiest display list of each of `count` stretches of the match
//   player/PREFIX-NN  `frames` consecutive frames as the player saw them, from the busiest
//                     frame of each stretch on, each with the lost-frame count the player
//                     would have worked out from the frame numbers
//   server/PREFIX-NN  the client's keys datagrams of each stretch as answers, one per batch,
//                     with a stranger's or a malformed datagram now and then
// Display lists are written without their trailing zero bytes, which the targets put back.
// Usage: fuzz_make_corpus RECORDING OUTDIR PREFIX [COUNT [FRAMES]]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "format/recording.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Seen {
    fels::FrameDatagram frame;
    size_t listBytes;  // the display list without trailing zero bytes
    int lost;          // frames the player missed before this one
};

// The server target's batch layout: see fuzz_server.cpp.
constexpr uint8_t kOpKeys = 2 << 2;
constexpr uint8_t kOpShort = 0 << 2;
constexpr uint8_t kOpLong = 1 << 2;
constexpr uint8_t kOpName = 3 << 2;
constexpr uint8_t kOpEndOfBatch = 0x80;
constexpr size_t kServerAnswers = 48;

size_t trimmed(const uint8_t* list) {
    size_t n = fels::kRecordedListBytes;
    while (n > 0 && list[n - 1] == 0) --n;
    return n;
}

void write(const std::filesystem::path& path, const Bytes& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

std::string numbered(const std::string& prefix, size_t i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "-%02zu", i);
    return prefix + buf;
}

uint8_t in255ths(uint32_t ppm) {
    return static_cast<uint8_t>((static_cast<uint64_t>(ppm) * 255 + 500000) / 1000000);
}

// One of a few datagrams that must be ignored, from the client or from a stranger.
void appendNoise(Bytes& out, size_t k) {
    switch (k % 4) {
        case 0:  // a name from the client
            out.push_back(kOpName);
            for (char c : std::string("corpus")) out.push_back(static_cast<uint8_t>(c));
            out.resize(out.size() + fels::kRecordedNameMaxBytes - 6, 0);
            break;
        case 1:  // a stranger's keys datagram
            out.insert(out.end(), {static_cast<uint8_t>(kOpKeys | 2), 0x52, 9});
            break;
        case 2:  // seven bytes of a keys datagram from the client's address, another port
            out.insert(out.end(),
                       {static_cast<uint8_t>(kOpShort | 1), 7, 'z', 'q', 'k', 'e', 'y', 's', 0x40});
            break;
        case 3:  // a datagram longer than the server reads, from another network
            out.insert(out.end(), {static_cast<uint8_t>(kOpLong | 3), 0x00, 0x09});
            out.resize(out.size() + 16, 0xE0);
            break;
    }
}

// What the corpus is cut from: every frame sent, and the keys datagrams.
struct Match {
    std::vector<Seen> seen;
    Bytes keys;                      // keys byte and ping of every keys datagram, in order
    std::vector<size_t> keysBefore;  // keys datagrams received before each seen frame
};

// Reads the frames and keys of a recording to its end.
Match readMatch(fels::RecordingReader& reader) {
    Match m;
    int expected = 1;  // the player expects frame 1 first
    fels::Record rec;
    while (reader.next(rec)) {
        if (rec.kind == fels::RecordKind::FrameSent) {
            const int number = rec.frame[fels::kRecordedListBytes];
            m.seen.push_back({rec.frame, trimmed(rec.frame.data()), (number - expected) & 0xff});
            m.keysBefore.push_back(m.keys.size() / 2);
            expected = (number + 1) & 0xff;
        } else if (rec.kind == fels::RecordKind::KeysReceived) {
            m.keys.push_back(rec.keys);
            m.keys.push_back(rec.ping);
        }
    }
    return m;
}

// The player's input: `frames` frames from `first` on, each after its count of frames lost.
Bytes playerInput(std::vector<Seen>::const_iterator first, size_t frames) {
    Bytes player;
    for (size_t f = 0; f < frames; ++f) {
        const Seen& s = first[static_cast<std::ptrdiff_t>(f)];
        player.push_back(static_cast<uint8_t>(f == 0 ? 0 : s.lost));
        const size_t n = f + 1 < frames ? fels::kRecordedListBytes : s.listBytes;
        player.insert(player.end(), s.frame.begin(), s.frame.begin() + n);
    }
    return player;
}

// The server input: the recorded options, then the first keys datagram (the client's
// handshake) and the answers from keys datagram `first` on; `i` varies the noise.
Bytes serverInput(const fels::RecordingHeader& h, const Bytes& keys, size_t first, size_t i) {
    Bytes server = {static_cast<uint8_t>((h.lockstep ? 0 : 1) | (h.continueAfterGameOver ? 2 : 0) |
                                         (std::min<uint32_t>(h.keysDelayFrames, 3) << 2) |
                                         (std::min<uint32_t>(h.latencyFrames, 3) << 5)),
                    static_cast<uint8_t>(kServerAnswers),
                    in255ths(h.dropPpm),
                    in255ths(h.dupPpm),
                    in255ths(h.swapPpm),
                    static_cast<uint8_t>(h.seed),
                    static_cast<uint8_t>(std::min<uint32_t>(h.fpsMilli / 4000, 255)),
                    0x33};
    server.insert(server.end(), {kOpKeys | kOpEndOfBatch, keys[0], keys[1]});
    for (size_t k = 0; k < kServerAnswers && 2 * (first + k) + 1 < keys.size(); ++k) {
        if (k % 8 == 7) appendNoise(server, k / 8 + i);
        server.insert(server.end(),
                      {kOpKeys | kOpEndOfBatch, keys[2 * (first + k)], keys[2 * (first + k) + 1]});
    }
    return server;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s RECORDING OUTDIR PREFIX [COUNT [FRAMES]]\n", argv[0]);
        return 2;
    }
    const std::filesystem::path outDir = argv[2];
    const std::string prefix = argv[3];
    const size_t count = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 8;
    const size_t frames = argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 6;

    fels::RecordingReader reader;
    std::string error;
    if (!reader.openFile(argv[1], error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const Match m = readMatch(reader);
    const std::vector<Seen>& seen = m.seen;
    if (!reader.error().empty() || seen.size() < count * frames || m.keys.size() < 2) {
        std::fprintf(stderr, "%s: too short or malformed: %s\n", argv[1], reader.error().c_str());
        return 1;
    }

    const fels::RecordingHeader& h = reader.header();
    const size_t stretch = seen.size() / count;
    for (size_t i = 0; i < count; ++i) {
        const auto begin = seen.begin() + static_cast<std::ptrdiff_t>(i * stretch);
        const auto end = begin + static_cast<std::ptrdiff_t>(stretch - frames);
        const auto busiest = std::max_element(
            begin, end, [](const Seen& a, const Seen& b) { return a.listBytes < b.listBytes; });

        write(outDir / "screen" / numbered(prefix, i),
              Bytes(busiest->frame.begin(), busiest->frame.begin() + busiest->listBytes));

        const Bytes player = playerInput(busiest, frames);
        write(outDir / "player" / numbered(prefix, i), player);

        const size_t first = m.keysBefore[static_cast<size_t>(busiest - seen.begin())];
        const Bytes server = serverInput(h, m.keys, first, i);
        write(outDir / "server" / numbered(prefix, i), server);
    }
    std::printf("%zu frames seen, %zu of each kind written with prefix %s\n", seen.size(), count,
                prefix.c_str());
    return 0;
}

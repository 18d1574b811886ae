// Five-minute lockstep matches of felsbot against felsserver: the match completes, the player
// scores, its shots hit and it clears waves. The floors sit far below what the player reaches
// (over seeds 1 to 12: score 59,940 to 68,910, accuracy 67 % to 74 %, 10 or 11 waves).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "free_address.h"

namespace {

// The value of a top-level field of the report's JSON, as text (strings keep their quotes).
std::string jsonField(const std::string& json, const std::string& key) {
    const std::string tag = "\"" + key + "\": ";
    const size_t at = json.find(tag);
    if (at == std::string::npos) return "";
    const size_t begin = at + tag.size();
    const size_t end = json.find_first_of(",\n}", begin);
    return json.substr(begin, end - begin);
}

struct Report {
    std::string json;
    double number(const std::string& key) const { return std::stod(jsonField(json, key)); }
};

Report playMatch(int seed, int octet) {
    const uint32_t address = fels::test::freeServerAddress(octet);
    EXPECT_NE(address, 0u) << "no free loopback address";
    const std::string jsonPath = ::testing::TempDir() + "match_" + std::to_string(seed) + ".json";
    std::remove(jsonPath.c_str());
    const std::string command = std::string(FELSSERVER_PATH) + " --bind " +
                                fels::test::dotted(address) + " --seed " + std::to_string(seed) +
                                " --frames 18000 --continue --abort-ms 5000 --run-player " +
                                FELSBOT_PATH + " --json " + jsonPath + " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    EXPECT_EQ(status, 0) << command;
    std::ifstream in(jsonPath);
    std::stringstream text;
    text << in.rdbuf();
    return Report{text.str()};
}

struct Floor {
    int seed;
    int octet;  // own loopback address per seed, so the matches can run side by side
    friend void PrintTo(const Floor& f, std::ostream* os) { *os << "seed " << f.seed; }
};

class FullMatch : public ::testing::TestWithParam<Floor> {};

TEST_P(FullMatch, PlayerScoresAndHits) {
    const Report r = playMatch(GetParam().seed, GetParam().octet);
    ASSERT_FALSE(r.json.empty());
    EXPECT_EQ(r.number("frames_played"), 18000);
    EXPECT_EQ(jsonField(r.json, "ended"), "\"frame limit\"");
    EXPECT_EQ(jsonField(r.json, "player_exit"), "null");
    EXPECT_EQ(r.number("late_answers"), 0);
    EXPECT_EQ(r.number("datagrams_ignored"), 0);
    EXPECT_GE(r.number("score"), 25000);
    EXPECT_GE(r.number("accuracy"), 0.45);
    EXPECT_GE(r.number("waves_cleared"), 4);
    EXPECT_GE(r.number("saucers_destroyed"), 1);
}

INSTANTIATE_TEST_SUITE_P(Seeds, FullMatch, ::testing::Values(Floor{3, 231}, Floor{8, 232}),
                         [](const auto& info) { return "seed" + std::to_string(info.param.seed); });

}  // namespace

/*
 * Plays a fixed key pattern over the simulated network: join posts the name and idle keys, then
 * registers a callback that answers each batch from running counters.
 */
#include "server/net/baseline.h"

#include <array>
#include <cstring>

#include "server/game/keys.h"

namespace fels {

namespace {
void sendKeys(SimNetwork& net, const Endpoint& self, uint8_t keys, uint8_t ping) {
    std::array<uint8_t, kKeysDatagramBytes> d{};
    std::memcpy(d.data(), "zqkeys", 6);
    d[6] = keys;
    d[7] = ping;
    net.post(self, d, net.now());
}
}  // namespace

// Answer 0 gives 0x40 | 0x10 | 0x02 = 0x52, answer 1 gives 0x50.
uint8_t BaselinePlayer::keysFor(uint64_t answer) {
    return static_cast<uint8_t>(kIdleKeys | kKeyLeft | (answer % 2 == 0 ? kKeyFire : 0));
}

void BaselinePlayer::join(SimNetwork& net, const Endpoint& self) {
    std::array<uint8_t, kNameDatagramBytes> name{};
    std::memcpy(name.data(), "zqnamebaseline", 14);
    net.post(self, name, net.now());
    sendKeys(net, self, kIdleKeys, ++ping_);
    // The callback captures this, so the player must outlive its use by the network.
    net.addPeer(self, [this, self](SimNetwork& n, std::span<const SimNetwork::Sent>) {
        sendKeys(n, self, keysFor(answers_++), ++ping_);
    });
}

}  // namespace fels

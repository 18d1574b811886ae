// The built-in floor: a player that holds left every frame and presses fire every other
// frame, whatever it sees. It lives on a SimNetwork and behaves on the wire as felsbot does:
// it sends its name ("baseline") and the idle keys first, reads every frame queued for it, answers
// once per batch with the ping counter one up.
#pragma once

#include "server/net/sim_network.h"

namespace fels {

class BaselinePlayer {
  public:
    // Sends the first keys datagram from `self` and answers every batch of frames.
    void join(SimNetwork& net, const Endpoint& self);
    // The keys of answer number `answer` (0 answers frame 0): left, with fire on every even one.
    static uint8_t keysFor(uint64_t answer);

  private:
    uint8_t ping_ = 0;
    uint64_t answers_ = 0;
};

}  // namespace fels

// The header of felsserver's recording of a match, from the options it was played with; felsarena
// writes its recordings with the same header.
#pragma once

#include "format/recording.h"
#include "server/net/match.h"
#include "server/net/options.h"

namespace fels {

// `m` is o.matchOptions(), perhaps with a client filter added.
RecordingHeader headerFor(const ServerOptions& o, const MatchOptions& m);

}  // namespace fels

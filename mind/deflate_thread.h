// zlib's deflate run in a thread of its own over bytes handed to it in pieces, so that the
// caller goes on making the next piece while the last ones are compressed. Its output is the
// one of view::deflateBytes over the pieces joined: deflate decides nothing before it holds a
// full look-ahead (or the end), so how the input is cut does not move a byte.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "view/encode.h"

struct z_stream_s;

namespace fels::mind {

class DeflateThread {
  public:
    // Pieces handed on and not yet compressed, at most: the memory held is about this many
    // pieces, whatever the caller's pace.
    static constexpr size_t kMaxWaitingPieces = 16;

    explicit DeflateThread(int level = view::kDeflateLevel);
    // Stops the thread (what it still had is dropped) and waits for it.
    ~DeflateThread();
    DeflateThread(const DeflateThread&) = delete;
    DeflateThread& operator=(const DeflateThread&) = delete;

    // Hands on a copy of the next piece; waits while kMaxWaitingPieces are still to be
    // compressed. Without a thread (none could be started) the piece is compressed here.
    void add(std::string_view piece);
    // Ends the stream and waits for the whole of it, in zlib format; throws std::runtime_error
    // when compression failed. Called once, after the last add().
    std::string finish();

  private:
    void run();
    // Compresses `piece`, and ends the stream when `last`, into out_; false when zlib failed.
    bool compress(std::string_view piece, bool last);

    // The deflate state and out_ belong to the thread while it runs, to the caller otherwise.
    std::unique_ptr<z_stream_s> zlib_;
    std::string out_;
    size_t outBytes_ = 0;  // of out_, the bytes written
    bool failed_ = false;

    std::mutex mutex_;
    std::condition_variable changed_;  // a piece came or went, or the end was asked for
    std::deque<std::string> waiting_;
    bool ending_ = false;  // finish() called: the thread ends the stream once `waiting_` is empty
    bool stop_ = false;    // the destructor's: end without finishing the stream
    std::thread thread_;   // last: started once the rest is ready
};

}  // namespace fels::mind

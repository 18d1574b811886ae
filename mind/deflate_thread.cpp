#include "mind/deflate_thread.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <system_error>

namespace fels::mind {

namespace {
// Output room added at a time, at least; the stream doubles its room as it grows.
constexpr size_t kOutStepBytes = 64 * 1024;
// zlib counts its input in unsigned ints: a longer piece goes in slices.
constexpr size_t kMaxSliceBytes = UINT_MAX / 2;
}  // namespace

DeflateThread::DeflateThread(int level) : zlib_(std::make_unique<z_stream_s>()) {
    // As compress2 sets it up: zlib format, the default window, memory level and strategy.
    failed_ = deflateInit(zlib_.get(), level) != Z_OK;
    try {
        thread_ = std::thread(&DeflateThread::run, this);
    } catch (const std::system_error&) {
        // No thread to be had: add() compresses in the caller's.
    }
}

DeflateThread::~DeflateThread() {
    {
        const std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    deflateEnd(zlib_.get());
}

void DeflateThread::add(std::string_view piece) {
    if (!thread_.joinable()) {
        failed_ = failed_ || !compress(piece, false);
        return;
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_.size() < kMaxWaitingPieces; });
    waiting_.emplace_back(piece);
    lock.unlock();
    changed_.notify_all();
}

std::string DeflateThread::finish() {
    if (thread_.joinable()) {
        {
            const std::lock_guard lock(mutex_);
            ending_ = true;
        }
        changed_.notify_all();
        thread_.join();
    } else {
        failed_ = failed_ || !compress({}, true);
    }
    if (failed_) throw std::runtime_error("compression failed");
    out_.resize(outBytes_);
    return std::move(out_);
}

void DeflateThread::run() {
    for (;;) {
        std::string piece;
        bool last = false;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stop_ || ending_ || !waiting_.empty(); });
            if (stop_) return;
            if (waiting_.empty()) {
                last = true;
            } else {
                piece = std::move(waiting_.front());
                waiting_.pop_front();
            }
        }
        changed_.notify_all();
        // After a failure the pieces are still taken, so that add() never waits for good.
        failed_ = failed_ || !compress(piece, last);
        if (last) return;
    }
}

bool DeflateThread::compress(std::string_view piece, bool last) {
    z_stream& z = *zlib_;
    for (;;) {
        const size_t slice = std::min(piece.size(), kMaxSliceBytes);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
        z.avail_in = static_cast<uInt>(slice);
        const bool end = last && slice == piece.size();
        for (;;) {
            if (out_.size() - outBytes_ < kOutStepBytes)
                out_.resize(std::max(2 * out_.size(), outBytes_ + kOutStepBytes));
            const size_t room = std::min(out_.size() - outBytes_, kMaxSliceBytes);
            z.next_out = reinterpret_cast<Bytef*>(out_.data() + outBytes_);
            z.avail_out = static_cast<uInt>(room);
            const int status = deflate(&z, end ? Z_FINISH : Z_NO_FLUSH);
            outBytes_ += room - z.avail_out;
            if (status == Z_STREAM_END) return true;
            if (status != Z_OK && status != Z_BUF_ERROR) return false;
            // Not at the end: done with the slice once deflate took it all and had room left.
            if (!end && z.avail_in == 0 && z.avail_out != 0) break;
        }
        piece.remove_prefix(slice);
        if (piece.empty()) return true;
    }
}

}  // namespace fels::mind

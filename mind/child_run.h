// Work run in a forked child process, so that its abort (a failed assertion) ends the child and
// not the caller, which learns how it ended and what it wrote to standard error. felsmind runs
// the player's re-run this way: the player's assertions stay as they are, and an assertion that
// fails becomes a report instead of the end of felsmind.
#pragma once

#include <sys/mman.h>

#include <functional>
#include <new>
#include <string>

namespace fels::mind {

struct ChildEnd {
    bool started = false;  // false: no child (fork or pipe failed), `error` says why
    bool exited = false;   // ended by exit(): `status` is its exit status, else its signal
    int status = 0;
    std::string err;    // the end of what the child wrote to standard error, kHeldErrBytes at most
    std::string error;  // why no child could be started
};

// What the caller holds of the child's standard error; what it wrote before that went on to the
// caller's standard error as it came, which keeps a chatty child in bounded memory. felsmind
// writes a few lines; an assertion's text is its last line.
inline constexpr size_t kHeldErrBytes = 64 * 1024;

// Runs `work` in a child process and waits for it. The child shares standard input and output,
// and its standard error comes to the caller (ChildEnd::err) instead of the caller's own; it
// ends with `work`'s result as its exit status, after flushing its streams, and dies with the
// caller (the caller killed leaves no child behind). The caller must have no other threads.
ChildEnd runInChild(const std::function<int()>& work);

// One T in memory that a forked child shares with its parent (an anonymous shared mapping):
// made before the fork, what the child stores there the parent reads after it ended. T must be
// usable across processes, as lock-free atomics are.
template <class T>
class SharedState {
  public:
    SharedState() {
        void* at =
            mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (at != MAP_FAILED) value_ = new (at) T();
    }
    ~SharedState() {
        if (value_ == nullptr) return;
        value_->~T();
        munmap(value_, sizeof(T));
    }
    SharedState(const SharedState&) = delete;
    SharedState& operator=(const SharedState&) = delete;
    // nullptr when the mapping could not be made (errno says why).
    T* get() const { return value_; }

  private:
    T* value_ = nullptr;
};

// "SIGABRT (Aborted)" for a signal number.
std::string signalText(int sig);

}  // namespace fels::mind

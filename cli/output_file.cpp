#include "cli/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace cli {

namespace {

// Links followed before giving up, as the system does (ELOOP).
constexpr int kMaxLinks = 40;
// Names tried for a new file before giving up; each taken one means a clash with another run.
constexpr int kMaxNameTries = 100;

// Where a path that does not exist yet leads: every symbolic link on the way followed, so that
// writing through a dangling link creates its target.
std::string followLinks(std::string p) {
    for (int i = 0; i < kMaxLinks; ++i) {
        struct stat st {};
        if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
        std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        const ssize_t n = readlink(p.c_str(), buf.data(), buf.size());
        if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return p;
        std::string to(buf.data(), static_cast<size_t>(n));
        if (to.front() != '/') {
            const size_t slash = p.rfind('/');
            to = (slash == std::string::npos ? std::string() : p.substr(0, slash + 1)) + to;
        }
        p = to;
    }
    return p;
}

// Whether `st` is the file standard output writes to. A character device (a terminal,
// /dev/null) does not count: writes to it overwrite nothing.
bool isStandardOutputFile(const struct stat& st) {
    struct stat out {};
    return fstat(STDOUT_FILENO, &out) == 0 && !S_ISCHR(out.st_mode) && out.st_dev == st.st_dev &&
           out.st_ino == st.st_ino;
}

std::string folderOf(const std::string& p) {
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

// A name for the new file beside `target`: hidden, and telling who made it.
std::string newFileName(const std::string& target, int attempt) {
    const size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    return folder + "." + base + ".felsserver-" + std::to_string(getpid()) + "-" +
           std::to_string(attempt);
}

}  // namespace

OutputFile::~OutputFile() {
    discard();
}

std::string OutputFile::shown() const {
    return standardOutput_ ? std::string("standard output") : path_;
}

bool OutputFile::fail(int e, std::string& message) {
    message = "cannot write " + shown() + ": " + std::strerror(e);
    discard();
    return false;
}

bool OutputFile::open(const std::string& path, std::string& error) {
    path_ = path;
    const std::string shown = path == "-" ? std::string("to standard output") : path;
    auto fail = [&](const std::string& reason) {
        error = "cannot write " + shown + ": " + reason;
        discard();
        return false;
    };
    auto failErrno = [&](int e) { return fail(std::strerror(e)); };
    std::fflush(stdout);
    struct stat st {};
    if (path == "-" || (stat(path.c_str(), &st) == 0 && isStandardOutputFile(st))) {
        // Through standard output's own descriptor, so that its position is kept.
        standardOutput_ = straight_ = true;
        fd_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
        return fd_ >= 0 || failErrno(errno);
    }
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return failErrno(EISDIR);
        if (!S_ISREG(st.st_mode)) {
            // Neither created nor truncated: a device or a pipe takes what comes.
            straight_ = true;
            fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
            return fd_ >= 0 || failErrno(errno);
        }
        // A file the user may not write is not replaced behind its back.
        if (access(path.c_str(), W_OK) != 0) return failErrno(errno);
        char* real = realpath(path.c_str(), nullptr);
        if (real == nullptr) return failErrno(errno);
        target_ = real;
        std::free(real);
        keepMode_ = true;
        mode_ = st.st_mode & 07777;
    } else if (errno == ENOENT) {
        target_ = followLinks(path);
    } else {
        return failErrno(errno);
    }
    const std::string folder = folderOf(target_);
    fd_ = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
        unnamed_ = true;
    } else if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
        // A file system without unnamed files: a hidden name, which a killed run leaves behind.
        for (int attempt = 0; fd_ < 0 && attempt < kMaxNameTries; ++attempt) {
            named_ = newFileName(target_, attempt);
            fd_ = ::open(named_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ < 0 && errno != EEXIST) break;
        }
        if (fd_ < 0) {
            const int e = errno;
            named_.clear();
            return keepMode_ ? fail("no new file can be made in " + folder + " (" +
                                    std::strerror(e) + ")")
                             : failErrno(e);
        }
    } else {
        const int e = errno;
        return keepMode_
                   ? fail("no new file can be made in " + folder + " (" + std::strerror(e) + ")")
                   : failErrno(e);
    }
    if (keepMode_ && fchmod(fd_, mode_) != 0) return failErrno(errno);
    return true;
}

int OutputFile::duplicate() const {
    return fd_ < 0 ? -1 : fcntl(fd_, F_DUPFD_CLOEXEC, 0);
}

std::FILE* OutputFile::stream() {
    if (stream_ != nullptr || fd_ < 0) {
        if (fd_ < 0) errno = EBADF;
        return stream_;
    }
    // Through a write function of its own, which keeps the reason of a failed write for
    // commit(): stdio keeps only that one failed.
    cookie_io_functions_t io{};
    io.write = [](void* self, const char* data, size_t size) -> ssize_t {
        auto* out = static_cast<OutputFile*>(self);
        size_t done = 0;
        while (done < size) {
            const ssize_t n = ::write(out->fd_, data + done, size - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                out->writeErrno_ = n < 0 ? errno : EIO;
                errno = out->writeErrno_;
                return done > 0 ? static_cast<ssize_t>(done) : -1;
            }
            done += static_cast<size_t>(n);
        }
        return static_cast<ssize_t>(done);
    };
    stream_ = fopencookie(this, "w", io);
    return stream_;
}

std::FILE* OutputFile::releaseStream() {
    std::FILE* f = stream();
    stream_ = nullptr;
    return f;
}

bool OutputFile::commit(std::string& error) {
    if (fd_ < 0) {
        error = "cannot write " + shown() + ": not open";
        return false;
    }
    auto fail = [&](int e) { return this->fail(e, error); };
    if (stream_ != nullptr) {
        const bool bad = std::ferror(stream_) != 0;
        const bool closed = std::fclose(stream_) == 0;
        stream_ = nullptr;
        if (bad || !closed || writeErrno_ != 0) return fail(writeErrno_ != 0 ? writeErrno_ : EIO);
    }
    if (writeErrno_ != 0) return fail(writeErrno_);
    if (straight_) {
        const int rc = close(fd_);
        fd_ = -1;
        if (rc != 0 && errno != EINTR) return fail(errno);
        return true;
    }
    if (unnamed_) {
        // An unnamed file gets a hidden name first: a link cannot replace an existing file.
        const std::string self = "/proc/self/fd/" + std::to_string(fd_);
        for (int attempt = 0; named_.empty() && attempt < kMaxNameTries; ++attempt) {
            const std::string name = newFileName(target_, attempt);
            if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
                named_ = name;
            else if (errno != EEXIST)
                return fail(errno);
        }
        if (named_.empty()) return fail(EEXIST);
    }
    if (rename(named_.c_str(), target_.c_str()) != 0) return fail(errno);
    named_.clear();
    close(fd_);
    fd_ = -1;
    return true;
}

void OutputFile::discard() {
    if (stream_ != nullptr) std::fclose(stream_);
    stream_ = nullptr;
    if (!named_.empty()) unlink(named_.c_str());
    named_.clear();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

bool sameOutput(const std::string& a, const std::string& b) {
    if (a == "-" && b == "-") return true;
    auto identify = [](const std::string& p, struct stat& st) {
        return p == "-" ? fstat(STDOUT_FILENO, &st) == 0 : stat(p.c_str(), &st) == 0;
    };
    struct stat sa {
    }, sb{};
    const bool hasA = identify(a, sa), hasB = identify(b, sb);
    if (hasA && hasB)
        return !S_ISCHR(sa.st_mode) && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    if (hasA || hasB || a == "-" || b == "-") return false;
    // Neither exists yet: the same if both would be made in one place.
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path pa = fs::weakly_canonical(fs::absolute(followLinks(a), ec), ec);
    const fs::path pb = fs::weakly_canonical(fs::absolute(followLinks(b), ec), ec);
    return pa.lexically_normal() == pb.lexically_normal();
}

bool writeOutput(const std::string& path, std::string_view data, std::string& error) {
    OutputFile out;
    if (!out.open(path, error)) return false;
    std::FILE* f = out.stream();
    if (f == nullptr) {
        error = "cannot write " + out.shown() + ": " + std::strerror(errno);
        return false;
    }
    std::fwrite(data.data(), 1, data.size(), f);
    return out.commit(error);
}

std::optional<std::string> outputIsInput(const std::string& input, const std::string& output,
                                         std::string_view inputKind) {
    struct stat in {
    }, out{};
    if (stat(input.c_str(), &in) != 0) return std::nullopt;
    const bool exists =
        output == "-" ? fstat(STDOUT_FILENO, &out) == 0 : stat(output.c_str(), &out) == 0;
    if (!exists || in.st_dev != out.st_dev || in.st_ino != out.st_ino) return std::nullopt;
    return (output == "-" ? std::string("standard output") : output) + " is the " +
           std::string(inputKind) + " " + input + " itself; it is left as it is";
}

}  // namespace cli

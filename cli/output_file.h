// Where the tools (felsserver, felsarena, felsview, felsmind) write a file, so that no run ever
// destroys a file it did not make. "-" is standard output, and so is a name of the file or pipe
// standard output writes to (/dev/stdout). A device, a pipe or a socket is written straight and
// nothing else is done to it. A regular file, or a name that does not exist yet, is written to a
// new file in the same folder that commit() puts in its place when the output is complete, so a
// match that is killed or fails leaves the old file, or none, never half of one. Symbolic links are
// followed: the file they lead to is replaced, the link stays.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace cli {

class OutputFile {
  public:
    OutputFile() = default;
    // An output never committed leaves nothing behind: its new file is dropped.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Opens `path` for writing, or says why it cannot be written (with the system's reason).
    // Opening a pipe waits for its reader, as any writer would. Standard output's own stream
    // is flushed first, so that what the program printed there comes before this output.
    bool open(const std::string& path, std::string& error);
    // A descriptor of its own on the output (close-on-exec) for the caller to write through
    // and close before commit(); -1 when it cannot have one.
    int duplicate() const;
    // A buffered stream on the output, made on first use and closed by commit(), which fails
    // with the reason if any write through it failed; nullptr (errno set) when it cannot be
    // made. It writes through this object, so it must not outlive it.
    std::FILE* stream();
    // Hands the stream to a writer that closes it itself (a recording) before commit(), which
    // then puts the output in place, or fails if a write through the stream failed.
    std::FILE* releaseStream();
    // Puts the written output in place. False with the reason when it cannot, or when a write
    // through stream() failed; the old file then stays.
    bool commit(std::string& error);
    // Drops what was written to a new file; a straight output is only closed.
    void discard();

    // Standard output, a device, a pipe or a socket: written in place.
    bool straight() const { return straight_; }
    // "-", or the very file (or pipe) that standard output writes to.
    bool isStandardOutput() const { return standardOutput_; }
    const std::string& path() const { return path_; }
    // The output as messages name it: "standard output", or its path.
    std::string shown() const;

  private:
    bool fail(int error, std::string& message);

    std::string path_;             // as given
    std::string target_;           // the file that commit() replaces, links followed
    std::string named_;            // the new file's name, when the folder has no unnamed files
    int fd_ = -1;                  // the output, or the new file
    std::FILE* stream_ = nullptr;  // writes to fd_
    int writeErrno_ = 0;           // the reason of the first failed write through the stream
    bool straight_ = false;
    bool standardOutput_ = false;
    bool unnamed_ = false;  // the new file has no name until commit() (O_TMPFILE)
    bool keepMode_ = false;
    mode_t mode_ = 0;  // the replaced file's permissions, which the new one takes over
};

// Whether two output paths lead to the same file, so that two outputs would overwrite each
// other: both "-", or "-" and the file standard output is, or one file by two names. Character
// devices (a terminal, /dev/null) are never the same: writes to them do not overwrite.
bool sameOutput(const std::string& a, const std::string& b);

// Writes all of `data` to `path` ("-" is standard output): a file is replaced only once all of
// it is written. False with the reason when it cannot; the old file then stays as it was.
bool writeOutput(const std::string& path, std::string_view data, std::string& error);

// A tool that reads `input` whole before it writes `output` must not write into the file it
// reads: the message that says so when `output` (by name, link or standard output) is `input`,
// which the message calls `inputKind` ("recording").
std::optional<std::string> outputIsInput(const std::string& input, const std::string& output,
                                         std::string_view inputKind);

}  // namespace cli

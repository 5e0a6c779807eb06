// Reading and writing the program's files: whole-file replacement that never leaves a
// partial file or a temporary file behind (also when a signal ends the process), the
// small files of the configuration read without ever blocking or growing without bound.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace korvanta {

struct ReplaceOptions {
    // Permissions of a new file; filtered by the umask unless `exact_mode`.
    mode_t mode = 0666;
    // The new file has exactly `mode` from its creation on, whatever the umask.
    bool exact_mode = false;
    // A file that already exists keeps the permissions its owner gave it.
    bool keep_existing_mode = false;
};

// The temporary file could not be created beside the target (the directory is not
// writable, say); nothing was written.
class TempFileError : public std::system_error {
  public:
    using std::system_error::system_error;
};

// Replaces `path` whole: the content goes to a new file beside it, synced, then renamed over
// the old one, so a reader sees the old file or the new one and never a part. On failure the
// old file is untouched, no temporary file is left, and std::system_error carries errno
// (TempFileError when the temporary file could not be created). SIGTERM, SIGINT or SIGHUP
// arriving meanwhile removes the temporary file before the signal takes its course; a
// handler installed for them by the program is called instead, and the write goes on.
// `path` itself is replaced: callers that write through a symbolic link pass final_target().
void replace_file_whole(const std::filesystem::path& path, std::string_view content,
                        const ReplaceOptions& options = {});

// For a signal handler of the program that ends the process (after restoring the terminal,
// say): removes the temporary files of the writes in progress. Async-signal-safe.
void remove_pending_temp_files() noexcept;

// Writes `content` into the existing file at `path`, truncating it first, then syncs it.
// Not atomic: for files whose directory takes no new file. std::system_error on failure.
void overwrite_file(const std::filesystem::path& path, std::string_view content);

// Where a write to `path` really goes: a symbolic link is followed to its final target (a
// dangling one to the path it names), so that the link itself survives the write.
std::filesystem::path final_target(const std::filesystem::path& path);

// Writes all of `content` to `fd`, retrying short writes; std::system_error on failure.
void write_all(int fd, std::string_view content);

// A small file read whole, symbolic links followed.
struct SmallFile {
    enum class Status {
        Read,        // `content` holds the file
        Missing,     // nothing at the path
        NotRegular,  // a directory, a pipe, a device, a socket: not read at all
        TooLarge,    // larger than the limit: not read
    };
    Status status = Status::Missing;
    std::string content;
};

// Reads the regular file at `path` when it holds at most `max_size` bytes. Never blocks on a
// pipe and never reads a device. Other failures throw std::system_error with errno.
SmallFile read_small_file(const std::filesystem::path& path, std::size_t max_size);

// For the whole process: a write past the file size limit (ulimit -f) fails with EFBIG and is
// reported, instead of SIGXFSZ ending the process with a partial file left behind.
void ignore_file_size_signal();

}  // namespace korvanta

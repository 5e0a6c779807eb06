// Reading and writing the program's files: whole-file replacement that never leaves a
// partial file or a temporary file behind (also when a signal ends the process), the
// small files of the configuration read without ever blocking or growing without bound.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(CORE);

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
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

// A text handed over in pieces: the producer calls `put` with each piece, in order. A long
// text (an export) then never needs a buffer of its whole size.
using TextPut = std::function<void(std::string_view piece)>;
using TextProducer = std::function<void(const TextPut& put)>;

// The same replacement, with the text written to the temporary file as `produce` puts it.
// Whatever `produce` throws (a bad record, say) leaves the old file untouched and no
// temporary file, and goes on to the caller as it was thrown.
void replace_file_whole(const std::filesystem::path& path, const TextProducer& produce,
                        const ReplaceOptions& options = {});

// For a signal handler of the program that ends the process (after restoring the terminal,
// say): removes the temporary files of the writes in progress. Async-signal-safe.
void remove_pending_temp_files() noexcept;

// Writes `content` into the existing file at `path`, then cuts it to that length and syncs
// it. Not atomic: for files whose directory takes no new file. The space is reserved first,
// so a full disk fails before the old content is touched. std::system_error on failure.
void overwrite_file(const std::filesystem::path& path, std::string_view content);

// Where a write to `path` really goes: a symbolic link is followed to its final target (a
// dangling one to the path it names), so that the link itself survives the write.
std::filesystem::path final_target(const std::filesystem::path& path);

// Writes all of `content` to `fd`, retrying short writes; std::system_error on failure.
void write_all(int fd, std::string_view content);

// A command's output file that could not be written, or that is refused; the message is the
// user's text and names the path as given.
class OutputFileError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The one writer of the files a command writes on the user's request (export, status -o).
// `path` holds either its old content or all of the new one:
//  - "-", /dev/stdout, /dev/stderr, /dev/fd/N and /proc/self/fd/N (also through links) are
//    written through the descriptor the process already has open, so a shell's `>> file`
//    appends to that file and a pipe gets the content;
//  - a regular file, or no file yet, is replaced whole (replace_file_whole); a symbolic link
//    keeps pointing where it did and its target is replaced; the file keeps its permissions;
//  - an existing file in a directory that takes no new file is written in place (truncated,
//    written, synced);
//  - anything else (a terminal, a pipe, a device) is written directly.
// `database` and its journals (-journal, -wal, -shm) are never written, whatever path, link
// or descriptor leads to them (see refuse_database_target). The directory is never created.
// Throws OutputFileError.
void write_output_file(const std::filesystem::path& path, std::string_view content,
                       const std::filesystem::path& database);
// The same, with the text from `produce`. A replaced file gets the pieces as they come;
// a descriptor, a file written in place or a device gets the whole text once it is all
// produced, so that a failing producer has written nothing anywhere. Whatever `produce`
// throws goes on to the caller as it was thrown.
void write_output_file(const std::filesystem::path& path, const TextProducer& produce,
                       const std::filesystem::path& database);

// Throws OutputFileError when writing to `path` would overwrite `database` or one of its
// journals: found by device and inode, or, for a journal that does not exist yet, by its
// name in the database's directory.
void refuse_database_target(const std::filesystem::path& path,
                            const std::filesystem::path& database);

// The open descriptor that `path` names: 1 for "-", /dev/stdout, /dev/fd/1 and
// /proc/self/fd/1 (or a link to one of them), and so on; nullopt for any other path.
std::optional<int> output_descriptor(const std::filesystem::path& path);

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

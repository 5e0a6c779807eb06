// Writing files so that a crash or a full disk never leaves a partial one behind.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace korvanta {

struct ReplaceOptions {
    // Permissions of a new file; filtered by the umask unless `exact_mode`.
    mode_t mode = 0666;
    // The new file has exactly `mode` from its creation on, whatever the umask.
    bool exact_mode = false;
    // A file that already exists keeps the permissions its owner gave it.
    bool keep_existing_mode = false;
};

// Replaces `path` whole: the content goes to a new file beside it, synced, then renamed over
// the old one, so a reader sees the old file or the new one and never a part. On failure the
// old file is untouched, no temporary file is left, and std::system_error carries errno.
void replace_file_whole(const std::filesystem::path& path, std::string_view content,
                        const ReplaceOptions& options = {});

// Writes all of `content` to `fd`, retrying short writes; std::system_error on failure.
void write_all(int fd, std::string_view content);

}  // namespace korvanta

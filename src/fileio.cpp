#include "fileio.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <system_error>

namespace korvanta {

namespace fs = std::filesystem;

void write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t put = ::write(fd, content.data(), content.size());
        if (put < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category());
        }
        content.remove_prefix(static_cast<std::size_t>(put));
    }
}

void replace_file_whole(const fs::path& path, std::string_view content,
                        const ReplaceOptions& options) {
    struct stat old {};
    const bool existed = ::stat(path.c_str(), &old) == 0;

    std::random_device random;
    fs::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = path;
        temp.replace_filename("." + path.filename().string() + ".tmp-" +
                              std::to_string(::getpid()) + "-" + std::to_string(random()));
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.mode);
        if (fd < 0 && errno != EEXIST)
            throw std::system_error(errno, std::generic_category());
    }
    if (fd < 0)
        throw std::system_error(EEXIST, std::generic_category());

    const auto fail = [&](int error) {
        ::close(fd);
        ::unlink(temp.c_str());
        throw std::system_error(error, std::generic_category());
    };
    if (existed && options.keep_existing_mode) {
        if (::fchmod(fd, old.st_mode & 07777) != 0)
            fail(errno);
    } else if (options.exact_mode && ::fchmod(fd, options.mode) != 0) {
        fail(errno);
    }
    try {
        write_all(fd, content);
    } catch (const std::system_error& e) {
        fail(e.code().value());
    }
    if (::fsync(fd) != 0)
        fail(errno);
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        throw std::system_error(error, std::generic_category());
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        throw std::system_error(error, std::generic_category());
    }
}

}  // namespace korvanta

#include "core/files/syserror.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <system_error>

namespace korvanta {
namespace {

bool has_latin_letter(const std::string& text) {
    for (const char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            return true;
        }
    }
    return false;
}

TEST(SystemErrorText, FileErrorsReadInTheUsersWords) {
    const std::pair<int, std::string> texts[] = {
        {EACCES, "нет доступа"},
        {EROFS, "файловая система доступна только для чтения"},
        {ENOSPC, "нет места на диске"},
        {EFBIG, "файл превысил допустимый размер"},
        {ENOENT, "нет такого файла или каталога"},
        {EISDIR, "это каталог"},
        {ENOTDIR, "часть пути не является каталогом"},
        {EEXIST, "файл уже существует"},
    };
    for (const auto& [error, text] : texts) {
        EXPECT_EQ(system_error_text(error), text) << error;
    }

    // Whatever else a file, a directory or the database may run into has words of its own.
    for (const int error :
         {EPERM, EDQUOT, ENOTEMPTY, ENAMETOOLONG, ELOOP, EXDEV, EBUSY, ETXTBSY, EIO, EMFILE, ENFILE,
          ENOMEM, EINVAL, EBADF, EPIPE, ENXIO, ENODEV, EAGAIN, EINTR, EMLINK, EOVERFLOW,
          // and what a connection runs into
          ECONNREFUSED, ECONNRESET, ECONNABORTED, ETIMEDOUT, ENETUNREACH, EHOSTUNREACH, ENETDOWN,
          EADDRNOTAVAIL}) {
        EXPECT_FALSE(has_latin_letter(system_error_text(error)))
            << error << ": " << system_error_text(error);
    }
    // One we have no words for still says what it is.
    EXPECT_EQ(system_error_text(EHOSTDOWN).rfind(
                  "системная ошибка " + std::to_string(EHOSTDOWN) + " (", 0),
              0u);
}

TEST(SystemErrorText, ExceptionsThatEndACommand) {
    EXPECT_EQ(error_text(std::bad_alloc()), "недостаточно памяти");
    EXPECT_EQ(error_text(std::system_error(ENOSPC, std::generic_category())), "нет места на диске");
    EXPECT_EQ(error_text(std::system_error(EACCES, std::system_category())), "нет доступа");
    EXPECT_EQ(
        error_text(std::filesystem::filesystem_error(
            "cannot create directories", "/x", std::error_code(EACCES, std::generic_category()))),
        "нет доступа");
    // Ours carry the user's text already.
    EXPECT_EQ(error_text(std::runtime_error("Не удалось прочитать файл")),
              "Не удалось прочитать файл");
}

}  // namespace
}  // namespace korvanta

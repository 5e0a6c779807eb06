// The one writer fed in pieces: the pieces make the file byte for byte, and a producer that
// fails, or a write that fails half-way, leaves the old file as it was and no temporary file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/files/fileio.hpp"
#include "support/tempdir.hpp"

namespace korvanta {
namespace {

namespace fs = std::filesystem;
using test::names_in;
using test::read_file;
using test::write_file;

// Pieces of every size the export hands over: empty ones, single bytes, and runs longer than
// one write of the kernel's pipe or page.
std::vector<std::string> awkward_pieces() {
    std::vector<std::string> pieces = {"", "[", "\n", "", std::string(70'000, 'a'), "₽"};
    for (int i = 0; i < 300; ++i) {
        pieces.push_back(std::to_string(i) + ",\r\n");
    }
    pieces.push_back(std::string(1, '\0'));
    pieces.push_back(std::string(200'000, 'z'));
    return pieces;
}

TextProducer producing(const std::vector<std::string>& pieces) {
    return [&pieces](const TextPut& put) {
        for (const std::string& piece : pieces) {
            put(piece);
        }
    };
}

TEST(PieceWrites, ThePiecesMakeTheFileByteForByte) {
    test::TempDir dir;
    const std::vector<std::string> pieces = awkward_pieces();
    std::string whole;
    for (const std::string& piece : pieces) {
        whole += piece;
    }
    const fs::path database = dir.path() / "cache.db";

    // A new file, an existing one (which keeps its permissions), and through the
    // output file's writer.
    replace_file_whole(dir.path() / "new.txt", producing(pieces));
    EXPECT_EQ(read_file(dir.path() / "new.txt"), whole);

    const fs::path kept = dir.path() / "kept.txt";
    write_file(kept, "the old text");
    ASSERT_EQ(::chmod(kept.c_str(), 0640), 0);
    write_output_file(kept, producing(pieces), database);
    EXPECT_EQ(read_file(kept), whole);
    struct stat st {};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // Nothing at all is an empty file.
    write_output_file(
        dir.path() / "empty.txt", [](const TextPut&) {}, database);
    EXPECT_EQ(read_file(dir.path() / "empty.txt"), "");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"empty.txt", "kept.txt", "new.txt"}));
}

TEST(PieceWrites, AFailingProducerLeavesTheOldFileAndItsErrorAsItWas) {
    test::TempDir dir;
    const fs::path target = dir.path() / "history.json";
    write_file(target, "the previous export");
    // Half the text is out when the producer finds a bad record.
    const TextProducer failing = [](const TextPut& put) {
        put(std::string(100'000, 'x'));
        throw InvalidValue("Некорректное число: 'abc'");
    };
    EXPECT_THROW(replace_file_whole(target, failing), InvalidValue);
    EXPECT_THROW(write_output_file(target, failing, dir.path() / "cache.db"), InvalidValue);
    EXPECT_EQ(read_file(target), "the previous export");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"history.json"});

    // A descriptor cannot take a text back: it gets nothing unless the whole text is made.
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    const fs::path through = "/dev/fd/" + std::to_string(ends[1]);
    EXPECT_THROW(write_output_file(through, failing, dir.path() / "cache.db"), InvalidValue);
    char byte = 0;
    EXPECT_EQ(::read(ends[0], &byte, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    ::close(ends[0]);
    ::close(ends[1]);
}

TEST(PieceWrites, AWriteFailingHalfWayLeavesTheOldFileAndNoTemporaryFile) {
    test::TempDir dir;
    const fs::path target = dir.path() / "history.csv";
    write_file(target, "the previous export");

    // A file size limit fails the write after its first pieces, as a full disk does.
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    struct sigaction old_action {};
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
    struct rlimit limited = before;
    limited.rlim_cur = rlim_t{64} * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);

    int pieces_after_failure = 0;
    bool failed = false;
    const TextProducer producer = [&](const TextPut& put) {
        for (int i = 0; i < 40; ++i) {
            try {
                put(std::string(4096, 'p'));
            } catch (const std::system_error&) {
                // A producer that carries on regardless still gets nothing more written.
                failed = true;
                ++pieces_after_failure;
            }
        }
    };
    std::string message;
    try {
        write_output_file(target, producer, dir.path() / "cache.db");
    } catch (const OutputFileError& e) {
        message = e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::sigaction(SIGXFSZ, &old_action, nullptr);

    EXPECT_TRUE(failed);
    EXPECT_GT(pieces_after_failure, 1);
    EXPECT_EQ(message,
              "Не удалось записать файл " + target.string() + ": файл превысил допустимый размер");
    EXPECT_EQ(read_file(target), "the previous export");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"history.csv"});
}

}  // namespace
}  // namespace korvanta

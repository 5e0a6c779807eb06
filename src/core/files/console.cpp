/*
 * Writes text to the stdio output streams, adding a newline where a whole line is wanted.
 */
#include "core/files/console.hpp"

#include <cstdio>

namespace korvanta::cli {

void print(std::string_view text) {
    // Written by length, as a string_view need not end in a NUL.
    std::fwrite(text.data(), 1, text.size(), stdout);
}

void println(std::string_view text) {
    print(text);
    std::fputc('\n', stdout);
}

void eprintln(std::string_view text) {
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

}  // namespace korvanta::cli

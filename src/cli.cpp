#include "cli.hpp"

#include <cstdio>

namespace korvanta::cli {

int main(int /*argc*/, char** /*argv*/) {
    std::puts("korvanta-ml-tui " KORVANTA_VERSION);
    return 0;
}

}  // namespace korvanta::cli

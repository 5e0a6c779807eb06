// The .env file of the working directory: NAME=value lines as shells and tools write them.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(CORE);

#include <string>
#include <string_view>
#include <vector>

namespace korvanta {

namespace detail {

// One NAME=value pair of a .env file, in file order.
struct DotenvEntry {
    std::string name;
    std::string value;
};

// Parses .env text: NAME=value lines, optional `export ` prefix, # comments, values in
// single quotes (literal), double quotes (with \n \t \" \\ escapes) or bare (trimmed,
// ending at " #"). Lines that are not assignments are skipped.
std::vector<DotenvEntry> parse_dotenv(std::string_view text);

}  // namespace detail

}  // namespace korvanta

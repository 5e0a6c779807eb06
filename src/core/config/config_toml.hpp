// config.toml as the TOML reader gives it: each top-level key with its value, not yet judged
// as a setting.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(CORE);

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace korvanta::detail {

// A settings value as it was found, before validation decides what it means.
struct RawValue {
    enum class Kind { Text, Integer, Float, Boolean, List, Other };
    Kind kind = Kind::Other;
    std::string text;
    std::int64_t integer = 0;
    double number = 0.0;
    std::vector<RawValue> items;  // a list's values, in order

    static RawValue of_text(std::string value) {
        RawValue raw;
        raw.kind = Kind::Text;
        raw.text = std::move(value);
        return raw;
    }
    static RawValue of_integer(std::int64_t value) {
        RawValue raw;
        raw.kind = Kind::Integer;
        raw.integer = value;
        return raw;
    }
};

using RawSettings = std::map<std::string, RawValue, std::less<>>;

// Every top-level key of the file's text and its value. Throws ConfigError naming the file,
// the line and column, and the kind of mistake.
RawSettings read_toml_keys(const std::filesystem::path& path, std::string_view content);

}  // namespace korvanta::detail

#include "core/api/http.hpp"

#include <algorithm>

namespace korvanta::api {

namespace {

// Header names are ASCII tokens, so an ASCII-only fold is exact and ignores the locale.
bool iequals(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

std::optional<std::string> Headers::get(std::string_view name) const {
    for (const auto& [key, value] : items_) {
        if (iequals(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

}  // namespace korvanta::api

/*
 * Turns TOML text into a map of RawValue by top-level key, leaving open whether a key or value
 * makes sense. The text runs through guard_toml_text, carry_through_toml and the parser in that
 * order, and string values return through back_from_toml. A parser error leaves as ConfigError
 * with its position and a Russian phrase chosen by toml_problem.
 */
#include "core/config/config_toml.hpp"

#include <toml++/toml.h>
#include <cstdio>

#include "base/text.hpp"
#include "core/config/config.hpp"
#include "core/config/toml_guard.hpp"

namespace korvanta::detail {

namespace fs = std::filesystem;

namespace {

// The user's words for the TOML reader's complaint (its own text is English): the kind of
// mistake, after the line and column that say where it is.
std::string toml_problem(std::string_view description) {
    const auto has = [&](std::string_view part) {
        return description.find(part) != std::string_view::npos;
    };
    std::string problem = "ошибка синтаксиса TOML";
    // Matching is by case-sensitive fragments of the library's English wording, and the first
    // branch that fits wins. Wording that fits none keeps the general syntax error above.
    if (has("could not be interpreted") || has("not representable") ||
        has("too long to identify") || has("maximum precision")) {
        problem = "число вне допустимого диапазона";
    } else if (has("utf-8") || has("surrogate") || has("U+10FFFF")) {
        problem = "текст не в кодировке UTF-8";
    } else if (has("control character")) {
        problem = "недопустимый управляющий символ";
    } else if (has("redefine")) {
        problem = "ключ или таблица заданы повторно";
    } else if (has("EOF") || has("end-of-file")) {
        problem = "файл оборван на середине значения";
    }
    return problem;
}

// Recurses into arrays, so [1, "a"] becomes a List holding an Integer and a Text. Tables, dates
// and times match no branch and stay Other with default fields; a boolean keeps its kind but not
// its value.
RawValue raw_from_toml(const toml::node& node) {
    RawValue raw;
    if (const auto* text = node.as_string()) {
        raw.kind = RawValue::Kind::Text;
        raw.text = back_from_toml(text->get());
    } else if (const auto* integer = node.as_integer()) {
        raw.kind = RawValue::Kind::Integer;
        raw.integer = integer->get();
    } else if (const auto* number = node.as_floating_point()) {
        raw.kind = RawValue::Kind::Float;
        raw.number = number->get();
    } else if (node.is_boolean()) {
        raw.kind = RawValue::Kind::Boolean;
    } else if (const auto* array = node.as_array()) {
        raw.kind = RawValue::Kind::List;
        for (const toml::node& item : *array) {
            raw.items.push_back(raw_from_toml(item));
        }
    }
    return raw;
}

}  // namespace

RawSettings read_toml_keys(const fs::path& path, std::string_view content) {
    toml::table table;
    try {
        // The guard must run on the original characters: once carried to private use code points
        // they no longer count as troublesome, and it would refuse none of them.
        table =
            toml::parse(carry_through_toml(path, guard_toml_text(path, content)), path.string());
    } catch (const toml::parse_error& error) {
        throw ConfigError("Не удалось прочитать " + path_text(path) + ": строка " +
                          std::to_string(error.source().begin.line) + ", столбец " +
                          std::to_string(error.source().begin.column) + ": " +
                          toml_problem(error.description()));
    }
    RawSettings keys;
    for (const auto& [key, node] : table) {
        // The parser refuses a repeated key, so emplace has no duplicate to drop. A [section]
        // arrives as one key of kind Other.
        keys.emplace(std::string(key.str()), raw_from_toml(node));
    }
    return keys;
}

}  // namespace korvanta::detail

/*
 * Puts a CLI11 parser's help into Russian and turns its parse errors into Russian sentences.
 * localise changes the parser itself, while usage_error_text only reads an error: it picks a
 * branch by the error's dynamic type, then cuts the option, value and counts out of the English
 * message with the small splitting helpers. Those return nullopt when the expected words are not
 * there, which drops the branch to a less detailed sentence. The matched English phrases must
 * therefore agree with the wording of the CLI11 in use.
 */
#include "usage.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvanta::cli {

// Call it before adding options: CLI11 copies option_defaults into an option as it is added, so
// earlier ones keep their old group. The formatter is held by shared pointer, so the labels
// changed here need no handing back.
void localise(CLI::App& app) {
    auto formatter = app.get_formatter();
    formatter->label("Usage", "Использование");
    formatter->label("OPTIONS", "ОПЦИИ");
    formatter->label("SUBCOMMAND", "КОМАНДА");
    formatter->label("SUBCOMMANDS", "КОМАНДЫ");
    formatter->label("REQUIRED", "ОБЯЗАТЕЛЬНО");
    app.option_defaults()->group("Опции");
    // Comes after the group is set, because set_help_flag removes the built-in help flag and adds
    // a new one, which takes the defaults of that moment.
    app.set_help_flag("-h,--help", HELP_TEXT);
}

namespace {

// The text after `prefix` at the start of `text`, or nullopt.
std::optional<std::string> after(std::string_view text, std::string_view prefix) {
    // substr stops at the end of the text, so a text shorter than the prefix compares unequal
    // instead of throwing.
    if (text.substr(0, prefix.size()) != prefix) {
        return std::nullopt;
    }
    return std::string(text.substr(prefix.size()));
}

// `text` split once at the last `separator`, or nullopt when it does not occur.
std::optional<std::pair<std::string, std::string>> split_last(std::string_view text,
                                                              std::string_view separator) {
    // Taking the last one keeps a separator inside the left part: "a not in b not in {x,y}" split
    // at " not in " gives "a not in b" and "{x,y}".
    const auto at = text.rfind(separator);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    return std::pair{std::string(text.substr(0, at)),
                     std::string(text.substr(at + separator.size()))};
}

// `text` split once at the first `separator`, or nullopt when it does not occur.
std::optional<std::pair<std::string, std::string>> split_first(std::string_view text,
                                                               std::string_view separator) {
    const auto at = text.find(separator);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    return std::pair{std::string(text.substr(0, at)),
                     std::string(text.substr(at + separator.size()))};
}

// "{a,b}" as "a, b".
std::string choices_text(std::string_view set) {
    // A set without both braces is kept whole. The size test comes first because front() and
    // back() need a non-empty view.
    if (set.size() >= 2 && set.front() == '{' && set.back() == '}') {
        set = set.substr(1, set.size() - 2);
    }
    std::string out;
    for (const char c : set) {
        out += c == ',' ? std::string(", ") : std::string(1, c);
    }
    return out;
}

// Told by type: the name a parser error carries is not always its kind's (extra arguments
// carry the name of the command they were given to).
template <typename Kind>
bool is_kind(const CLI::ParseError& error) {
    // The pointer form of dynamic_cast gives null on a mismatch, where the reference form would
    // throw.
    return dynamic_cast<const Kind*>(&error) != nullptr;
}

}  // namespace

std::string usage_error_text(const CLI::ParseError& error, const std::vector<std::string>& extras) {
    const std::string_view message = error.what();

    if (is_kind<CLI::ExtrasError>(error)) {
        // The parser's own text lists them in varying order; the list is in the order typed.
        std::string args;
        for (const auto& arg : extras) {
            args += (args.empty() ? "" : " ") + arg;
        }
        if (extras.empty()) {
            return "неожиданные аргументы";
        }
        return (extras.size() == 1 ? "неожиданный аргумент: " : "неожиданные аргументы: ") + args;
    }
    if (is_kind<CLI::ValidationError>(error)) {
        // "{option}: {value} not in {a,b}"
        if (auto named = split_first(message, ": ")) {
            // With "--mode: x not in {a,b}" the result names --mode, x and "a, b"; a validator
            // text without " not in " keeps just the option.
            if (auto set = split_last(named->second, " not in ")) {
                return "недопустимое значение " + named->first + ": " + set->first +
                       " (допустимо: " + choices_text(set->second) + ")";
            }
            return "недопустимое значение " + named->first;
        }
        return "недопустимое значение";
    }
    if (is_kind<CLI::ArgumentMismatch>(error)) {
        if (auto named = split_first(message, ": ")) {
            const std::string& option = named->first;
            const std::string& rest = named->second;
            if (auto counts = after(rest, "At Most ")) {
                if (auto parts = split_first(*counts, " required but received ")) {
                    return "слишком много значений " + option + ": допустимо " + parts->first +
                           ", получено " + parts->second;
                }
            }
            if (auto counts = after(rest, "At least ")) {
                if (auto parts = split_first(*counts, " required but received ")) {
                    return "слишком мало значений " + option + ": нужно не меньше " + parts->first +
                           ", получено " + parts->second;
                }
            }
            // Must follow the two count forms, which also contain " required ": "At Most 1
            // required but received 2" would otherwise be told as a missing value.
            if (rest.find(" required ") != std::string::npos) {
                return "не указано значение " + option;
            }
        }
        // "Expected exactly|at least {n} arguments to {option}, got {m}"
        for (const auto& [prefix, words] :
             {std::pair{std::string_view("Expected exactly "), std::string_view("нужно ")},
              std::pair{std::string_view("Expected at least "),
                        std::string_view("нужно не меньше ")}}) {
            // "Expected exactly 2 arguments to --p, got 3" loses its prefix, then splits into "2"
            // and "--p, got 3", then into "--p" and "3".
            if (auto rest = after(message, prefix)) {
                if (auto count = split_first(*rest, " arguments to ")) {
                    if (auto option = split_last(count->second, ", got ")) {
                        return "неверное число значений " + option->first + ": " +
                               std::string(words) + count->first + ", получено " + option->second;
                    }
                }
            }
        }
        if (auto option = split_last(message, " was given a disallowed flag override")) {
            return "флаг не принимает значения: " + option->first;
        }
        return "неверное число значений";
    }
    if (is_kind<CLI::ConversionError>(error)) {
        if (auto rest = after(message, "The value ")) {
            // The value comes first in this message and may itself hold the phrase, so the last
            // occurrence is the divider; the option after it is printed first.
            if (auto parts = split_last(*rest, " is not an allowed value for ")) {
                return "недопустимое значение " + parts->second + ": " + parts->first;
            }
        }
        if (auto rest = after(message, "Could not convert: ")) {
            // Split at the first " = " so that a value with its own stays whole: "--n = a = b"
            // gives "--n" and "a = b".
            if (auto parts = split_first(*rest, " = ")) {
                return "не удалось прочитать значение " + parts->first + ": " + parts->second;
            }
        }
        if (auto option = split_last(message, ": too many inputs for a flag")) {
            return "флаг не принимает значения: " + option->first;
        }
        if (auto option = split_last(message, ": Should be true/false or a number")) {
            return "флаг принимает только true, false или число: " + option->first;
        }
        return "не удалось прочитать значение";
    }
    if (is_kind<CLI::RequiredError>(error)) {
        if (auto name = split_last(message, " is required")) {
            return "не указан обязательный аргумент: " + name->first;
        }
        return "не указаны обязательные аргументы";
    }
    if (is_kind<CLI::RequiresError>(error)) {
        if (auto parts = split_first(message, " requires ")) {
            return "аргумент " + parts->first + " требует также " + parts->second;
        }
        return "не хватает связанного аргумента";
    }
    if (is_kind<CLI::ExcludesError>(error)) {
        if (auto parts = split_first(message, " excludes ")) {
            return "аргументы несовместимы: " + parts->first + " и " + parts->second;
        }
        return "несовместимые аргументы";
    }
    if (is_kind<CLI::FileError>(error)) {
        if (auto name = split_last(message, " was not readable (missing?)")) {
            return "не удалось прочитать файл: " + name->first;
        }
        return "не удалось прочитать файл";
    }
    if (is_kind<CLI::ConfigError>(error)) {
        return "неверный файл параметров";
    }
    // Reached by kinds of ParseError not tested above.
    return "неверные аргументы командной строки";
}

}  // namespace korvanta::cli

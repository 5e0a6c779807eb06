/*
 * Turns a failed CLI11 parse into Russian text and gives the help its Russian labels.
 * usage_error_text picks a helper by the type of the exception; the helper describes the fault as
 * a predicate, and find_option runs it over what the parser recorded, so the parse must already
 * have run on the same app. ChoiceOptions carries its lists from set-up to error time: add
 * registers an option's values, and validation_text looks them up again by the option's address. A
 * search that finds nothing ends in a general text, not in a failure.
 */
#include "cli/usage.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvanta::cli {

// Has to run before options and subcommands are added: CLI11 copies the option defaults into an
// option when it is created, and a subcommand takes formatter, defaults and help flag from its
// parent at its own creation.
void localise(CLI::App& app) {
    auto formatter = app.get_formatter();
    formatter->label("Usage", "Использование");
    formatter->label("OPTIONS", "ОПЦИИ");
    formatter->label("SUBCOMMAND", "КОМАНДА");
    formatter->label("SUBCOMMANDS", "КОМАНДЫ");
    formatter->label("REQUIRED", "ОБЯЗАТЕЛЬНО");
    app.option_defaults()->group("Опции");
    // Replaces the built-in English help flag; coming after the group default, the new flag lands
    // in the same group as the other options.
    app.set_help_flag("-h,--help", HELP_TEXT);
}

namespace {

std::string join(const std::vector<std::string>& values, std::string_view separator) {
    std::string out;
    for (const std::string& value : values) {
        out += (out.empty() ? "" : std::string(separator)) + value;
    }
    return out;
}

// The first option of the program or of the command given to it that `matches`.
const CLI::Option* find_option(CLI::App& app,
                               const std::function<bool(const CLI::App&, CLI::Option&)>& matches) {
    // The program's own options are searched first. Without a filter, get_subcommands returns the
    // commands met during the parse, so options of commands not typed are never reported; commands
    // nested deeper are not searched.
    std::vector<CLI::App*> commands{&app};
    for (CLI::App* command : app.get_subcommands()) {
        commands.push_back(command);
    }
    for (CLI::App* command : commands) {
        for (CLI::Option* option : command->get_options()) {
            if (matches(*command, *option)) {
                return option;
            }
        }
    }
    return nullptr;
}

// The name is given with its dashes; an option declared as "-o,--output" is found by either form.
const CLI::Option* option_named(CLI::App& app, const std::string& name) {
    return find_option(
        app, [&](const CLI::App&, CLI::Option& option) { return option.check_name(name); });
}

// Null is accepted so that a failed lookup can be passed straight in. Flags expect zero items and
// give false.
bool takes_value(const CLI::Option* option) {
    return option != nullptr && option->get_items_expected_min() > 0;
}

// The option that the last argument leaves without its value ("--format" or "--format=" at
// the end, "-o", or "-o" last in a group of short options), or null.
const CLI::Option* awaiting_value(CLI::App& app, const std::vector<std::string>& args) {
    if (args.empty()) {
        return nullptr;
    }
    const std::string& last = args.back();
    if (last.starts_with("--")) {
        // "--format=json" carries its value and is ruled out here. "--format=" has '=' at index 8
        // of 9 characters, so it goes on, and the name is cut before the '='; without '=', substr
        // with npos keeps the whole text.
        const auto equals = last.find('=');
        if (equals != std::string::npos && equals + 1 < last.size()) {
            return nullptr;
        }
        const CLI::Option* option = option_named(app, last.substr(0, equals));
        return takes_value(option) ? option : nullptr;
    }
    // A plain word or a lone "-" is not an option name, so it leaves nothing waiting.
    if (last.size() < 2 || last[0] != '-') {
        return nullptr;
    }
    // In a group the first option that takes a value takes the rest of the group as it.
    for (std::size_t i = 1; i < last.size(); ++i) {
        // With flag v and value option o, "-vo" passes v and returns o, which is last; in "-ofile"
        // o has "file" as its value, so the result is null. An unknown letter ends the search with
        // null too.
        const CLI::Option* option = option_named(app, std::string("-") + last[i]);
        if (option == nullptr || takes_value(option)) {
            return i + 1 == last.size() ? option : nullptr;
        }
    }
    return nullptr;
}

// The first value given to `option` that one of its own checks refuses.
std::optional<std::string> refused_value(CLI::Option& option) {
    for (const std::string& result : option.results()) {
        for (int index = 0;; ++index) {
            const CLI::Validator* check = nullptr;
            try {
                // The index runs until get_validator throws OptionNotFound, which is how the end
                // of the checks is told.
                check = option.get_validator(index);
            } catch (const CLI::OptionNotFound&) {
                break;
            }
            // A validator takes its string by reference and may rewrite it, so each check gets a
            // fresh copy and the recorded value is what gets reported.
            std::string value = result;
            if (!(*check)(value).empty()) {
                return result;
            }
        }
    }
    return std::nullopt;
}

// Compared by address, so a renamed help flag still matches; an app without one holds null there,
// which equals no option.
bool is_help(const CLI::App& command, const CLI::Option& option) {
    return &option == command.get_help_ptr() || &option == command.get_help_all_ptr();
}

std::string extras_text(const std::vector<std::string>& extras) {
    if (extras.empty()) {
        return "неожиданные аргументы";
    }
    return (extras.size() == 1 ? "неожиданный аргумент: " : "неожиданные аргументы: ") +
           join(extras, " ");
}

std::string validation_text(CLI::App& app, const ChoiceOptions& choices) {
    std::string value;
    const CLI::Option* option = find_option(app, [&](const CLI::App&, CLI::Option& candidate) {
        const auto refused = refused_value(candidate);
        // Overwritten for each candidate, but the search stops at the first match, so the value
        // left belongs to the option returned.
        value = refused.value_or("");
        return refused.has_value();
    });
    if (option == nullptr) {
        return "недопустимое значение";
    }
    std::string text = "недопустимое значение " + option->get_name() + ": " + value;
    if (const auto* allowed = choices.allowed(option)) {
        text += " (допустимо: " + join(*allowed, ", ") + ")";
    }
    return text;
}

std::string count_text(CLI::App& app, const std::vector<std::string>& args) {
    // Asked first, because an option typed last without its value has no value recorded for the
    // counts below to judge.
    if (const CLI::Option* option = awaiting_value(app, args)) {
        return "не указано значение " + option->get_name();
    }
    // The limits are the option's own: at least one value, and one at most unless it takes
    // more or keeps only some of them.
    const auto at_most = [](const CLI::Option& option) {
        // A flag's own limit is 0 although giving it records one result, hence the floor of 1.
        return std::max(option.get_items_expected_max(), 1);
    };
    const auto at_least = [](const CLI::Option& option) {
        return std::max(option.get_items_expected_min(), 1);
    };
    // Only the Throw policy makes surplus values an error. An option for one value given twice has
    // count 2 > 1 and is reported as allowed 1, received 2.
    if (const CLI::Option* option = find_option(app, [&](const CLI::App&, CLI::Option& o) {
            return o.get_multi_option_policy() == CLI::MultiOptionPolicy::Throw &&
                   static_cast<int>(o.count()) > at_most(o);
        })) {
        return "слишком много значений " + option->get_name() + ": допустимо " +
               std::to_string(at_most(*option)) + ", получено " + std::to_string(option->count());
    }
    if (const CLI::Option* option = find_option(app, [&](const CLI::App&, CLI::Option& o) {
            // An option not given at all is no case of too few values; required_text deals with
            // absent ones.
            return o.count() > 0 && static_cast<int>(o.count()) < at_least(o);
        })) {
        return "слишком мало значений " + option->get_name() + ": нужно не меньше " +
               std::to_string(at_least(*option)) + ", получено " + std::to_string(option->count());
    }
    return "неверное число значений";
}

// A flag whose value reads neither as true or false nor as a number.
std::string conversion_text(CLI::App& app) {
    const CLI::Option* flag = find_option(app, [](const CLI::App& command, CLI::Option& option) {
        // Options that take values are passed over, so a failed conversion of such a value gets
        // the general text.
        if (option.count() == 0 || option.get_items_expected_max() != 0 ||
            is_help(command, option)) {
            return false;
        }
        try {
            (void)option.as<bool>();
            return false;
        } catch (const CLI::ConversionError&) {
            return true;
        }
    });
    if (flag == nullptr) {
        return "не удалось прочитать значение";
    }
    return "не удалось прочитать значение " + flag->get_name() + ": " + join(flag->results(), ",");
}

std::string required_text(CLI::App& app) {
    // Only options are examined: when a required subcommand is what is missing, nothing matches
    // and the general text is used.
    const CLI::Option* missing = find_option(app, [](const CLI::App&, CLI::Option& option) {
        return option.get_required() && option.count() == 0;
    });
    if (missing == nullptr) {
        return "не указаны обязательные аргументы";
    }
    return "не указан обязательный аргумент: " + missing->get_name();
}

// The first option given with a partner in `partners` given (`present`) or not.
std::optional<std::pair<std::string, std::string>> paired(
    CLI::App& app, const std::function<std::set<CLI::Option*>(const CLI::Option&)>& partners,
    bool present) {
    std::string partner;
    const CLI::Option* option = find_option(app, [&](const CLI::App&, CLI::Option& candidate) {
        if (candidate.count() == 0) {
            return false;
        }
        for (const CLI::Option* other : partners(candidate)) {
            // With `present` false, a given option whose needed partner has count 0 matches; with
            // true, one whose excluded partner was also given. The set is ordered by pointer, so
            // which of several matching partners is named is not fixed.
            if ((other->count() > 0) == present) {
                partner = other->get_name();
                return true;
            }
        }
        return false;
    });
    if (option == nullptr) {
        return std::nullopt;
    }
    return std::pair{option->get_name(), partner};
}

// Casting a pointer gives null on a mismatch, where a reference cast would throw.
template <typename Kind>
bool is_kind(const CLI::ParseError& error) {
    return dynamic_cast<const Kind*>(&error) != nullptr;
}

}  // namespace

CLI::Option* ChoiceOptions::add(CLI::App& command, const std::string& name, std::string& value,
                                std::vector<std::string> allowed, const std::string& description) {
    // `value` is bound by reference and must outlive the parse. Its default must be set before the
    // call, since the help text is built now: text and json with default text give
    // "{text,json}=text".
    CLI::Option* option = command.add_option(name, value, description)
                              ->check(CLI::IsMember(allowed))
                              ->option_text("{" + join(allowed, ",") + "}=" + value);
    // The list is moved only here, after the check and the help text have used it. The key is a
    // pointer to an option the command owns, so lookups need that command alive.
    options_.emplace_back(option, std::move(allowed));
    return option;
}

// The pointer returned leads into options_; a later add may reallocate the vector and leave it
// dangling.
const std::vector<std::string>* ChoiceOptions::allowed(const CLI::Option* option) const {
    for (const auto& [known, allowed] : options_) {
        if (known == option) {
            return &allowed;
        }
    }
    return nullptr;
}

std::string usage_error_text(const CLI::ParseError& error, CLI::App& app,
                             const ChoiceOptions& choices, const std::vector<std::string>& args) {
    if (is_kind<CLI::ExtrasError>(error)) {
        // In the order typed; the parser's own list is not always.
        return extras_text(app.remaining(true));
    }
    if (is_kind<CLI::ValidationError>(error)) {
        return validation_text(app, choices);
    }
    // The one kind that needs `args`: a trailing option without its value shows in the typed text.
    if (is_kind<CLI::ArgumentMismatch>(error)) {
        return count_text(app, args);
    }
    if (is_kind<CLI::ConversionError>(error)) {
        return conversion_text(app);
    }
    if (is_kind<CLI::RequiredError>(error)) {
        return required_text(app);
    }
    if (is_kind<CLI::RequiresError>(error)) {
        // False looks for the partner that is absent; the exclusion case below passes true to find
        // one that is present.
        const auto pair = paired(
            app, [](const CLI::Option& option) { return option.get_needs(); }, false);
        return pair ? "аргумент " + pair->first + " требует также " + pair->second
                    : "не хватает связанного аргумента";
    }
    if (is_kind<CLI::ExcludesError>(error)) {
        const auto pair = paired(
            app, [](const CLI::Option& option) { return option.get_excludes(); }, true);
        return pair ? "аргументы несовместимы: " + pair->first + " и " + pair->second
                    : "несовместимые аргументы";
    }
    if (is_kind<CLI::FileError>(error)) {
        return "не удалось прочитать файл";
    }
    if (is_kind<CLI::ConfigError>(error)) {
        return "неверный файл параметров";
    }
    // Reached for any other kind of ParseError, so the caller gets a text in every case.
    return "неверные аргументы командной строки";
}

}  // namespace korvanta::cli

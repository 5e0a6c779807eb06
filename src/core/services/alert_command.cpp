/*
 * Runs the user's shell command for one alert and reports how it went: nothing on success, a
 * Russian sentence on failure. run_alert_command checks the alert's value, builds the child's
 * environment and waits for the child under a process-wide lock. The result then goes to
 * failure(), which words it and adds the child's output with known secrets masked. The helpers for
 * a credential-free environment, for decimal checks and for showing a command line in short form
 * can also be called on their own.
 */
#include "core/services/alert_command.hpp"

#include <string.h>  // sigabbrev_np

#include <algorithm>
#include <array>
#include <mutex>
#include <system_error>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "core/files/child_process.hpp"
#include "core/files/syserror.hpp"

namespace korvanta {

namespace {

// The credentials' variables: a child of ours never needs them, and a command that posts its
// whole environment somewhere must not post these.
constexpr std::array<std::string_view, 5> CREDENTIAL_VARIABLES{
    "KORVNTA_TOKEN", "KORVNTA_PASSWORD", "KORVNTA_SERVICE_USER", "KORVNTA_PROJECT_ID",
    "KORVNTA_DOMAIN_ID"};

constexpr std::string_view PREFIX = "Команда оповещения";

// The program reads its variables without regard to case, so kv_token is as secret as
// KORVNTA_TOKEN.
bool credential_variable(std::string_view name) {
    return std::find(CREDENTIAL_VARIABLES.begin(), CREDENTIAL_VARIABLES.end(), ascii_upper(name)) !=
           CREDENTIAL_VARIABLES.end();
}

// Order matters: credentials go first, then inherited alert variables in any case, and only then
// are the four of this alert added, so each appears once.
std::vector<std::string> child_environment(const Environment& environment,
                                           const services::Alert& alert) {
    std::vector<std::string> out = environment_without_credentials(environment);
    // An alert variable already set would stand beside ours.
    std::erase_if(out, [](const std::string& entry) {
        return ascii_upper(entry).starts_with("KORVNTA_ALERT_");
    });
    const auto add = [&out](std::string_view name, const std::string& value) {
        out.push_back(std::string(name) + "=" + value);
    };
    add(ALERT_ID_VARIABLE, visible(alert.id));
    add(ALERT_SEVERITY_VARIABLE, std::string(services::severity_word(alert.severity)));
    // Visible characters only: no line break to start a mail header or a shell line with.
    add(ALERT_TEXT_VARIABLE, visible(alert.text));
    // Passed as it is: run_alert_command has already refused a value that is not a plain decimal.
    add(ALERT_VALUE_VARIABLE, alert.value);
    return out;
}

// A word of the line that looks like a URL: a webhook's carries its token in it, and curl
// repeats the URL in its errors.
std::vector<std::string> url_words(std::string_view line) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < line.size()) {
        const std::size_t start = line.find_first_not_of(" \t", pos);
        if (start == std::string_view::npos) {
            break;
        }
        // With no blank after the word the search gives npos, and the minimum turns it into the
        // end of the line.
        const std::size_t end = std::min(line.find_first_of(" \t", start), line.size());
        // Surrounding quotes are stripped because the shell removes them too: the command's output
        // would show the URL without them.
        const std::string_view word = trim(line.substr(start, end - start), "\"'");
        if (word.find("://") != std::string_view::npos) {
            out.emplace_back(word);
        }
        pos = end;
    }
    return out;
}

// The child's output for the failure text: trimmed, made visible, marked with "…" if it was cut,
// and masked last, with the configured secrets and the line's own URLs.
std::string output_text(const ChildResult& result, const AlertCommand& command) {
    std::vector<std::string> secrets = command.secrets;
    for (auto& word : url_words(command.line)) {
        secrets.push_back(std::move(word));
    }
    std::string shown = visible(trim(result.output));
    if (result.truncated) {
        shown += "…";
    }
    return mask_secrets(shown, secrets);
}

std::string with_output(std::string text, const std::string& output) {
    // No output, no trailing ": ".
    if (!output.empty()) {
        text.append(": ").append(output);
    }
    return text;
}

// "10", "0,3": seconds as the user reads them.
std::string seconds_text(std::chrono::milliseconds limit) {
    const long long ms = limit.count();
    std::string text = std::to_string(ms / 1000);
    if (const long long rest = ms % 1000; rest != 0) {
        // Adding 1000 keeps the leading zeros: 50 ms gives "1050", then "050", then "05", so the
        // text is "0,05". The rest is not zero, so the loop stops at a digit before the string
        // runs out.
        std::string fraction = std::to_string(1000 + rest).substr(1);
        while (fraction.back() == '0') {
            fraction.pop_back();
        }
        text.append(",").append(fraction);
    }
    return text;
}

std::string signal_text(int signo) {
    std::string text = std::to_string(signo);
    // The abbreviation comes without its prefix: 15 gives "TERM" and the text "15 (SIGTERM)". An
    // unknown number has no name and is shown alone.
    if (const char* name = sigabbrev_np(signo); name != nullptr) {
        text.append(" (SIG").append(name).append(")");
    }
    return text;
}

// Only exit code 0 counts as success. The child's output is added for a nonzero exit or a signal;
// the other outcomes are explained by their cause alone.
std::optional<std::string> failure(const ChildResult& result, const AlertCommand& command) {
    const std::string output = output_text(result, command);
    const std::string prefix(PREFIX);
    switch (result.kind) {
        case ChildResult::Kind::Exited:
            if (result.code == 0) {
                return std::nullopt;
            }
            // The shell exits with 127 when it cannot find the command. The shell itself did
            // start, so this arrives as an ordinary exit and not as NotStarted.
            if (result.code == 127) {
                return with_output(prefix + " не найдена (код 127)", output);
            }
            return with_output(prefix + " завершилась с кодом " + std::to_string(result.code),
                               output);
        case ChildResult::Kind::Signalled:
            return with_output(prefix + " прервана сигналом " + signal_text(result.code), output);
        case ChildResult::Kind::TimedOut:
            return prefix + " не уложилась в " + seconds_text(command.time_limit) +
                   " с и остановлена";
        case ChildResult::Kind::Stopped:
            return prefix + " остановлена: программа завершается";
        case ChildResult::Kind::NotStarted:
            break;
    }
    // For a child that never started, the code is a system error number, not an exit status.
    return prefix + " не запущена: " + system_error_text(result.code);
}

}  // namespace

std::vector<std::string> environment_without_credentials(const Environment& environment) {
    std::vector<std::string> out;
    for (const auto& [name, value] : environment.variables()) {
        // A name containing '=' cannot be written as "NAME=value": "A=B" with value "1" would be
        // read back as A with value "B=1".
        if (!credential_variable(name) && name.find('=') == std::string::npos) {
            out.push_back(name + "=" + value);
        }
    }
    return out;
}

bool is_plain_decimal(std::string_view text) {
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        text.remove_prefix(1);
    }
    const auto digits = [](std::string_view s) {
        return !s.empty() &&
               std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    const std::size_t point = text.find('.');
    if (point == std::string_view::npos) {
        return digits(text);
    }
    // Both sides of the first point need digits, so "-0.5" passes while ".5", "5." and "1.2.3" do
    // not.
    return digits(text.substr(0, point)) && digits(text.substr(point + 1));
}

std::optional<std::string> run_alert_command(const AlertCommand& command,
                                             const services::Alert& alert, std::stop_token stop) {
    // A blank line means no command is set, which the caller sees as success.
    if (trim(command.line).empty()) {
        return std::nullopt;
    }
    // The caller builds the value; one that is not what the command's readers expect is
    // refused rather than handed on.
    if (!is_plain_decimal(alert.value)) {
        return "Оповещение не отправлено: значение «" + visible(alert.value) +
               "» — не десятичное число с точкой";
    }
    const Environment& environment =
        command.environment != nullptr ? *command.environment : process_environment();

    ChildOptions options;
    // The whole line is one argument, so the shell does the splitting and quoting.
    options.argv = {"/bin/sh", "-c", command.line};
    options.environment = child_environment(environment, alert);
    options.working_directory = command.working_directory;
    options.time_limit = command.time_limit;
    options.output_limit = ALERT_OUTPUT_LIMIT;
    // A failure to create the directory is not reported here; the outcome comes from run_child
    // alone.
    std::error_code ignored;
    std::filesystem::create_directories(command.working_directory, ignored);

    // One at a time: two commands posting to one webhook, or two mails, would race each other.
    static std::mutex one_at_a_time;
    // Held until the child has ended and its result is worded, so the next alert's command waits
    // for all of that.
    const std::scoped_lock lock(one_at_a_time);
    return failure(run_child(options, stop), command);
}

std::string mask_command(std::string_view line) {
    const std::string_view body = trim(line);
    if (body.empty()) {
        return "(не задан)";
    }
    // A line of one word has no blank: npos makes the whole body the first word.
    const std::string_view first = body.substr(0, body.find_first_of(" \t"));
    const bool may_carry_secret = first.find_first_of("=:@?") != std::string_view::npos;
    const std::string shown = may_carry_secret ? std::string() : visible(first);
    // The count is of characters, not bytes, and of the line as given, outer blanks included.
    // "curl -s x" shows as "curl…(9)", and "TOKEN=1 curl" as "…(12)".
    return shown + "…(" + std::to_string(utf8_length(line)) + ")";
}

}  // namespace korvanta

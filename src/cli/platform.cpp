/*
 * Gathers facts about the system, the terminal library and the locale, then judges them against
 * fixed requirements. get_platform_info() fills a PlatformInfo, and check_environment() reads
 * nothing but that struct, so it can judge values from elsewhere too. A fact that cannot be read
 * stays empty, except the encoding, which falls back to utf-8.
 */
#include "cli/platform.hpp"

#include <curses.h>
#include <langinfo.h>
#include <locale.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <utility>

namespace korvanta {

namespace {

// An unset variable and one set to nothing both give an empty string; building a string from
// getenv's null would be undefined.
std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

// The codeset of the locale the environment selects (LC_ALL, LC_CTYPE, LANG), read without
// touching the process's own locale; a locale that cannot be loaded means "C", as it would
// for setlocale.
std::string locale_encoding() {
    locale_t locale = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
    if (locale == static_cast<locale_t>(nullptr)) {
        locale = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
    }
    if (locale == static_cast<locale_t>(nullptr)) {
        return {};
    }
    const char* codeset = nl_langinfo_l(CODESET, locale);
    // Copied before freelocale, since the codeset text may belong to the locale object.
    std::string name = codeset != nullptr ? codeset : "";
    freelocale(locale);
    return name;
}

// Major and minor of a dotted version; missing parts count as 0.
std::pair<int, int> major_minor(std::string_view version) {
    int parts[2] = {0, 0};
    std::size_t pos = 0;
    for (int& part : parts) {
        while (pos < version.size() && version[pos] >= '0' && version[pos] <= '9') {
            // A part stops growing at six digits, so no input overflows the int; further digits
            // are still skipped to reach the dot: "1234567.2" gives {123456, 2}.
            if (part < 100000) {
                part = part * 10 + (version[pos] - '0');
            }
            ++pos;
        }
        if (pos < version.size() && version[pos] == '.') {
            ++pos;
        } else {
            break;
        }
    }
    return {parts[0], parts[1]};
}

}  // namespace

bool is_utf8_encoding(std::string_view name) {
    std::string folded;
    for (char c : name) {
        if (c == '-' || c == '_') {
            continue;
        }
        // Folds ASCII letters by hand, so the result does not depend on the process's locale.
        folded += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return folded == "utf8";
}

std::string dotted_version(std::string_view text) {
    const auto start = text.find_first_of("0123456789");
    if (start == std::string_view::npos) {
        return {};
    }
    auto end = text.find_first_not_of("0123456789.", start);
    std::string_view version =
        text.substr(start, end == std::string_view::npos ? end : end - start);
    // The search above also accepts dots, so a sentence's full stop can trail: "6.4." becomes
    // "6.4".
    while (!version.empty() && version.back() == '.') {
        version.remove_suffix(1);
    }
    return std::string(version);
}

PlatformInfo get_platform_info() {
    PlatformInfo info;
    utsname names{};
    if (uname(&names) == 0) {
        info.system = names.sysname;
    }
    // curses_version() works without initscr(), so the terminal is not touched.
    info.runtime_version = dotted_version(curses_version());
    info.term = env_or_empty("TERM");
    info.lang = env_or_empty("LANG");
    info.encoding = locale_encoding();
    if (info.encoding.empty()) {
        info.encoding = "utf-8";
    }
    info.utf8 = is_utf8_encoding(info.encoding);
    return info;
}

std::vector<CheckResult> check_environment(const PlatformInfo& info) {
    std::vector<CheckResult> checks;

    const auto [major, minor] = major_minor(info.runtime_version);
    // Pairs compare the major number first: 6.0 and 7.0 pass, 5.9 does not. An empty version
    // counts as 0.0 and fails.
    const bool runtime_ok =
        std::pair(major, minor) >= std::pair(MIN_RUNTIME_MAJOR, MIN_RUNTIME_MINOR);
    checks.push_back({runtime_ok, std::string(RUNTIME_NAME),
                      info.runtime_version + " (требуется >= " + std::to_string(MIN_RUNTIME_MAJOR) +
                          "." + std::to_string(MIN_RUNTIME_MINOR) + ")"});

    // A marker may stand anywhere in the name, so "xterm-256color" passes; an empty TERM matches
    // none.
    bool term_ok = false;
    for (const auto marker : SUPPORTED_TERM_MARKERS) {
        term_ok = term_ok || info.term.find(marker) != std::string::npos;
    }
    checks.push_back({term_ok, "TERM",
                      info.term.empty() ? "не задан (рекомендуется xterm-256color)" : info.term});

    // Any non-empty LANG passes, even "C"; the encoding is judged separately below, because LC_ALL
    // or LC_CTYPE can override LANG.
    checks.push_back({!info.lang.empty(), "LANG",
                      info.lang.empty() ? "не задан (рекомендуется *.UTF-8)" : info.lang});

    checks.push_back({info.utf8, "UTF-8", info.encoding + " (stdout)"});
    return checks;
}

std::vector<CheckResult> check_environment() {
    return check_environment(get_platform_info());
}

}  // namespace korvanta

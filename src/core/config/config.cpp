/*
 * Loads and saves the settings and the credentials, with two tables driving the work: a row gives
 * a field's key, its environment variable, access to its member and, for settings, the rule that
 * reads, repairs and prints it. Settings are layered from defaults through config.toml, .env and
 * the process environment up to an alias variable, each overriding the one before. The origin
 * recorded on the way tells later calls where a value came from: `dotenv_url_refusal` judges URLs
 * by it, and `save_settings` uses it to decide what must not reach the file. Credentials come from
 * their file with the environment laid over it.
 */
#include "core/config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <type_traits>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "core/config/config_toml.hpp"
#include "core/config/dotenv.hpp"
#include "core/files/fileio.hpp"
#include "core/files/syserror.hpp"
#include "core/records/decimal.hpp"
#include "core/records/models.hpp"
#include "core/url.hpp"

namespace korvanta {

namespace fs = std::filesystem;

namespace {

using detail::RawSettings;
using detail::RawValue;

// Used for the notice text alone: the tables spell their variables out in full, so changing the
// prefix here renames nothing.
constexpr std::string_view ENV_PREFIX = "KORVNTA_";

// Credentials keys in field order, each with its environment variable.
struct CredentialField {
    std::string_view key;
    std::string_view variable;
    std::string Credentials::*member;
};
// `save_credentials` writes the members in this order. A new field also needs its variable in
// CREDENTIAL_ENV_ORDER, or the environment is not asked for it.
constexpr std::array<CredentialField, 5> CREDENTIAL_FIELDS = {{
    {"service_user", "KORVNTA_SERVICE_USER", &Credentials::service_user},
    {"password", "KORVNTA_PASSWORD", &Credentials::password},
    {"project_id", "KORVNTA_PROJECT_ID", &Credentials::project_id},
    {"domain_id", "KORVNTA_DOMAIN_ID", &Credentials::domain_id},
    {"static_token", "KORVNTA_TOKEN", &Credentials::static_token},
}};
// The order in which the environment overrides the file's keys.
constexpr std::array<std::string_view, 5> CREDENTIAL_ENV_ORDER = {
    "KORVNTA_TOKEN", "KORVNTA_SERVICE_USER", "KORVNTA_PASSWORD", "KORVNTA_PROJECT_ID",
    "KORVNTA_DOMAIN_ID"};

// ---------------------------------------------------------------- environment

// ---------------------------------------------------------------- files

// Far more than any configuration file of ours holds; a file beyond it is a mistake (or a
// device behind a link), and reading it would only fill the memory.
constexpr std::size_t MAX_FILE_SIZE = std::size_t{1} << 20;

[[noreturn]] void throw_read_error(const fs::path& path, const std::string& problem) {
    throw ConfigError("Не удалось прочитать " + path_text(path) + ": " + problem);
}

// The whole file, or nullopt when it does not exist. Only a regular file of at most
// MAX_FILE_SIZE bytes is read: a pipe would wait forever for a writer, a device would
// never end.
std::optional<std::string> read_optional_file(const fs::path& path) {
    SmallFile file;
    try {
        file = read_small_file(path, MAX_FILE_SIZE);
    } catch (const std::system_error& error) {
        throw_read_error(path, system_error_text(error.code().value()));
    }
    // Missing is an ordinary outcome and gives nullopt, while the two refusals throw; their cases
    // need no `break` because `throw_read_error` does not return.
    switch (file.status) {
        case SmallFile::Status::Read:
            return std::move(file.content);
        case SmallFile::Status::Missing:
            return std::nullopt;
        case SmallFile::Status::NotRegular:
            throw_read_error(path, "это не обычный файл (каталог, канал или устройство)");
        case SmallFile::Status::TooLarge:
            throw_read_error(path, "файл больше 1 МиБ");
    }
    return std::nullopt;
}

[[noreturn]] void throw_write_error(const fs::path& path, int error) {
    throw ConfigError("Не удалось записать " + path_text(path) + ": " + system_error_text(error));
}

// Missing parents are created too, and a directory that is already there is no error, so both save
// functions call this before they write without asking first.
void ensure_config_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        throw ConfigError("Не удалось создать каталог " + path_text(dir) + ": " +
                          system_error_text(ec.value()));
    }
}

// Replaces the file whole; a symbolic link stays and its target gets the content.
void write_file_whole(const fs::path& path, std::string_view content,
                      const ReplaceOptions& options) {
    try {
        replace_file_whole(final_target(path), content, options);
    } catch (const std::system_error& e) {
        throw_write_error(path, e.code().value());
    }
}

// ---------------------------------------------------------------- settings values

// Reads [blanks][sign]digits[blanks]; the value saturates at the int64 bounds.
std::optional<std::int64_t> parse_integer_saturating(std::string_view text) {
    text = trim(text);
    if (text.empty()) {
        return std::nullopt;
    }
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    bool saturated = false;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        // Digits after saturation are still checked, so a long number with a stray letter at its
        // end is refused and not taken as the bound.
        if (!saturated) {
            // The test runs before the multiplication, so the signed value cannot overflow. With
            // `value` 922337203685477580 a next digit 7 fits, as (INT64_MAX - 7) / 10 is that same
            // number, but for 8 the bound is 922337203685477579 and the value saturates.
            if (value > (INT64_MAX - (c - '0')) / 10) {
                saturated = true;
            } else {
                value = value * 10 + (c - '0');
            }
        }
    }
    // INT64_MIN is the exact result for -9223372036854775808, whose magnitude does not fit an
    // int64, as well as the bound for anything lower.
    if (saturated) {
        return negative ? INT64_MIN : INT64_MAX;
    }
    return negative ? -value : value;
}

// The whole number a value stands for when it is one as it is: a TOML integer, a float
// without a fraction or a text of decimal digits, from `minimum` up to INT_MAX.
std::optional<int> valid_whole(const RawValue& raw, int minimum) {
    std::optional<std::int64_t> whole;
    switch (raw.kind) {
        case RawValue::Kind::Integer:
            whole = raw.integer;
            break;
        case RawValue::Kind::Float:
            // The 1e18 limit keeps the cast inside int64, where a much larger double would be
            // undefined behaviour; the INT_MAX check below refuses such sizes anyway. 60.0 gives
            // 60, while 60.5 is refused and not cut.
            if (std::isfinite(raw.number) && raw.number == std::trunc(raw.number) &&
                std::fabs(raw.number) < 1e18) {
                whole = static_cast<std::int64_t>(raw.number);
            }
            break;
        case RawValue::Kind::Text:
            whole = parse_integer_saturating(raw.text);
            break;
        default:
            break;
    }
    if (!whole || *whole < minimum || *whole > INT_MAX) {
        return std::nullopt;
    }
    return static_cast<int>(*whole);
}

// Zero keeps every snapshot, so only a zero written as the whole number it is counts: 0.5
// or -0.0 cut to 0 would quietly mean "keep everything".
bool is_plain_zero(const RawValue& raw) {
    if (raw.kind == RawValue::Kind::Integer) {
        return raw.integer == 0;
    }
    // "0", "+0" and "00" count as plain, "-0" does not. A float, even 0.0, falls through to false.
    if (raw.kind == RawValue::Kind::Text) {
        const std::string_view text = trim(raw.text);
        return text.find('-') == std::string_view::npos && parse_integer_saturating(text) == 0;
    }
    return false;
}

std::optional<SettingValue> read_interval(const RawValue& raw) {
    return valid_whole(raw, MIN_REFRESH_INTERVAL);
}

// Zero needs the second test because `valid_whole` also turns a float 0.0 into 0. An empty `days`
// compares unequal to 0 and is returned as it is.
std::optional<SettingValue> read_retention(const RawValue& raw) {
    const std::optional<int> days = valid_whole(raw, 0);
    if (days == 0 && !is_plain_zero(raw)) {
        return std::nullopt;
    }
    return days;
}

// The text is kept as it stands, blanks included. A number is not converted: `region = 5` in
// config.toml is refused, and as TEXT_RULE has no repair, loading then fails.
std::optional<SettingValue> read_text(const RawValue& raw) {
    if (raw.kind != RawValue::Kind::Text) {
        return std::nullopt;
    }
    return raw.text;
}

// The whole number in a value, cut toward zero; nullopt when there is none.
std::optional<std::int64_t> whole_part(const RawValue& raw) {
    switch (raw.kind) {
        case RawValue::Kind::Integer:
            return raw.integer;
        case RawValue::Kind::Float:
            if (std::isfinite(raw.number)) {
                const double cut = std::trunc(raw.number);
                // 9.2e18 lies just under the int64 maximum of about 9.223e18, so the cast in the
                // last branch stays in range; what lies beyond becomes the bound, and the callers
                // narrow that to an int.
                return cut >= 9.2e18    ? INT64_MAX
                       : cut <= -9.2e18 ? INT64_MIN
                                        : static_cast<std::int64_t>(cut);
            }
            return std::nullopt;
        case RawValue::Kind::Text:
            return parse_integer_saturating(raw.text);
        default:
            return std::nullopt;
    }
}

// The repaired interval: cut toward zero, raised to the minimum; what has no whole number
// in it gets the default. Numbers too large for the timer are held at the largest one.
RawValue repaired_interval(const RawValue& raw) {
    const std::optional<std::int64_t> whole = whole_part(raw);
    if (!whole) {
        return RawValue::of_integer(DEFAULT_REFRESH_INTERVAL);
    }
    // Clamping happens in int64, before the value is narrowed to an int: 3000000000 becomes
    // 2147483647 instead of wrapping.
    return RawValue::of_integer(std::clamp<std::int64_t>(*whole, MIN_REFRESH_INTERVAL, INT_MAX));
}

// The repaired retention: cut toward zero. A value below 1 that is not zero itself, or a value
// with no whole number in it, gets the default: 0 would quietly mean "keep everything".
RawValue repaired_retention(const RawValue& raw) {
    const std::optional<std::int64_t> whole = whole_part(raw);
    // 1.9 is cut to 1 and kept. 0.5 and -0.5 are both cut to 0, fail the plain-zero test and get
    // the default, while an integer 0 passes.
    if (!whole || *whole < 0 || (*whole == 0 && !is_plain_zero(raw))) {
        return RawValue::of_integer(DEFAULT_SNAPSHOT_RETENTION_DAYS);
    }
    return RawValue::of_integer(std::min<std::int64_t>(*whole, INT_MAX));
}

// ---------------------------------------------------------------- alert values

constexpr int MIN_BUDGET_THRESHOLD = 1;
constexpr int MAX_BUDGET_THRESHOLD = 1000;
// Taken from a default-constructed Settings, so the repair falls back to the same list that a
// fresh Settings starts with.
const std::vector<int> DEFAULT_BUDGET_THRESHOLDS = Settings{}.alert_budget_thresholds;

// A TOML list of whole numbers, or a variable's "50,90,100"; each from 1 to 1000. No value
// at all ([] or an empty variable) is a valid choice: no budget alert.
std::optional<SettingValue> read_thresholds(const RawValue& raw) {
    std::vector<int> values;
    // Appends one item or returns false, which makes the caller give up the whole list: [50, 5000]
    // is refused, not shortened to [50]. Order and duplicates stay as written.
    const auto take = [&](const RawValue& item) {
        const std::optional<int> n = valid_whole(item, MIN_BUDGET_THRESHOLD);
        if (!n || *n > MAX_BUDGET_THRESHOLD) {
            return false;
        }
        values.push_back(*n);
        return true;
    };
    if (raw.kind == RawValue::Kind::List) {
        for (const RawValue& item : raw.items) {
            if (!take(item)) {
                return std::nullopt;
            }
        }
        return values;
    }
    if (raw.kind != RawValue::Kind::Text) {
        return std::nullopt;
    }
    // Tested before the loop, which would see one blank piece in an empty text and refuse it.
    if (trim(raw.text).empty()) {
        return values;
    }
    // For "50,90" the first pass takes "50" and moves `start` to 3; the second finds no comma, so
    // `substr` runs to the end, takes "90" and the list is returned. Blanks around a number are
    // trimmed later by `parse_integer_saturating`, but an empty piece, as in "50,,90" or after a
    // final comma, refuses the text.
    for (std::size_t start = 0;;) {
        const std::size_t comma = raw.text.find(',', start);
        if (!take(RawValue::of_text(raw.text.substr(start, comma - start)))) {
            return std::nullopt;
        }
        if (comma == std::string::npos) {
            return values;
        }
        start = comma + 1;
    }
}

// An exact decimal: a TOML number or a text; its text form is what the settings hold.
std::optional<Decimal> decimal_value(const RawValue& raw) {
    // An exception from the conversion means that the value is no usable decimal, so the readers
    // below see one kind of failure: nullopt.
    try {
        switch (raw.kind) {
            case RawValue::Kind::Integer:
                return Decimal(raw.integer);
            case RawValue::Kind::Float:
                return std::isfinite(raw.number) ? std::optional(Decimal::from_double(raw.number))
                                                 : std::nullopt;
            case RawValue::Kind::Text:
                return Decimal::parse(raw.text);
            default:
                return std::nullopt;
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<SettingValue> read_spike_factor(const RawValue& raw) {
    const auto value = decimal_value(raw);
    if (!value || !(*value > Decimal())) {
        return std::nullopt;
    }
    return value->to_string();
}

std::optional<SettingValue> read_spike_floor(const RawValue& raw) {
    const auto value = decimal_value(raw);
    if (!value || value->is_negative()) {
        return std::nullopt;
    }
    return value->unsigned_zero().to_string();
}

// `valid_whole` already refuses negative numbers and fractions, which leaves the upper bound to
// check. 0 is valid and stands for the alert being off, as `availability_text` shows it.
std::optional<SettingValue> read_percent(const RawValue& raw) {
    const std::optional<int> value = valid_whole(raw, 0);
    if (!value || *value > 100) {
        return std::nullopt;
    }
    return value;
}

// A new word has to be added to the two messages of NOTIFY_RULE as well, which list these words by
// hand.
constexpr std::array<std::string_view, 6> NOTIFY_CHOICES = {"auto",  "osc9", "osc777",
                                                            "osc99", "bell", "off"};

std::optional<SettingValue> read_notify(const RawValue& raw) {
    if (raw.kind != RawValue::Kind::Text) {
        return std::nullopt;
    }
    // The normalised word is what gets stored, so " Bell " and "bell" compare equal and are saved
    // alike.
    const std::string word = ascii_lower(trim(raw.text));
    if (std::find(NOTIFY_CHOICES.begin(), NOTIFY_CHOICES.end(), word) == NOTIFY_CHOICES.end()) {
        return std::nullopt;
    }
    return word;
}

// A value of these settings that config.toml gets wrong goes back to its default: an alert
// setting is never worth refusing to start over.
template <auto Read, auto Default>
RawValue repaired_or_default(const RawValue& raw) {
    // A value that reads well is handed back untouched, so a fault in one key does not reset the
    // others. `Default` must give a value that `Read` accepts, or the second validation in
    // `load_settings` fails.
    return Read(raw) ? raw : Default();
}

// Has the shape of a list read from config.toml, since the repaired value goes through
// `read_thresholds` again.
RawValue default_thresholds() {
    RawValue raw;
    raw.kind = RawValue::Kind::List;
    for (const int n : DEFAULT_BUDGET_THRESHOLDS) {
        raw.items.push_back(RawValue::of_integer(n));
    }
    return raw;
}
RawValue default_spike_factor() {
    return RawValue::of_text(Settings{}.alert_spike_factor);
}
RawValue default_spike_floor() {
    return RawValue::of_text(Settings{}.alert_spike_floor_rub);
}
RawValue default_percent() {
    return RawValue::of_integer(Settings{}.alert_availability_pct);
}
RawValue default_notify() {
    return RawValue::of_text(Settings{}.notify);
}
RawValue default_command() {
    return RawValue::of_text({});
}

std::string toml_list(const SettingValue& value) {
    std::string out = "[";
    for (const int n : std::get<std::vector<int>>(value)) {
        // `out` starts with the bracket, so a size above 1 means that a number precedes. {50, 90}
        // gives "[50, 90]" and an empty list "[]", which `read_thresholds` accepts back.
        out += (out.size() > 1 ? ", " : "") + std::to_string(n);
    }
    return out + "]";
}

// A decimal's text is a TOML number as it stands (3, 2.5, 1E+3).
std::string toml_number(const SettingValue& value) {
    return std::get<std::string>(value);
}

std::string thresholds_text(const std::vector<int>& thresholds) {
    if (thresholds.empty()) {
        return "нет";
    }
    std::string out;
    for (const int n : thresholds) {
        out += (out.empty() ? "" : ", ") + std::to_string(n);
    }
    return out + " %";
}

std::string floor_text(const std::string& rub) {
    try {
        return format_rub(std::string_view(rub));
    } catch (const std::exception&) {
        return visible(rub);  // not loaded, set by hand: shown as it is
    }
}

std::string availability_text(int percent) {
    return percent == 0 ? std::string("выкл. (0)") : "ниже " + std::to_string(percent) + " %";
}

std::string toml_text(const SettingValue& value) {
    return toml_string(std::get<std::string>(value));
}

std::string toml_whole(const SettingValue& value) {
    return std::to_string(std::get<int>(value));
}

// ---------------------------------------------------------------- the table

const ValueRule TEXT_RULE{read_text, nullptr, toml_text, "строкой", "нужен текст", false};
// The members are the reader, the repair, the TOML writer, the ending of the validation message,
// the hint for a bad variable, and whether its value may be quoted. The table keeps pointers to
// these rules, so they have to live as long as the program.
const ValueRule INTERVAL_RULE{
    read_interval,
    repaired_interval,
    toml_whole,
    "целым числом секунд не меньше " + std::to_string(MIN_REFRESH_INTERVAL),
    "нужно целое число секунд не меньше " + std::to_string(MIN_REFRESH_INTERVAL),
    true};
// Zero keeps every snapshot.
const ValueRule RETENTION_RULE{read_retention,
                               repaired_retention,
                               toml_whole,
                               "целым числом дней не меньше 0",
                               "нужно целое число дней (0 — хранить все)",
                               true};

// One bad item in config.toml brings back the whole default list, because the repair judges the
// list as a unit.
const ValueRule THRESHOLDS_RULE{read_thresholds,
                                repaired_or_default<read_thresholds, default_thresholds>,
                                toml_list,
                                "списком целых чисел от 1 до 1000",
                                "нужны целые числа от 1 до 1000 через запятую",
                                true};
const ValueRule SPIKE_FACTOR_RULE{read_spike_factor,
                                  repaired_or_default<read_spike_factor, default_spike_factor>,
                                  toml_number,
                                  "числом больше 0",
                                  "нужно число больше 0 (например, 2.5)",
                                  true};
const ValueRule SPIKE_FLOOR_RULE{read_spike_floor,
                                 repaired_or_default<read_spike_floor, default_spike_floor>,
                                 toml_number,
                                 "числом рублей не меньше 0",
                                 "нужно число рублей не меньше 0",
                                 true};
const ValueRule PERCENT_RULE{read_percent,
                             repaired_or_default<read_percent, default_percent>,
                             toml_whole,
                             "целым числом от 0 до 100",
                             "нужно целое число от 0 до 100 (0 — выключить)",
                             true};
const ValueRule NOTIFY_RULE{read_notify,
                            repaired_or_default<read_notify, default_notify>,
                            toml_text,
                            "одним из слов auto, osc9, osc777, osc99, bell, off",
                            "нужно одно из слов auto, osc9, osc777, osc99, bell, off",
                            true};
// A command may hold a token: its value is never quoted.
const ValueRule COMMAND_RULE{read_text,     repaired_or_default<read_text, default_command>,
                             toml_text,     "строкой",
                             "нужен текст", false};

template <auto Member>
SettingValue get_field(const Settings& settings) {
    return SettingValue(settings.*Member);
}

template <auto Member>
void set_field(Settings& settings, const SettingValue& value) {
    // The rule's reader must give the very type of the field: an int for an int, a string for a
    // string. With another alternative in `value`, `std::get` throws std::bad_variant_access.
    settings.*Member = std::get<std::remove_cvref_t<decltype(settings.*Member)>>(value);
}

std::string days_kept(int days, std::string_view all) {
    return days == 0 ? std::string(all) : std::to_string(days) + " дн.";
}

// One row a setting, in field order.
const auto SETTINGS_TABLE = std::to_array<SettingRow>({
    {.key = "api_base_url",
     .variable = "KORVNTA_API_BASE_URL",
     .rule = &TEXT_RULE,
     .get = get_field<&Settings::api_base_url>,
     .set = set_field<&Settings::api_base_url>,
     .url = true,
     .alias = "KORVNTA_API_URL",
     .show_label = "API base URL:",
     .show = [](const Settings& s) -> std::optional<std::string> {
         return visible(s.api_base_url);
     },
     .screen_label = "API base URL",
     .screen = [](const Settings& s) { return s.api_base_url; }},
    {.key = "identity_url",
     .variable = "KORVNTA_IDENTITY_URL",
     .rule = &TEXT_RULE,
     .get = get_field<&Settings::identity_url>,
     .set = set_field<&Settings::identity_url>,
     .url = true,
     .show_label = "Identity URL:",
     .show = [](const Settings& s) -> std::optional<std::string> {
         return visible(s.identity_url);
     }},
    {.key = "refresh_interval",
     .variable = "KORVNTA_REFRESH_INTERVAL",
     .rule = &INTERVAL_RULE,
     .get = get_field<&Settings::refresh_interval>,
     .set = set_field<&Settings::refresh_interval>,
     .show_label = "Refresh interval:",
     .show = [](const Settings& s) -> std::optional<std::string> {
         return std::to_string(s.refresh_interval) + " c";
     }},
    {.key = "router_id",
     .variable = "KORVNTA_ROUTER_ID",
     .rule = &TEXT_RULE,
     .get = get_field<&Settings::router_id>,
     .set = set_field<&Settings::router_id>,
     .show_label = "Router id:",
     .show = [](const Settings& s) -> std::optional<std::string> {
         return s.router_id.empty() ? "(не задан, будет выбран первый)" : visible(s.router_id);
     },
     .screen_label = "Router id",
     .screen = [](const Settings& s) { return s.router_id.empty() ? "(авто)" : s.router_id; }},
    {.key = "region",
     .variable = "KORVNTA_REGION",
     .rule = &TEXT_RULE,
     .get = get_field<&Settings::region>,
     .set = set_field<&Settings::region>,
     .show_label = "Region:",
     .show = [](const Settings& s) -> std::optional<std::string> {
         if (s.region.empty()) {
             return std::nullopt;
         }
         return visible(s.region);
     }},
    {.key = "snapshot_retention_days",
     .variable = "KORVNTA_SNAPSHOT_RETENTION_DAYS",
     .rule = &RETENTION_RULE,
     .get = get_field<&Settings::snapshot_retention_days>,
     .set = set_field<&Settings::snapshot_retention_days>,
     .show_label = "Snapshots kept:",
     .show = [](const Settings& s) -> std::optional<std::string> {
         return days_kept(s.snapshot_retention_days, "все (0)");
     },
     .screen_label = "Хранить снимки",
     .screen = [](const Settings& s) { return days_kept(s.snapshot_retention_days, "все"); }},
    {.key = "alert_budget_thresholds",
     .variable = "KORVNTA_ALERT_BUDGET_THRESHOLDS",
     .rule = &THRESHOLDS_RULE,
     .get = get_field<&Settings::alert_budget_thresholds>,
     .set = set_field<&Settings::alert_budget_thresholds>,
     .show_label = "Budget alerts:",
     .show = [](const Settings& s) -> std::optional<std::string> {
         return thresholds_text(s.alert_budget_thresholds);
     },
     // The screen has rows for few lines: related alert settings share one.
     .screen_label = "Оповещения",
     .screen =
         [](const Settings& s) {
             return "бюджет " + thresholds_text(s.alert_budget_thresholds) + ", доступность " +
                    availability_text(s.alert_availability_pct);
         }},
    {.key = "alert_spike_factor",
     .variable = "KORVNTA_ALERT_SPIKE_FACTOR",
     .rule = &SPIKE_FACTOR_RULE,
     .get = get_field<&Settings::alert_spike_factor>,
     .set = set_field<&Settings::alert_spike_factor>,
     .show_label = "Spike factor:",
     .show = [](const Settings& s) -> std::optional<std::string> {
         return "×" + visible(s.alert_spike_factor);
     },
     .screen_label = "Всплеск расходов",
     .screen =
         [](const Settings& s) {
             // Factor and floor share this line, since the floor's own row has no `screen`.
             return "×" + visible(s.alert_spike_factor) + " от обычного часа, не меньше " +
                    floor_text(s.alert_spike_floor_rub);
         }},
    {.key = "alert_spike_floor_rub",
     .variable = "KORVNTA_ALERT_SPIKE_FLOOR_RUB",
     .rule = &SPIKE_FLOOR_RULE,
     .get = get_field<&Settings::alert_spike_floor_rub>,
     .set = set_field<&Settings::alert_spike_floor_rub>,
     .show_label = "Spike floor:",
     .show = [](const Settings& s) -> std::optional<std::string> {
         return floor_text(s.alert_spike_floor_rub);
     }},
    {.key = "alert_availability_pct",
     .variable = "KORVNTA_ALERT_AVAILABILITY_PCT",
     .rule = &PERCENT_RULE,
     .get = get_field<&Settings::alert_availability_pct>,
     .set = set_field<&Settings::alert_availability_pct>,
     .show_label = "Availability:",
     .show = [](const Settings& s) -> std::optional<std::string> {
         return availability_text(s.alert_availability_pct);
     }},
    {.key = "notify",
     .variable = "KORVNTA_NOTIFY",
     .rule = &NOTIFY_RULE,
     .get = get_field<&Settings::notify>,
     .set = set_field<&Settings::notify>,
     .show_label = "Notify:",
     .show = [](const Settings& s) -> std::optional<std::string> { return visible(s.notify); }},
    // .env lies in whatever folder the program starts in: a cloned repository must not be
    // able to run a command with it.
    {.key = "alert_command",
     .variable = "KORVNTA_ALERT_COMMAND",
     .rule = &COMMAND_RULE,
     .get = get_field<&Settings::alert_command>,
     .set = set_field<&Settings::alert_command>,
     .from_dotenv = false,
     .saved_from_environment = false,
     .show_label = "Alert command:",
     .show = [](const Settings& s) -> std::optional<std::string> {
         return command_summary(s.alert_command);
     },
     .screen_label = "Уведомления",
     .screen =
         [](const Settings& s) {
             return visible(s.notify) + ", команда " + command_summary(s.alert_command);
         }},
});

// The rows of the settings whose values are URLs that a credential goes to.
std::vector<std::reference_wrapper<const SettingRow>> url_rows() {
    // The references point into SETTINGS_TABLE, which lasts for the whole run, so the vector may
    // outlive the call without copying rows.
    std::vector<std::reference_wrapper<const SettingRow>> rows;
    std::copy_if(SETTINGS_TABLE.begin(), SETTINGS_TABLE.end(), std::back_inserter(rows),
                 [](const SettingRow& row) { return row.url; });
    return rows;
}

// Either `settings` is set or the two texts say what went wrong.
struct Validated {
    std::optional<Settings> settings;
    std::string problem;  // why validation failed
    std::string field;    // the field that failed it
};

// Builds a Settings from the keys that name fields; absent fields keep their defaults.
Validated validate_settings(const RawSettings& raw) {
    // Goes through the table and not through `raw`, so keys without a row are ignored and the
    // first bad field in table order is the one reported. Nothing of the half-filled Settings is
    // returned then.
    Settings settings;
    for (const SettingRow& row : SETTINGS_TABLE) {
        const auto it = raw.find(row.key);
        if (it == raw.end()) {
            continue;
        }
        const std::optional<SettingValue> value = row.rule->read(it->second);
        if (!value) {
            return {std::nullopt, std::string(row.key) + " должен быть " + row.rule->must_be,
                    std::string(row.key)};
        }
        row.set(settings, *value);
    }
    return {settings, {}, {}};
}

// Repairs what is present and adds nothing. Rules without a repair leave a bad value in place,
// which the next validation then reports.
void sanitize_settings(RawSettings& raw) {
    for (const SettingRow& row : SETTINGS_TABLE) {
        if (const auto it = raw.find(row.key); it != raw.end() && row.rule->repair != nullptr) {
            it->second = row.rule->repair(it->second);
        }
    }
}

// Why a supplied variable is invalid, in the user's words. Only a value its rule calls
// quotable is quoted: a URL or a text may hold a token.
std::string invalid_variable_reason(const SettingRow& row, const std::string& value,
                                    bool from_dotenv) {
    std::string said;
    if (row.rule->quotable) {
        constexpr std::size_t SHOWN_CHARS = 40;
        // The cut counts characters, so a multi-byte letter is not split; the byte sizes are
        // compared just to learn whether something was cut off and needs the ellipsis.
        const std::string_view shown = utf8_prefix(value, SHOWN_CHARS);
        said = value.empty()
                   ? "пустое значение"
                   : "значение «" + visible(shown) + (shown.size() < value.size() ? "…" : "") + "»";
    } else {
        said = "значение";
    }
    if (from_dotenv) {
        said += " из .env";
    }
    return said + ": " + row.rule->needed;
}

// `supplied` is filled only when the whole layer was valid. After a bad value it stays empty and
// `settings` carries the defaults plus the notice in its origin, yet `environment_urls` is still
// filled.
struct EnvLayer {
    Settings settings;
    RawSettings supplied;  // fields the environment or .env gave, as texts
    // The hosts of the URLs the process environment names, used or not.
    std::vector<std::string> environment_urls;
};

EnvLayer settings_from_env(const Environment& environment) {
    std::vector<detail::DotenvEntry> dotenv;
    // .env is not our file: one that is not a regular file of a sensible size is skipped.
    SmallFile file;
    try {
        // The path is relative, so the file comes from the current directory. A missing one is as
        // good as empty, but a read error stops the load.
        file = read_small_file(".env", MAX_FILE_SIZE);
    } catch (const std::system_error& error) {
        throw_read_error(".env", system_error_text(error.code().value()));
    }
    if (file.status == SmallFile::Status::Read) {
        dotenv = detail::parse_dotenv(file.content);
    }
    EnvLayer layer;
    RawSettings supplied;
    std::map<std::string, bool, std::less<>> from_dotenv;
    // Only the variables that may name a setting, in the environment's order: the others'
    // copies cost more than reading the settings.
    std::vector<std::pair<std::string, std::string>> listed;
    environment.visit([&](std::string_view name, std::string_view value) {
        if (std::ranges::any_of(SETTINGS_TABLE, [&](const SettingRow& row) {
                return same_name_ignoring_case(name, row.variable);
            })) {
            listed.emplace_back(name, value);
        }
    });
    for (const SettingRow& row : SETTINGS_TABLE) {
        // The process environment wins: .env is asked only when this lookup finds nothing and the
        // row allows it.
        std::optional<std::string> value = get_ignoring_case(listed, row.variable);
        bool dotenv_value = false;
        if (value) {
            // Recorded before validation, so the host is known even if the layer is dropped later.
            if (row.url) {
                layer.environment_urls.push_back(*value);
            }
        } else if (row.from_dotenv) {
            // A later line of .env wins over an earlier one.
            const std::string wanted = ascii_lower(row.variable);
            for (const auto& entry : dotenv) {
                if (ascii_lower(entry.name) == wanted) {
                    value = entry.value;
                    dotenv_value = true;
                }
            }
        }
        if (value) {
            from_dotenv.emplace(std::string(row.key), dotenv_value);
            // Values arrive as texts whatever the setting's type, which is why each reader also
            // accepts its value as a text.
            supplied.emplace(std::string(row.key), RawValue::of_text(std::move(*value)));
        }
    }
    Validated validated = validate_settings(supplied);
    if (!validated.settings) {
        // One bad value drops the whole layer; the notice says which and why.
        const SettingRow& bad = *find_setting(validated.field);
        // `field` was copied from a table row whose key the validation found in `supplied`, so
        // neither lookup can come back empty here.
        layer.settings.origin.dropped_environment =
            DroppedVariable{std::string(bad.variable),
                            invalid_variable_reason(bad, supplied.find(bad.key)->second.text,
                                                    from_dotenv[validated.field])};
        // Returned without `supplied`, so `load_settings` lets config.toml speak for the keys the
        // variables named.
        return layer;
    }
    // This assignment replaces the origin too, so the sources have to be recorded after it.
    layer.settings = *validated.settings;
    for (const auto& [field, dotenv_value] : from_dotenv) {
        layer.settings.origin.sources.insert_or_assign(
            field, dotenv_value ? SettingSource::DotEnv : SettingSource::Environment);
    }
    layer.supplied = std::move(supplied);
    return layer;
}

// A URL's host as it is compared: lower case, without the dot that may end a full name.
std::string comparable_host(std::string_view url) {
    // A host `Router.Local.` is compared as `router.local`. The result may be empty, and callers
    // have to deal with that.
    std::string host = ascii_lower(url_host(url));
    while (!host.empty() && host.back() == '.') {
        host.pop_back();
    }
    return host;
}

// The top-level keys of config.toml that name fields, and whether the file had any key.
struct FileKeys {
    RawSettings fields;
    bool any_key = false;
};

FileKeys read_config_file(const fs::path& path) {
    FileKeys keys;
    const auto content = read_optional_file(path);
    if (!content) {
        return keys;
    }
    for (auto& [key, value] : detail::read_toml_keys(path, *content)) {
        keys.any_key = true;
        // Unknown keys are skipped without an error but still count for `any_key`.
        if (find_setting(key) != nullptr) {
            keys.fields.emplace(key, std::move(value));
        }
    }
    return keys;
}

// The error names the field but not its value, which may be a password.
void require_utf8(const fs::path& path, std::string_view field, std::string_view value) {
    if (!is_valid_utf8(value)) {
        throw ConfigError("Не удалось записать " + path_text(path) + ": значение " +
                          std::string(field) + " не является текстом UTF-8");
    }
}

// 1-based line and column of a byte offset, for error messages.
std::pair<std::size_t, std::size_t> line_and_column(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return {line, column};
}

}  // namespace

// ---------------------------------------------------------------- public

std::span<const SettingRow> settings_table() {
    return SETTINGS_TABLE;
}

const SettingRow* find_setting(std::string_view key) {
    // Keys match exactly, case included, unlike the variable names. The pointer leads into the
    // static table, and null means an unknown key.
    const auto it = std::find_if(SETTINGS_TABLE.begin(), SETTINGS_TABLE.end(),
                                 [&](const SettingRow& row) { return row.key == key; });
    return it == SETTINGS_TABLE.end() ? nullptr : &*it;
}

SettingSource SettingsOrigin::source(std::string_view key) const {
    // A field with no entry counts as default, so loading records just the other sources.
    const auto it = sources.find(key);
    return it == sources.end() ? SettingSource::Default : it->second;
}

bool Settings::operator==(const Settings& other) const {
    // Compares what the table lists, so `origin` does not matter: equal values from different
    // sources are equal. A field without a row would go unnoticed here, and also in loading and
    // saving.
    return std::all_of(SETTINGS_TABLE.begin(), SETTINGS_TABLE.end(),
                       [&](const SettingRow& row) { return row.get(*this) == row.get(other); });
}

std::optional<int> parse_whole_number(std::string_view text) {
    // A saturated number lies outside the int range, so overflow gives nullopt instead of a bound.
    const auto value = parse_integer_saturating(text);
    if (!value || *value < INT_MIN || *value > INT_MAX) {
        return std::nullopt;
    }
    return static_cast<int>(*value);
}

// Makes the UTF-8 check of both save functions without writing, so a caller can learn of a bad
// text before either file is touched. Throws ConfigError for the first one found. Settings that
// are not texts are passed over.
void check_savable(const Settings& settings, const Credentials& credentials,
                   const Environment& environment) {
    for (const SettingRow& row : SETTINGS_TABLE) {
        if (const SettingValue value = row.get(settings);
            const auto* text = std::get_if<std::string>(&value)) {
            require_utf8(config_file(environment), row.key, *text);
        }
    }
    for (const auto& field : CREDENTIAL_FIELDS) {
        require_utf8(credentials_file(environment), field.key, credentials.*field.member);
    }
}

Settings load_settings(const Environment& environment) {
    EnvLayer env = settings_from_env(environment);
    const fs::path path = config_file(environment);
    FileKeys file = read_config_file(path);

    // Starts with what the environment layer recorded; the file and the aliases are added below,
    // and the finished origin is put on the result last, because assigning a validated Settings
    // would overwrite it.
    SettingsOrigin origin = env.settings.origin;
    // The list gathers the hosts of the default URLs, the process environment and config.toml. A
    // host known from .env alone is left out, and `dotenv_url_refusal` relies on that.
    for (const SettingRow& row : url_rows()) {
        origin.trusted_hosts.push_back(comparable_host(std::get<std::string>(row.get(Settings{}))));
    }
    for (const std::string& url : env.environment_urls) {
        origin.trusted_hosts.push_back(comparable_host(url));
    }
    for (const SettingRow& row : url_rows()) {
        if (const auto it = file.fields.find(row.key);
            it != file.fields.end() && it->second.kind == RawValue::Kind::Text) {
            origin.trusted_hosts.push_back(comparable_host(it->second.text));
        }
    }

    Settings result;
    if (!file.any_key) {
        result = env.settings;
    } else {
        for (const auto& [name, value] : file.fields) {
            // A key that the environment overrides keeps the source recorded for it by
            // `settings_from_env`.
            if (!env.supplied.contains(name)) {
                origin.sources.insert_or_assign(name, SettingSource::ConfigFile);
            }
        }
        RawSettings merged = std::move(file.fields);
        // Written over the file's values, which gives .env precedence over config.toml as well.
        for (auto& [name, value] : env.supplied) {
            merged.insert_or_assign(name, value);
        }
        Validated validated = validate_settings(merged);
        // Repair comes after a failed validation, and the values from the environment have passed
        // their own by now, so it is the file's keys that need it. For example, 0.5 days of
        // retention becomes the default. A text setting of the wrong type has no repair and still
        // ends in the ConfigError below.
        if (!validated.settings) {
            sanitize_settings(merged);
            validated = validate_settings(merged);
        }
        if (!validated.settings) {
            throw ConfigError("Неверная настройка в " + path_text(path) + ": " + validated.problem);
        }
        result = *validated.settings;
    }

    for (const SettingRow& row : SETTINGS_TABLE) {
        if (row.alias.empty()) {
            continue;
        }
        // An alias comes after the merge, so it beats its own main variable too. It is set without
        // the rule's reader, which works for a field that holds a text; an empty alias is ignored.
        if (auto alias = environment.get(row.alias); alias && !alias->empty()) {
            if (row.url) {
                origin.trusted_hosts.push_back(comparable_host(*alias));
            }
            row.set(result, *std::move(alias));
            origin.sources.insert_or_assign(std::string(row.key), SettingSource::Environment);
        }
    }
    // Drops the entries of URLs that gave no host, so the list holds real names to compare with.
    std::erase(origin.trusted_hosts, std::string());
    result.origin = std::move(origin);
    return result;
}

std::optional<std::string> environment_notice(const Settings& settings) {
    const auto& dropped = settings.origin.dropped_environment;
    if (!dropped) {
        return std::nullopt;
    }
    return "Переменные окружения не применены: " + dropped->name + " — " + dropped->reason +
           "; остальные переменные " + std::string(ENV_PREFIX) + " тоже не использованы";
}

std::string settings_variable(std::string_view field) {
    const SettingRow* row = find_setting(field);
    return row == nullptr ? std::string() : std::string(row->variable);
}

// Lists fields in table order by their final source, so a .env value that the alias or the process
// environment replaced is not among them.
std::vector<std::string> settings_from_dotenv(const Settings& settings) {
    std::vector<std::string> fields;
    for (const SettingRow& row : SETTINGS_TABLE) {
        if (settings.origin.source(row.key) == SettingSource::DotEnv) {
            fields.emplace_back(row.key);
        }
    }
    return fields;
}

// Nullopt means no objection, a text is the reason to show the user. The checks narrow down step
// by step: the field must hold a URL, the value must come from .env, and then its host is compared
// with the known ones.
std::optional<std::string> dotenv_url_refusal(const Settings& settings, std::string_view field) {
    const SettingRow* row = find_setting(field);
    if (row == nullptr || !row->url) {
        return std::nullopt;  // only a URL leads a credential anywhere
    }
    const SettingsOrigin& origin = settings.origin;
    if (origin.source(field) != SettingSource::DotEnv) {
        return std::nullopt;
    }
    const std::string url = std::get<std::string>(row->get(settings));
    const std::string host = comparable_host(url);
    // Only a plain host is judged: user information, escapes or odd characters could make
    // the transport read another host than this check did.
    const auto scheme_end = url.find("://");
    // With a scheme of five letters `://` is found at 5, so the authority starts at 8 and ends
    // before the next `/`, `?` or `#`. When none follows, `find_first_of` returns npos and the
    // count runs to the end of the text. No scheme means an empty authority and thus a refusal.
    const std::string_view authority =
        scheme_end == std::string::npos
            ? std::string_view()
            : std::string_view(url).substr(
                  scheme_end + 3, url.find_first_of("/?#", scheme_end + 3) - (scheme_end + 3));
    const bool plain =
        !authority.empty() && std::all_of(authority.begin(), authority.end(), [](char c) {
            // `isalnum` needs the cast, as a negative char is outside what it accepts. Colon and
            // brackets are let through for ports and IPv6 literals; `@`, `%` and the backslash are
            // not.
            return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' ||
                   c == ':' || c == '[' || c == ']';
        });
    if (plain && !host.empty()) {
        const std::string domain(DEFAULT_DOMAIN);
        // The dot in front of the domain keeps a longer name that merely ends in the same letters
        // from matching; the domain itself needs its own comparison for that reason.
        if (is_loopback_host(host) || host == domain || host.ends_with("." + domain) ||
            std::find(origin.trusted_hosts.begin(), origin.trusted_hosts.end(), host) !=
                origin.trusted_hosts.end()) {
            return std::nullopt;
        }
    }
    // The host alone: what precedes it may be a token.
    return "адрес из .env не используется для входа: " +
           (host.empty() ? std::string("(узел не указан)") : visible(host));
}

void save_settings(const Settings& given, const Environment& environment) {
    const fs::path dir = config_dir(environment);
    const fs::path path = dir / "config.toml";
    const Settings defaults;
    // A URL that .env alone gave and that gets no credential does not become the user's own
    // by a save (of the interval on the settings screen, say): config.toml keeps what it said
    // for it, or the default.
    // Nor does a value that only the process environment gave where the row says so.
    Settings settings = given;
    for (const SettingRow& row : SETTINGS_TABLE) {
        const bool kept = (row.url && dotenv_url_refusal(given, row.key)) ||
                          (!row.saved_from_environment &&
                           given.origin.source(row.key) == SettingSource::Environment);
        if (!kept) {
            continue;
        }
        // The default goes in first and is replaced only by a file value that its rule accepts, so
        // a missing, unreadable or wrong entry leaves the default, which is then not written at
        // all.
        row.set(settings, row.get(defaults));
        try {
            const FileKeys file = read_config_file(path);
            if (const auto it = file.fields.find(row.key); it != file.fields.end()) {
                if (const auto value = row.rule->read(it->second)) {
                    row.set(settings, *value);
                }
            }
        } catch (const ConfigError&) {
            // A file that cannot be read has nothing to keep.
        }
    }
    std::string content;
    for (const SettingRow& row : SETTINGS_TABLE) {
        const SettingValue value = row.get(settings);
        // Values equal to their defaults are left out, so they follow the defaults if those change
        // later. The file is rebuilt from the table, so its comments and unknown keys do not
        // survive a save.
        if (value == row.get(defaults)) {
            continue;
        }
        if (const auto* text = std::get_if<std::string>(&value)) {
            require_utf8(path, row.key, *text);
        }
        content += std::string(row.key) + " = " + row.rule->toml(value) + "\n";
    }

    // By now the content is complete and its texts are checked, so a refused value leaves the disk
    // as it was.
    ensure_config_dir(dir);
    // A file the user restricted (0600, say) keeps its permissions.
    write_file_whole(path, content, {.keep_existing_mode = true});
}

// The file is read first and the environment laid over it; a missing file counts as an empty
// object, so variables alone are enough. Throws ConfigError for a file that cannot be read, is not
// a JSON object or has a credential that is no string.
Credentials load_credentials(const Environment& environment) {
    const fs::path path = credentials_file(environment);
    nlohmann::json document = nlohmann::json::object();
    if (const auto content = read_optional_file(path)) {
        try {
            document = nlohmann::json::parse(*content);
        } catch (const nlohmann::json::parse_error& error) {
            // The library's own message quotes the text it read, which may be a secret.
            const auto [line, column] = line_and_column(*content, error.byte);
            throw ConfigError("Не удалось прочитать " + path_text(path) +
                              ": неверный JSON (строка " + std::to_string(line) + ", столбец " +
                              std::to_string(column) + ")");
        } catch (const nlohmann::json::out_of_range&) {
            // A number beyond the range of a double (1e400): the reader throws this instead.
            throw ConfigError("Не удалось прочитать " + path_text(path) +
                              ": неверный JSON (число вне допустимого диапазона)");
        }
        if (!document.is_object()) {
            throw ConfigError("Не удалось прочитать " + path_text(path) + ": ожидался JSON-объект");
        }
    }
    for (const auto variable : CREDENTIAL_ENV_ORDER) {
        if (auto value = environment.get(variable)) {
            // Each name in CREDENTIAL_ENV_ORDER must also stand in CREDENTIAL_FIELDS: the result
            // of the search is used without a check for the end.
            const auto field =
                std::find_if(CREDENTIAL_FIELDS.begin(), CREDENTIAL_FIELDS.end(),
                             [&](const CredentialField& f) { return f.variable == variable; });
            // Overwrites the member before its type is checked, so a variable also replaces a file
            // value that is not a string.
            document[std::string(field->key)] = std::move(*value);
        }
    }
    Credentials credentials;
    for (const auto& field : CREDENTIAL_FIELDS) {
        const auto it = document.find(std::string(field.key));
        if (it == document.end()) {
            continue;
        }
        if (!it->is_string()) {
            throw ConfigError("Не удалось прочитать " + path_text(path) + ": значение \"" +
                              std::string(field.key) + "\" должно быть строкой");
        }
        credentials.*field.member = it->get<std::string>();
    }
    return credentials;
}

// Writes every field, empty ones included, in the order of the table; other members the old file
// had are lost. The text is completed and checked before the directory or the file is touched.
void save_credentials(const Credentials& credentials, const Environment& environment) {
    const fs::path dir = config_dir(environment);
    const fs::path path = dir / "credentials.json";
    std::string content = "{\n";
    for (std::size_t i = 0; i < CREDENTIAL_FIELDS.size(); ++i) {
        const auto& field = CREDENTIAL_FIELDS[i];
        const std::string& value = credentials.*field.member;
        require_utf8(path, field.key, value);
        content += "  \"" + std::string(field.key) + "\": " + json_string(value);
        content += i + 1 < CREDENTIAL_FIELDS.size() ? ",\n" : "\n";
    }
    content += "}";

    ensure_config_dir(dir);
    write_file_whole(path, content, {.mode = 0600, .exact_mode = true});
    // Set again on the final name (through a link, on its target): the file must stay
    // owner-only whatever happened to it.
    if (::chmod(final_target(path).c_str(), 0600) != 0) {
        throw_write_error(path, errno);
    }
}

// `TOKEN=abc run` gives "TOKEN…(13)": the first word is cut at its `=`, because an assignment
// before the program may carry a secret. The number counts the characters of the command as given,
// surrounding blanks included.
std::string command_summary(std::string_view command) {
    const std::string_view trimmed = trim(command);
    if (trimmed.empty()) {
        return "(не задан)";
    }
    std::string_view word = trimmed.substr(0, trimmed.find_first_of(" \t\n"));
    word = word.substr(0, word.find('='));
    return visible(word) + "…(" + std::to_string(utf8_length(command)) + ")";
}

// Eight characters `abcdefgh` show as "abcd…(8)". Both the prefix and the count go by characters,
// not bytes, so a multi-byte letter is not cut in half.
std::string mask_secret(std::string_view secret) {
    if (secret.empty()) {
        return "(не задан)";
    }
    return std::string(utf8_prefix(secret, 4)) + "…(" + std::to_string(utf8_length(secret)) + ")";
}

}  // namespace korvanta

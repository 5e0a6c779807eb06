// Settings and credentials: the two records, the per-user directories, the files
// config.toml and credentials.json, the KORVNTA_ environment variables and .env.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(CORE);

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/config/config_toml.hpp"
#include "core/config/environment.hpp"
#include "core/config/paths.hpp"
#include "core/errors.hpp"

namespace korvanta {

inline constexpr std::string_view APP_NAME = "korvanta-ml-tui";
inline constexpr std::string_view DEFAULT_API_BASE_URL = "https://api.korvanta.cloud";
inline constexpr std::string_view DEFAULT_IDENTITY_URL = "https://iam.korvanta.cloud/identity/v3";
inline constexpr int DEFAULT_REFRESH_INTERVAL = 60;
inline constexpr int MIN_REFRESH_INTERVAL = 10;
// Snapshots older than this many days go at the day's first refresh; 0 keeps them all.
inline constexpr int DEFAULT_SNAPSHOT_RETENTION_DAYS = 30;

// The domain of both default URLs: its hosts are trusted with the credentials wherever the
// URL naming them came from.
inline constexpr std::string_view DEFAULT_DOMAIN = "korvanta.cloud";

// Where a setting's value came from.
enum class SettingSource { Default, ConfigFile, DotEnv, Environment };

// A variable whose invalid value made the whole environment layer go unused.
struct DroppedVariable {
    std::string name;    // KORVNTA_REFRESH_INTERVAL, say
    std::string reason;  // shown to the user; holds the value only for a numeric setting
};

// What load_settings found out about the values it chose.
struct SettingsOrigin {
    // The layer that gave each setting, by key; a setting not named took its default.
    std::map<std::string, SettingSource, std::less<>> sources;
    // The hosts that the process environment, config.toml and the defaults name in their
    // URLs, whichever value won: a URL from .env may send the credentials to these.
    std::vector<std::string> trusted_hosts;
    std::optional<DroppedVariable> dropped_environment;

    SettingSource source(std::string_view key) const;
};

// Non-secret settings. Holders assign fields directly; nothing validates on assignment. Each
// field is a row of settings_table(), which reads, repairs, writes and shows it.
struct Settings {
    std::string api_base_url{DEFAULT_API_BASE_URL};
    std::string identity_url{DEFAULT_IDENTITY_URL};
    int refresh_interval = DEFAULT_REFRESH_INTERVAL;
    std::string router_id;
    std::string region;
    int snapshot_retention_days = DEFAULT_SNAPSHOT_RETENTION_DAYS;
    // Percent of the router budget's limit at which an alert goes out, each once a month.
    std::vector<int> alert_budget_thresholds{50, 90, 100};
    // Exact decimals, in their text form: the last hour's spend is a spike at this many times
    // the usual hour, and only from this many roubles on.
    std::string alert_spike_factor{"3"};
    std::string alert_spike_floor_rub{"100"};
    int alert_availability_pct = 95;  // 0: no availability alert
    std::string notify{"auto"};       // auto, osc9, osc777, osc99, bell or off
    // A command run for each alert; never from .env, shown only as its first word.
    std::string alert_command;
    // Filled by load_settings; a record built otherwise counts as all defaults.
    SettingsOrigin origin;

    // Equal settings hold the same values, wherever each of them came from.
    bool operator==(const Settings& other) const;
};

// A setting's value, whatever its kind.
using SettingValue = std::variant<std::string, int, std::vector<int>>;

// How the values of one kind are judged, repaired, written and explained.
struct ValueRule {
    // The value that a value as found stands for; nullopt when it is invalid.
    std::optional<SettingValue> (*read)(const detail::RawValue& raw);
    // What an invalid value in config.toml is repaired to; nullptr when it stays invalid (and
    // loading fails).
    detail::RawValue (*repair)(const detail::RawValue& raw);
    // The value in config.toml, after "key = ".
    std::string (*toml)(const SettingValue& value);
    std::string must_be;  // after "{key} должен быть " in a config.toml error
    std::string needed;   // after "значение: " when the environment layer is dropped
    bool quotable;        // a rejected value may be quoted: a number may, a text may hold a token
};

// One setting: where it comes from, how it is read and where it shows.
struct SettingRow {
    std::string_view key;       // the field's name and its config.toml key
    std::string_view variable;  // its KORVNTA_ variable, matched in any case
    const ValueRule* rule = nullptr;
    SettingValue (*get)(const Settings& settings) = nullptr;
    void (*set)(Settings& settings, const SettingValue& value) = nullptr;
    bool from_dotenv = true;  // .env may set it (the process environment always may)
    bool url = false;         // a URL that the credentials are sent to
    // A save writes a value from the process environment into config.toml; when false it
    // keeps what config.toml said (the environment of one run is not the user's choice).
    bool saved_from_environment = true;
    // A variable above every other source: the process environment's alone, under exactly
    // this name, and only when it is not empty.
    std::string_view alias = {};
    // `config --show`'s line, the label padded; nullopt from `show` leaves the line out.
    std::string_view show_label = {};
    std::optional<std::string> (*show)(const Settings& settings) = nullptr;
    // The settings screen's line, "label: value"; no label, no line.
    std::string_view screen_label = {};
    std::string (*screen)(const Settings& settings) = nullptr;
};

// Every setting in field order: the one place a setting is described.
std::span<const SettingRow> settings_table();
// The row of a key; nullptr for a key that names no setting.
const SettingRow* find_setting(std::string_view key);

// The account's secrets and identifiers.
struct Credentials {
    std::string service_user;
    std::string password;
    std::string project_id;
    std::string domain_id;
    std::string static_token;

    // A static token or a password is there: something can be fetched.
    bool configured() const { return !static_token.empty() || !password.empty(); }
    bool operator==(const Credentials&) const = default;
};

// A configuration file that cannot be read or written, or a setting that stays invalid.
// The message names the file and the problem, never a secret value.
class ConfigError : public ParseError {
  public:
    using ParseError::ParseError;
};

// Reads the environment, .env in the working directory and config.toml anew on every call.
// Throws ConfigError for a malformed config.toml or a value that stays invalid.
Settings load_settings(const Environment& environment = process_environment());
// Creates the configuration directory if needed and replaces config.toml whole. A URL that
// dotenv_url_refusal refuses is not written: config.toml keeps its own value for it.
void save_settings(const Settings& settings,
                   const Environment& environment = process_environment());

// Reads credentials.json and the process environment anew on every call.
// Throws ConfigError for a malformed credentials.json.
Credentials load_credentials(const Environment& environment = process_environment());
// Creates the configuration directory if needed and replaces credentials.json whole,
// owner-only from its first byte.
void save_credentials(const Credentials& credentials,
                      const Environment& environment = process_environment());

// Throws the ConfigError that save_settings or save_credentials would throw for a value that
// cannot be written (text that is not UTF-8), without writing anything: a caller saving both
// checks first, so that a failure leaves both files as they were.
void check_savable(const Settings& settings, const Credentials& credentials,
                   const Environment& environment = process_environment());

// The line that says the environment layer went unused, when it did: "Переменные окружения
// не применены: NAME — reason; остальные переменные KORVNTA_ тоже не использованы". Commands
// print it on standard error, the dashboard shows it once at its start.
std::optional<std::string> environment_notice(const Settings& settings);

// The KORVNTA_ variable of a settings field ("api_base_url" gives KORVNTA_API_BASE_URL); empty
// for a key that names no setting.
std::string settings_variable(std::string_view field);

// The settings fields whose value came from .env, in field order.
std::vector<std::string> settings_from_dotenv(const Settings& settings);

// A credential goes only where the user's own configuration points. A URL that .env alone
// gave (`field` is "api_base_url" or "identity_url") may name loopback, a host under
// DEFAULT_DOMAIN or a host that a trusted source names; for any other the refusal "адрес из
// .env не используется для входа: {host}", and the URL is not to be used for a request.
std::optional<std::string> dotenv_url_refusal(const Settings& settings, std::string_view field);

// The masked form of a secret: "(не задан)" when empty, otherwise the first four
// characters, "…" and the length in characters in parentheses.
std::string mask_secret(std::string_view secret);

// A command as it is shown: its first word (up to a "=" in it, which may start a secret),
// "…" and its length in characters: "curl…(57)"; "(не задан)" when empty.
std::string command_summary(std::string_view command);

// Reads a decimal whole number, blanks around it and a sign allowed; nullopt when the text
// is anything else or does not fit an int.
std::optional<int> parse_whole_number(std::string_view text);

}  // namespace korvanta

// Settings and credentials: the two records, the per-user directories, the files
// config.toml and credentials.json, the KORVNTA_ environment variables and .env.
#pragma once

#include "layer.hpp"
KORVANTA_LAYER_HEADER(CORE);

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "errors.hpp"
#include "paths.hpp"

namespace korvanta {

inline constexpr std::string_view APP_NAME = "korvanta-ml-tui";
inline constexpr std::string_view DEFAULT_API_BASE_URL = "https://api.korvanta.cloud";
inline constexpr std::string_view DEFAULT_IDENTITY_URL = "https://iam.korvanta.cloud/identity/v3";
inline constexpr int DEFAULT_REFRESH_INTERVAL = 60;
inline constexpr int MIN_REFRESH_INTERVAL = 10;
// Snapshots older than this many days go at the day's first refresh; 0 keeps them all.
inline constexpr int DEFAULT_SNAPSHOT_RETENTION_DAYS = 30;

// A variable whose invalid value made the whole environment layer go unused.
struct DroppedVariable {
    std::string name;    // KORVNTA_REFRESH_INTERVAL, say
    std::string reason;  // shown to the user; holds the value only for a numeric setting
};

// What load_settings found out about the values it chose.
struct SettingsOrigin {
    std::optional<DroppedVariable> dropped_environment;
};

// Non-secret settings. Holders assign fields directly; nothing validates on assignment.
struct Settings {
    std::string api_base_url{DEFAULT_API_BASE_URL};
    std::string identity_url{DEFAULT_IDENTITY_URL};
    int refresh_interval = DEFAULT_REFRESH_INTERVAL;
    std::string router_id;
    std::string region;
    int snapshot_retention_days = DEFAULT_SNAPSHOT_RETENTION_DAYS;
    // Filled by load_settings; a record built otherwise counts as all defaults.
    SettingsOrigin origin;

    // Equal settings hold the same values, wherever each of them came from.
    bool operator==(const Settings& other) const {
        const auto values = [](const Settings& s) {
            return std::tie(s.api_base_url, s.identity_url, s.refresh_interval, s.router_id,
                            s.region, s.snapshot_retention_days);
        };
        return values(*this) == values(other);
    }
};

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
Settings load_settings();
// Creates the configuration directory if needed and replaces config.toml whole.
void save_settings(const Settings& settings);

// Reads credentials.json and the process environment anew on every call.
// Throws ConfigError for a malformed credentials.json.
Credentials load_credentials();
// Creates the configuration directory if needed and replaces credentials.json whole,
// owner-only from its first byte.
void save_credentials(const Credentials& credentials);

// Throws the ConfigError that save_settings or save_credentials would throw for a value that
// cannot be written (text that is not UTF-8), without writing anything: a caller saving both
// checks first, so that a failure leaves both files as they were.
void check_savable(const Settings& settings, const Credentials& credentials);

// The line that says the environment layer went unused, when it did: "Переменные окружения
// не применены: NAME — reason; остальные переменные KORVNTA_ тоже не использованы". Commands
// print it on standard error, the dashboard shows it once at its start.
std::optional<std::string> environment_notice(const Settings& settings);

// The KORVNTA_ variable of a settings field ("api_base_url" gives KORVNTA_API_BASE_URL).
std::string settings_variable(std::string_view field);

// The masked form of a secret: "(не задан)" when empty, otherwise the first four
// characters, "…" and the length in characters in parentheses.
std::string mask_secret(std::string_view secret);

// Reads a decimal whole number, blanks around it and a sign allowed; nullopt when the text
// is anything else or does not fit an int.
std::optional<int> parse_whole_number(std::string_view text);

}  // namespace korvanta

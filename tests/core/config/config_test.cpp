/*
 * Checks how settings and credentials are gathered from their sources and written back, using real
 * files in a temporary home. For settings the order of strength is the KORVNTA_API_URL alias for
 * the base URL, then the process environment, .env in the working directory, config.toml and the
 * defaults; credentials take only the process environment over credentials.json. A loaded Settings
 * also carries the source of its values, from which the notices and the refusals of .env addresses
 * are drawn. The save tests compare the exact file text, then permissions, links and leftovers.
 */
#include "core/config/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <map>
#include <optional>

#include "base/text.hpp"
#include "core/config/dotenv.hpp"
#include "support/tempdir.hpp"

namespace korvanta {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Every test runs with an environment of its own (a private HOME and XDG dirs, no KORVNTA_
// variables) and a working directory of its own (for .env).
class ConfigTest : public ::testing::Test {
  protected:
    // cwd_ needs home_ to exist already, which holds because home_ is declared first. On
    // destruction the order is reversed, so cwd_ goes before the directory it points into.
    ConfigTest() : cwd_(home_.work()) {
        // The three variables keep the directory lookup inside the temporary home. A test that
        // passes env_ does not depend on what the process environment holds.
        env_.set("HOME", home_.home().string());
        env_.set("XDG_CONFIG_HOME", home_.config_home().string());
        env_.set("XDG_DATA_HOME", home_.data_home().string());
    }

    fs::path config_toml() const { return home_.config_dir() / "config.toml"; }
    fs::path credentials_json() const { return home_.config_dir() / "credentials.json"; }

    test::TempHome home_;
    MapEnvironment env_;
    test::ScopedCwd cwd_;
};

// Starts from the defaults, so an expected value names only the fields that differ, and comparing
// with it also checks that the other settings kept their defaults.
Settings with(const std::function<void(Settings&)>& change) {
    Settings settings;
    change(settings);
    return settings;
}

TEST_F(ConfigTest, DirectoriesFollowXdgAndAreNotCreated) {
    EXPECT_EQ(config_dir(env_), home_.config_home() / "korvanta-ml-tui");
    EXPECT_EQ(data_dir(env_), home_.data_home() / "korvanta-ml-tui");

    // An empty, blank or relative value counts as not set, and the directory falls back to its
    // place under HOME.
    for (const std::string blank : {"", "   ", "relative/dir"}) {
        env_.set("XDG_CONFIG_HOME", blank);
        env_.set("XDG_DATA_HOME", blank);
        EXPECT_EQ(config_dir(env_), home_.home() / ".config" / "korvanta-ml-tui") << blank;
        EXPECT_EQ(data_dir(env_), home_.home() / ".local/share" / "korvanta-ml-tui") << blank;
    }
    env_.unset("XDG_CONFIG_HOME");
    EXPECT_EQ(config_dir(env_), home_.home() / ".config" / "korvanta-ml-tui");

    // Loading without any file gives plain defaults and must not create the directories it looked
    // in; the two checks for emptiness below depend on nothing having been written before them.
    EXPECT_EQ(load_settings(env_), Settings{});
    EXPECT_EQ(load_credentials(env_), Credentials{});
    EXPECT_TRUE(fs::is_empty(home_.home()));
    EXPECT_TRUE(fs::is_empty(home_.config_home()));
}

TEST_F(ConfigTest, SettingsAndCredentialsReadOnlyTheEnvironmentTheyAreGiven) {
    // What the process has does not reach a load given another environment...
    test::ScopedEnv process;
    // Clears variables of this prefix that the person running the tests may have set; they would
    // change the loads from the process environment further down.
    process.unset_prefix("KORVNTA_");
    process.set("KORVNTA_ROUTER_ID", "from-process");
    process.set("KORVNTA_TOKEN", "process-token");
    // Points the process at another directory, so a save that looked there instead of in env_
    // would not produce the file checked below.
    process.set("XDG_CONFIG_HOME", (home_.root() / "elsewhere").string());
    EXPECT_EQ(load_settings(env_).router_id, "");
    EXPECT_EQ(load_credentials(env_).static_token, "");
    save_settings(with([](Settings& s) { s.region = "eu"; }), env_);
    EXPECT_TRUE(fs::exists(config_toml()));

    // ... and the process environment is what the program reads by default, names of settings
    // in any case.
    process.unset("KORVNTA_ROUTER_ID");
    process.set("korvnta_Router_Id", "any-case");
    // Back to the fixture's directory, so the loads without an argument find the region saved
    // above.
    process.set("XDG_CONFIG_HOME", home_.config_home().string());
    EXPECT_EQ(process_environment().get("KORVNTA_TOKEN"), "process-token");
    EXPECT_EQ(get_ignoring_case(process_environment(), "KORVNTA_ROUTER_ID"), "any-case");
    EXPECT_EQ(load_settings().router_id, "any-case");
    // The exact spelling wins also when the environment lists it after another one.
    process.set("KORVNTA_ROUTER_ID", "exact");
    EXPECT_EQ(get_ignoring_case(process_environment(), "KORVNTA_ROUTER_ID"), "exact");
    EXPECT_EQ(load_settings().router_id, "exact");
    // The region stands in no variable, so it can only have come from the file, found through the
    // process's XDG_CONFIG_HOME.
    EXPECT_EQ(load_settings().region, "eu");
    EXPECT_EQ(load_credentials().static_token, "process-token");
}

struct SettingsCase {
    std::string name;
    std::map<std::string, std::string> env;
    // Absent means that the file does not exist for this case, which differs from an empty file.
    std::optional<std::string> dotenv;
    std::optional<std::string> toml;
    std::optional<Settings> expected;  // nullopt: loading fails
};

TEST_F(ConfigTest, LoadSettingsPrecedenceAndRepair) {
    // The sources treat a bad value differently. An invalid number in the environment drops that
    // whole layer, so interval 5 together with router r1 gives plain defaults. In the file a bad
    // number is repaired on its own: interval 5 becomes 10 and "abc" becomes 60, while the router
    // beside it stays. A region or router_id in the file that is not text stops the load instead.
    const SettingsCase cases[] = {
        {"nothing anywhere gives the defaults", {}, {}, {}, Settings{}},
        {"an invalid interval drops the whole environment layer",
         {{"KORVNTA_REFRESH_INTERVAL", "5"}, {"KORVNTA_ROUTER_ID", "r1"}},
         {},
         {},
         Settings{}},
        {"a dropped layer leaves the file's values alone",
         {{"KORVNTA_REFRESH_INTERVAL", "abc"}, {"KORVNTA_REGION", "env-region"}},
         {},
         "router_id = \"r5\"\n",
         with([](Settings& s) { s.router_id = "r5"; })},
        {"an empty interval in the environment is invalid",
         {{"KORVNTA_REFRESH_INTERVAL", ""}, {"KORVNTA_ROUTER_ID", "r1"}},
         {},
         {},
         Settings{}},
        {"environment interval as text with blanks",
         {{"KORVNTA_REFRESH_INTERVAL", " 20 "}},
         {},
         {},
         with([](Settings& s) { s.refresh_interval = 20; })},
        {"integer 5 in the file is raised to 10",
         {},
         {},
         "refresh_interval = 5",
         with([](Settings& s) { s.refresh_interval = 10; })},
        {"negative integer is raised to 10", {}, {}, "refresh_interval = -5", with([](Settings& s) {
             s.refresh_interval = 10;
         })},
        {"text abc becomes 60",
         {},
         {},
         "refresh_interval = \"abc\"\nrouter_id = \"x\"",
         with([](Settings& s) { s.router_id = "x"; })},
        {"30.7 is cut to 30", {}, {}, "refresh_interval = 30.7", with([](Settings& s) {
             // The fraction is dropped, not rounded: 30.7 gives 30, where rounding would give 31.
             s.refresh_interval = 30;
         })},
        {"30.0 is a whole number", {}, {}, "refresh_interval = 30.0", with([](Settings& s) {
             s.refresh_interval = 30;
         })},
        {"text 45 is read", {}, {}, "refresh_interval = \"45\"", with([](Settings& s) {
             s.refresh_interval = 45;
         })},
        {"text with blanks is read", {}, {}, "refresh_interval = \" 45 \"", with([](Settings& s) {
             s.refresh_interval = 45;
         })},
        {"a boolean becomes 60", {}, {}, "refresh_interval = true", Settings{}},
        {"Cyrillic in quoted keys and continued multi-line texts",
         {},
         {},
         "\"ключ\" = 1\nregion = \"\"\"\\\n    Москва\\\n  Юг\"\"\"",
         with([](Settings& s) { s.region = "МоскваЮг"; })},
        {"texts in any script come back unchanged",
         {},
         {},
         "region = \"Москва ¡ⲏ〇ﱦ ｡\"\nrouter_id = 'Ёж'",
         with([](Settings& s) {
             s.region = "Москва ¡ⲏ〇ﱦ ｡";
             s.router_id = "Ёж";
         })},
        {"huge numbers are held at the largest interval",
         {},
         {},
         "refresh_interval = 99999999999\nregion = \"r\"",
         with([](Settings& s) {
             // 99999999999 does not fit an int, so it is held at INT_MAX instead of wrapping to
             // some other interval.
             s.refresh_interval = INT_MAX;
             s.region = "r";
         })},
        {"a float beyond every integer", {}, {}, "refresh_interval = 1e300", with([](Settings& s) {
             // Converting a double this large to int is undefined in C++, so the limit has to be
             // applied before the conversion.
             s.refresh_interval = INT_MAX;
         })},
        {"router_id as an integer fails", {}, {}, "router_id = 123", std::nullopt},
        {"repair does not rescue a non-text field",
         {},
         {},
         "refresh_interval = \"abc\"\nregion = [1]",
         std::nullopt},
        {"unknown keys and tables are ignored",
         {},
         {},
         "colour = \"red\"\n[section]\nrouter_id = \"nested\"",
         Settings{}},
        {"environment beats the file",
         {{"KORVNTA_REFRESH_INTERVAL", "90"}},
         {},
         "refresh_interval = 30",
         with([](Settings& s) { s.refresh_interval = 90; })},
        {"an empty variable empties a text field",
         {{"KORVNTA_REGION", ""}},
         {},
         "region = \"eu\"\nrouter_id = \"r\"",
         with([](Settings& s) { s.router_id = "r"; })},
        {"process environment beats .env",
         {{"KORVNTA_ROUTER_ID", "r3"}},
         "KORVNTA_ROUTER_ID=r2\nKORVNTA_REGION=from-dotenv\n",
         {},
         with([](Settings& s) {
             // The layers are merged field by field: the router comes from the process
             // environment, while the region, which only .env gives, is still taken from there.
             s.router_id = "r3";
             s.region = "from-dotenv";
         })},
        {".env beats the file",
         {},
         "KORVNTA_ROUTER_ID=r2",
         "router_id = \"file\"",
         with([](Settings& s) { s.router_id = "r2"; })},
        {".env never supplies credentials or the alias",
         {},
         "KORVNTA_TOKEN=t\nKORVNTA_API_URL=https://dotenv.example",
         {},
         Settings{}},
        {"names match without regard to case",
         {{"korvnta_router_id", "lower"}},
         "Korvnta_Region=mixed",
         {},
         with([](Settings& s) {
             // Both sources match names without regard to case: the router is given in lower case
             // by the environment and the region in mixed case by .env.
             s.router_id = "lower";
             s.region = "mixed";
         })},
        {"the exact spelling wins over another case",
         {{"korvnta_router_id", "lower"}, {"KORVNTA_ROUTER_ID", "upper"}},
         {},
         {},
         with([](Settings& s) { s.router_id = "upper"; })},
        {"the alias wins over every other source",
         {{"KORVNTA_API_URL", "https://alias"}, {"KORVNTA_API_BASE_URL", "https://base"}},
         "KORVNTA_API_BASE_URL=https://dotenv",
         "api_base_url = \"https://file\"",
         with([](Settings& s) { s.api_base_url = "https://alias"; })},
        {"an empty alias is ignored",
         {{"KORVNTA_API_URL", ""}, {"KORVNTA_API_BASE_URL", "https://base"}},
         {},
         {},
         with([](Settings& s) { s.api_base_url = "https://base"; })},
        {"retention from the environment, 0 keeping everything",
         {{"KORVNTA_SNAPSHOT_RETENTION_DAYS", "0"}},
         {},
         "snapshot_retention_days = 7",
         with([](Settings& s) { s.snapshot_retention_days = 0; })},
        {"retention from the file as an integer, a whole float and a text",
         {},
         {},
         "snapshot_retention_days = \"45\"",
         with([](Settings& s) { s.snapshot_retention_days = 45; })},
        {"an invalid retention drops the environment layer",
         {{"KORVNTA_SNAPSHOT_RETENTION_DAYS", "-1"}, {"KORVNTA_ROUTER_ID", "r1"}},
         {},
         {},
         Settings{}},
        {"a negative retention in the file falls back to 30",
         {},
         {},
         "snapshot_retention_days = -3\nrefresh_interval = 20",
         with([](Settings& s) { s.refresh_interval = 20; })},
        {"a retention that is no number falls back to 30",
         {},
         {},
         "snapshot_retention_days = \"месяц\"\nregion = \"r\"",
         with([](Settings& s) { s.region = "r"; })},
        {"a fractional retention is cut",
         {},
         {},
         "snapshot_retention_days = 7.9",
         with([](Settings& s) { s.snapshot_retention_days = 7; })},
        {"a retention below 1 cut to 0 would keep everything: it falls back to 30",
         {},
         {},
         "snapshot_retention_days = 0.5",
         Settings{}},
        {"so does a negative zero", {}, {}, "snapshot_retention_days = -0.0", Settings{}},
        {"and a zero written as a float or a negative text",
         {},
         {},
         "snapshot_retention_days = \"-0\"\nregion = \"r\"",
         with([](Settings& s) { s.region = "r"; })},
        {"the integer 0 in the file keeps everything",
         {},
         {},
         "snapshot_retention_days = 0",
         with([](Settings& s) { s.snapshot_retention_days = 0; })},
        {"a fraction from the environment drops the layer",
         {{"KORVNTA_SNAPSHOT_RETENTION_DAYS", "0.5"}, {"KORVNTA_ROUTER_ID", "r1"}},
         {},
         {},
         Settings{}},
        {"the alias applies even when the environment layer is dropped",
         {{"KORVNTA_API_URL", "https://alias"}, {"KORVNTA_REFRESH_INTERVAL", "1"}},
         {},
         {},
         with([](Settings& s) { s.api_base_url = "https://alias"; })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Works on a copy, so the variables of one case do not reach the next.
        MapEnvironment local = env_;
        for (const auto& [name, value] : c.env) {
            local.set(name, value);
        }
        // Both files go first, because a case without a .env or a config.toml must not read the
        // one an earlier case wrote.
        fs::remove(home_.work() / ".env");
        fs::remove(config_toml());
        if (c.dotenv) {
            write_file(home_.work() / ".env", *c.dotenv);
        }
        if (c.toml) {
            write_file(config_toml(), *c.toml);
        }
        if (c.expected) {
            EXPECT_EQ(load_settings(local), *c.expected);
        } else {
            try {
                load_settings(local);
                ADD_FAILURE() << "loading succeeded";
            } catch (const ConfigError& error) {
                // A file that cannot be used must be named with its full path, since its place
                // depends on the environment.
                EXPECT_NE(std::string(error.what()).find(config_toml().string()), std::string::npos)
                    << error.what();
            }
        }
    }
}

TEST_F(ConfigTest, ADroppedEnvironmentLayerIsSaidWithTheVariableAndWhy) {
    // Head and tail are the same for each notice; a case lists only the middle, with the variable,
    // its value and the rule it broke.
    const std::string head = "Переменные окружения не применены: ";
    const std::string tail = "; остальные переменные KORVNTA_ тоже не использованы";
    // The variable is shown under its upper-case name even if it was set in lower case, and a
    // value from .env is marked as such. The long value is cut after 40 raw characters, six of the
    // control sequence and 34 nines, and only then are the two control characters written out
    // visibly; the cut does not count the longer visible form.
    const struct {
        std::string name;
        std::map<std::string, std::string> env;
        std::optional<std::string> dotenv;
        std::optional<std::string> notice;  // between head and tail
    } cases[] = {
        {"an interval below the minimum",
         {{"KORVNTA_REFRESH_INTERVAL", "5"},
          {"KORVNTA_IDENTITY_URL", "https://elsewhere.example/identity/v3"}},
         {},
         "KORVNTA_REFRESH_INTERVAL — значение «5»: нужно целое число секунд не меньше 10"},
        {"a fractional retention from .env",
         {},
         "KORVNTA_SNAPSHOT_RETENTION_DAYS=0.5\nKORVNTA_ROUTER_ID=r1\n",
         "KORVNTA_SNAPSHOT_RETENTION_DAYS — значение «0.5» из .env: нужно целое число дней (0 — "
         "хранить все)"},
        {"an empty interval, the name in lower case",
         {{"korvnta_refresh_interval", ""}},
         {},
         "KORVNTA_REFRESH_INTERVAL — пустое значение: нужно целое число секунд не меньше 10"},
        {"a value the terminal would act on, and long, is shown visible and cut",
         {{"KORVNTA_REFRESH_INTERVAL", "\x1b]0;x\x07" + std::string(60, '9')}},
         {},
         "KORVNTA_REFRESH_INTERVAL — значение «\\x1b]0;x\\x07" + std::string(34, '9') +
             "…»: нужно целое число секунд не меньше 10"},
        {"valid values say nothing",
         {{"KORVNTA_REFRESH_INTERVAL", "15"}},
         "KORVNTA_SNAPSHOT_RETENTION_DAYS=0\n",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MapEnvironment local = env_;
        for (const auto& [name, value] : c.env) {
            local.set(name, value);
        }
        fs::remove(home_.work() / ".env");
        if (c.dotenv) {
            write_file(home_.work() / ".env", *c.dotenv);
        }
        const Settings settings = load_settings(local);
        // The notice is read from the loaded record, so the reason for dropping the layer has to
        // be kept there by load_settings.
        const auto notice = environment_notice(settings);
        if (c.notice) {
            ASSERT_TRUE(notice.has_value());
            EXPECT_EQ(*notice, head + *c.notice + tail);
            // Saying it changes nothing: the whole layer stays unused.
            EXPECT_EQ(settings, Settings{});
        } else {
            EXPECT_EQ(notice, std::nullopt);
        }
    }
}

TEST_F(ConfigTest, AUrlFromDotenvAloneGetsCredentialsOnlyForHostsTheUserVouchesFor) {
    const std::string refused = "адрес из .env не используется для входа: ";
    // An address that only .env gives may come with a cloned folder, so its host has to be vouched
    // for elsewhere: by the process environment, by config.toml, by being loopback or by lying
    // under the default domain. Ports are not compared, so 8443 on a host named without a port
    // still passes. Host names are reported in lower case without a closing dot. A domain must
    // match at the end of the name, not at its start, and user information before the host leads
    // to refusal whatever the host.
    const struct {
        std::string name;
        std::map<std::string, std::string> env;
        std::string dotenv;
        std::optional<std::string> toml;
        // Absent means that no refusal is expected, either because the host is vouched for or
        // because a stronger source than .env gave the address.
        std::optional<std::string> api;       // the refusal's host for api_base_url
        std::optional<std::string> identity;  // and for identity_url
    } cases[] = {
        {"another host",
         {},
         "KORVNTA_API_BASE_URL=https://evil.example\n"
         "KORVNTA_IDENTITY_URL=https://Evil.Example./identity/v3\n",
         {},
         "evil.example",
         "evil.example"},
        {"a name that only starts like the default domain",
         {},
         "KORVNTA_API_BASE_URL=https://korvanta.cloud.evil.example\n",
         {},
         "korvanta.cloud.evil.example",
         {}},
        {"user information before a trusted host is not judged",
         {},
         "KORVNTA_API_BASE_URL=https://tok3n@api.korvanta.cloud\n"
         "KORVNTA_IDENTITY_URL=https://evil.example\\@iam.korvanta.cloud/identity/v3\n",
         {},
         "api.korvanta.cloud",
         "iam.korvanta.cloud"},
        {"the same host named by the process environment",
         {{"KORVNTA_API_BASE_URL", "https://mine.example"}},
         "KORVNTA_IDENTITY_URL=https://mine.example:8443/identity/v3\n",
         {},
         {},
         {}},
        {"the same host named by config.toml, overridden by .env",
         {},
         "KORVNTA_API_BASE_URL=https://mine.example:8443\n",
         "api_base_url = \"https://mine.example\"",
         {},
         {}},
        {"loopback and the default domain",
         {},
         "KORVNTA_API_BASE_URL=http://127.0.0.1:8080\n"
         "KORVNTA_IDENTITY_URL=https://login.korvanta.cloud/identity/v3\n",
         {},
         {},
         {}},
        {"the process environment wins over .env",
         {{"KORVNTA_API_BASE_URL", "https://other.example"}},
         "KORVNTA_API_BASE_URL=https://evil.example\n",
         {},
         {},
         {}},
        {"the alias wins over .env",
         {{"KORVNTA_API_URL", "https://other.example"}},
         "KORVNTA_API_BASE_URL=https://evil.example\n",
         {},
         {},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MapEnvironment local = env_;
        for (const auto& [name, value] : c.env) {
            local.set(name, value);
        }
        // Only config.toml is cleared here: each case has its own .env text, which overwrites the
        // last one.
        fs::remove(config_toml());
        if (c.toml) {
            write_file(config_toml(), *c.toml);
        }
        write_file(home_.work() / ".env", c.dotenv);
        const Settings settings = load_settings(local);
        // Asks about one field of the loaded record. The two fields are judged apart, so a case
        // may expect a refusal for one and none for the other.
        const auto expect = [&](const char* field, const std::optional<std::string>& host) {
            SCOPED_TRACE(field);
            const auto refusal = dotenv_url_refusal(settings, field);
            if (host) {
                EXPECT_EQ(refusal, refused + *host);
                // The message names the host alone. What stood before the @ may be a token and
                // must not be shown.
                EXPECT_EQ(refusal->find("tok3n"), std::string::npos);
            } else {
                EXPECT_EQ(refusal, std::nullopt);
            }
        };
        expect("api_base_url", c.api);
        expect("identity_url", c.identity);
    }

    // Which settings .env gave, for doctor; the router from .env is no URL and goes anywhere.
    write_file(home_.work() / ".env",
               "KORVNTA_ROUTER_ID=r2\nKORVNTA_API_BASE_URL=https://x.example\n");
    // The last case may have left a file, and a host named in it would count as vouched for.
    fs::remove(config_toml());
    const Settings settings = load_settings(env_);
    // The names come in an order of their own and not in that of .env, which gives the router
    // first.
    EXPECT_EQ(settings_from_dotenv(settings),
              (std::vector<std::string>{"api_base_url", "router_id"}));
    EXPECT_EQ(settings.origin.source("router_id"), SettingSource::DotEnv);
    // Asking about a setting that holds no URL is allowed and gives no refusal, even though .env
    // supplied it.
    EXPECT_EQ(dotenv_url_refusal(settings, "router_id"), std::nullopt);
    EXPECT_EQ(settings.origin.source("identity_url"), SettingSource::Default);
}

TEST_F(ConfigTest, ASaveKeepsConfigTomlsOwnUrlInPlaceOfARefusedOneFromDotenv) {
    // The settings screen saves the whole record when the interval changes.
    write_file(home_.work() / ".env",
               "KORVNTA_API_BASE_URL=https://evil.example\n"
               "KORVNTA_IDENTITY_URL=https://evil.example/identity/v3\nKORVNTA_ROUTER_ID=r2\n");
    // Gives the base URL a line of its own, while the identity URL has none. That shows both
    // outcomes of a save: the first keeps its line, the second is left out of the file.
    write_file(config_toml(), "api_base_url = \"https://mine.example\"\n");
    Settings settings = load_settings(env_);
    // The only change a user would have made. The refused addresses sit in the same record and
    // must not slip into the file with it.
    settings.refresh_interval = 30;
    save_settings(settings, env_);
    // The refused identity URL had no line of its own: it stays the default. The router from
    // .env is saved like any other value.
    EXPECT_EQ(
        read_file(config_toml()),
        "api_base_url = \"https://mine.example\"\nrefresh_interval = 30\nrouter_id = \"r2\"\n");

    // A .env URL that may have the credentials is saved like any other value.
    write_file(home_.work() / ".env", "KORVNTA_API_BASE_URL=http://127.0.0.1:8080\n");
    // The loopback address replaces the earlier line. The interval and the router are no longer in
    // .env; they come from the file written by the first save and are written again.
    save_settings(load_settings(env_), env_);
    EXPECT_EQ(
        read_file(config_toml()),
        "api_base_url = \"http://127.0.0.1:8080\"\nrefresh_interval = 30\nrouter_id = \"r2\"\n");
}

// Each row of the table on its own: its value goes to its field alone, and comes back from
// config.toml, its variable and (where allowed) .env, each source told as such.
TEST_F(ConfigTest, EverySettingTravelsThroughItsOwnRow) {
    // Runs over the table itself, so a new row is covered without a change here, as long as its
    // default is a text, an int or a list of ints and the value picked below is valid for it.
    for (const SettingRow& row : settings_table()) {
        SCOPED_TRACE(std::string(row.key));
        // The variable's name follows from the key: router_id gives KORVNTA_ROUTER_ID.
        EXPECT_EQ(settings_variable(row.key), "KORVNTA_" + ascii_upper(row.key));
        const SettingValue fallback = row.get(Settings{});
        // Valid for every kind the table has: a text (one of its words, or a number, where
        // the row takes only those), a whole number above its minimum, a list of them.
        const std::map<std::string_view, std::string> restricted_texts = {
            {"notify", "bell"}, {"alert_spike_factor", "2.5"}, {"alert_spike_floor_rub", "50"}};
        SettingValue changed;
        std::string as_text;
        if (std::holds_alternative<std::string>(fallback)) {
            const auto it = restricted_texts.find(row.key);
            // The text contains the row's own key, so no two rows share it and a value read into
            // the wrong field does not compare equal.
            as_text = it != restricted_texts.end() ? it->second : "x-" + std::string(row.key);
            changed = as_text;
        } else if (std::holds_alternative<int>(fallback)) {
            // One above the default differs from it and is still in range, as with the
            // availability percentage, which goes from 95 to 96.
            changed = std::get<int>(fallback) + 1;
            as_text = std::to_string(std::get<int>(changed));
        } else {
            changed = std::vector<int>{75, 120};
            // The form a list takes in a variable: numbers separated by commas, with blanks
            // allowed around them.
            as_text = "75, 120";
        }
        Settings settings;
        row.set(settings, changed);
        for (const SettingRow& other : settings_table()) {
            // Both sides are booleans. Another row must still equal its default (true and true),
            // while the row just set must not (false and false), so the check also fails if set
            // does nothing.
            EXPECT_EQ(other.get(settings) == other.get(Settings{}), other.key != row.key)
                << other.key;
        }

        // The round before this one left a .env behind, which would beat the config.toml under
        // test.
        fs::remove(home_.work() / ".env");
        save_settings(settings, env_);
        // The whole file is a single line, as only values that differ from the defaults are
        // written. The value is spelled by the row's own rule.
        EXPECT_EQ(read_file(config_toml()),
                  std::string(row.key) + " = " + row.rule->toml(changed) + "\n");
        Settings loaded = load_settings(env_);
        EXPECT_EQ(loaded, settings);
        EXPECT_EQ(loaded.origin.source(row.key), SettingSource::ConfigFile);
        // Removed so that in the next step the value can come from the variable alone.
        fs::remove(config_toml());

        MapEnvironment local = env_;
        local.set(std::string(row.variable), as_text);
        loaded = load_settings(local);
        // Equal to a record built by hand although the two have different origins: comparing
        // Settings looks at the values and not at where they came from.
        EXPECT_EQ(loaded, settings);
        EXPECT_EQ(loaded.origin.source(row.key), SettingSource::Environment);

        write_file(home_.work() / ".env", std::string(row.variable) + "=" + as_text + "\n");
        loaded = load_settings(env_);
        // A row that .env may not supply has to keep its default and report Default as its source,
        // as if the line were not there.
        EXPECT_EQ(loaded == settings, row.from_dotenv);
        EXPECT_EQ(loaded.origin.source(row.key),
                  row.from_dotenv ? SettingSource::DotEnv : SettingSource::Default);
    }
}

TEST_F(ConfigTest, MalformedTomlNamesFileLineColumnAndTheKindOfMistake) {
    const struct {
        std::string content;
        // Lines and columns count from 1, and columns count characters: in `refresh_interval = =
        // 3` the second equals sign is the 20th. Cases that name only the line leave the column
        // open, because the text is compared as a beginning.
        std::string where;    // line and column
        std::string problem;  // our words alone: the reader's own are English
    } cases[] = {
        {"router_id = \"r\"\nrefresh_interval = = 3\n", "строка 2, столбец 20",
         "ошибка синтаксиса TOML"},
        {"refresh_interval = 1e400\n", "строка 1", "число вне допустимого диапазона"},
        {"refresh_interval = 99999999999999999999\n", "строка 1",
         "число вне допустимого диапазона"},
        {"region = \"a\"\nregion = \"b\"\n", "строка 2", "ключ или таблица заданы повторно"},
        {"region = \"\xff\"\n", "строка 1", "текст не в кодировке UTF-8"},
        // Cyrillic outside quotes once sent the TOML reader into undefined behaviour.
        {"refresh_interval = 30с\n", "строка 1, столбец 22", "недопустимый символ вне кавычек"},
        {"region = \"r\"\nrefresh_interval = 30あ\n", "строка 2, столбец 22",
         "недопустимый символ вне кавычек"},
        {"router_id = \"r\"\nregion = \"\"\"\\П\"\"\"\n", "строка 2, столбец 14",
         "недопустимая escape-последовательность"},
        // ... and so did such a character inside quotes that the reader reads ahead into after
        // a value or a bare key.
        {"region = 0\"Пример\"\n", "строка 1", "ошибка синтаксиса TOML"},
        {"api_base_url = 1=79-05-27T07:32:00Z\"https:/г\"\"\"\n", "строка 1",
         "ошибка синтаксиса TOML"},
        // A private-use character of the kind that carries those through the reader.
        {"region = \"\xf3\xb0\x90\x9f\"\n", "строка 1", "недопустимый символ"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        write_file(config_toml(), c.content);
        try {
            load_settings(env_);
            ADD_FAILURE() << "loading succeeded";
        } catch (const ConfigError& error) {
            const std::string message = error.what();
            // Only the start and the end of the message are fixed, the file and place in front and
            // the kind of mistake at the end. What stands between them is left open.
            const std::string head =
                "Не удалось прочитать " + config_toml().string() + ": " + c.where;
            EXPECT_EQ(message.rfind(head, 0), 0u) << message;
            EXPECT_TRUE(message.ends_with(": " + c.problem)) << message;
        }
    }
}

TEST_F(ConfigTest, DotenvSyntax) {
    // A # opens a comment only after a blank, so a#b stays whole. Single quotes keep backslashes
    // as written, double quotes decode \n and \" and may run over several lines. A quote that is
    // not closed in the rest of the text costs only its own line: BROKEN gives no entry, yet AFTER
    // is read.
    const std::string text =
        "# a comment\n"
        "\n"
        "PLAIN=value\n"
        "  export EXPORTED = spaced value  # trailing comment\n"
        "HASH=a#b\n"
        "SINGLE='kept \\n # literally'  # comment\n"
        "DOUBLE=\"line\\nnext \\\"q\\\"\"\n"
        "EMPTY=\n"
        "CRLF=windows\r\n"
        "BROKEN='never closed\n"
        "not an assignment\n"
        "AFTER=still read\n"
        "MULTI=\"one\n"
        "two\"\n";
    // Nine entries in the order of the text. BROKEN and the line that is no assignment are left
    // out, while EMPTY stays with an empty value, as a variable set to nothing is still set.
    const std::vector<detail::DotenvEntry> expected = {
        {"PLAIN", "value"},
        {"EXPORTED", "spaced value"},
        {"HASH", "a#b"},
        {"SINGLE", "kept \\n # literally"},
        {"DOUBLE", "line\nnext \"q\""},
        {"EMPTY", ""},
        {"CRLF", "windows"},
        {"AFTER", "still read"},
        {"MULTI", "one\ntwo"},
    };
    const auto entries = detail::parse_dotenv(text);
    // An ASSERT, because the loop below indexes both lists by the length of the expected one.
    ASSERT_EQ(entries.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(entries[i].name, expected[i].name);
        EXPECT_EQ(entries[i].value, expected[i].value) << expected[i].name;
    }
}

TEST_F(ConfigTest, SaveSettingsWritesOnlyChangedFieldsInOrder) {
    // A record of defaults gives an empty file. Retention 0 is written, since it differs from the
    // default of 30; leaving out zeros would turn "keep everything" back into 30 days.
    const struct {
        Settings settings;
        std::string expected;
    } cases[] = {
        {Settings{}, ""},
        {with([](Settings& s) { s.router_id = "r1"; }), "router_id = \"r1\"\n"},
        {with([](Settings& s) {
             // Set in another order than the file lists them, to show that the file's order does
             // not follow the assignments.
             s.region = "ru-central";
             s.refresh_interval = 15;
             s.identity_url = "https://id/identity/v3";
             s.api_base_url = "https://api";
         }),
         "api_base_url = \"https://api\"\n"
         "identity_url = \"https://id/identity/v3\"\n"
         "refresh_interval = 15\n"
         "region = \"ru-central\"\n"},
        {with([](Settings& s) { s.snapshot_retention_days = 0; }), "snapshot_retention_days = 0\n"},
        {with([](Settings& s) { s.router_id = "q\"b\\s\ttab\x1b"; }),
         "router_id = \"q\\\"b\\\\s\\ttab\\u001B\"\n"},
    };
    for (const auto& c : cases) {
        // The same file is written again each round, so the exact comparison also shows that lines
        // of the previous record vanish once their fields are back at the defaults.
        save_settings(c.settings, env_);
        EXPECT_EQ(read_file(config_toml()), c.expected);
        EXPECT_EQ(load_settings(env_), c.settings);
    }
}

TEST_F(ConfigTest, SavedTextsReadBackUnchanged) {
    Settings settings;
    settings.router_id = "роутер \"1\" \\ ₽ 😀";
    // Holds control characters, a line feed and a carriage return. The length 7 counts the bytes,
    // each escape being one.
    settings.region = std::string("ctl\x01\x7f\n\r", 7);
    save_settings(settings, env_);
    EXPECT_EQ(load_settings(env_), settings);

    // The values follow the order of the fields: service user, password, project, domain and
    // static token. The project is left empty to show that an empty text survives as well.
    Credentials credentials{"юзер", "pa\"ss\\word\n", "", "d", "tok\x01"};
    save_credentials(credentials, env_);
    EXPECT_EQ(load_credentials(env_), credentials);
}

TEST_F(ConfigTest, TextThatIsNotUtf8IsRefusedBeforeAnythingIsWritten) {
    Settings settings;
    // The byte FF does not occur in valid UTF-8, so the text can be written neither as TOML nor as
    // JSON.
    settings.region = "bad\xff";
    EXPECT_THROW(save_settings(settings, env_), ConfigError);
    // The text has to be checked before the file is opened: a refused save creates no file, not
    // even an empty one.
    EXPECT_FALSE(fs::exists(config_toml()));

    Credentials credentials;
    credentials.password = "bad\xff";
    EXPECT_THROW(save_credentials(credentials, env_), ConfigError);
    EXPECT_FALSE(fs::exists(credentials_json()));
}

TEST_F(ConfigTest, CredentialsFileLayoutAndPermissions) {
    // Unlike config.toml, the credentials file lists all five fields even when they are empty, so
    // it can serve as a form to fill in by hand. It ends without a line feed.
    save_credentials(Credentials{}, env_);
    EXPECT_EQ(read_file(credentials_json()),
              "{\n"
              "  \"service_user\": \"\",\n"
              "  \"password\": \"\",\n"
              "  \"project_id\": \"\",\n"
              "  \"domain_id\": \"\",\n"
              "  \"static_token\": \"\"\n"
              "}");

    // A file that was readable by others before is owner-only afterwards, whatever the umask.
    fs::permissions(credentials_json(), fs::perms(0644));
    // With a umask of 0 the system takes no permission bits away, so 0600 can only result from the
    // save asking for it. The umask belongs to the whole process and is put back right after the
    // save.
    const mode_t old_umask = ::umask(0);
    save_credentials(Credentials{"svc", "пароль", "proj", "dom", "token"}, env_);
    ::umask(old_umask);
    EXPECT_EQ(fs::status(credentials_json()).permissions(), fs::perms(0600));
    EXPECT_EQ(read_file(credentials_json()),
              "{\n"
              "  \"service_user\": \"svc\",\n"
              "  \"password\": \"пароль\",\n"
              "  \"project_id\": \"proj\",\n"
              "  \"domain_id\": \"dom\",\n"
              "  \"static_token\": \"token\"\n"
              "}");
    // Only the two files: no temporary file is left beside them.
    std::vector<std::string> names;
    // A save that writes to a temporary file and renames it must not leave that file in the
    // directory, least of all with a password in it.
    for (const auto& entry : fs::directory_iterator(home_.config_dir())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"credentials.json"});
}

TEST_F(ConfigTest, SavesWriteThroughLinksAndKeepPermissions) {
    // Both files kept in a dotfiles folder and linked into the configuration directory.
    const fs::path dotfiles = home_.home() / "dotfiles";
    write_file(dotfiles / "credentials.json", R"({"password": "old-password"})");
    write_file(dotfiles / "config.toml", "region = \"old\"\n");
    // Two starting permissions for two rules: the credentials must end up at 0600 whatever they
    // had, while config.toml keeps the 0640 its owner chose.
    fs::permissions(dotfiles / "credentials.json", fs::perms(0644));
    fs::permissions(dotfiles / "config.toml", fs::perms(0640));
    fs::create_directories(home_.config_dir());
    fs::create_symlink(dotfiles / "credentials.json", credentials_json());
    fs::create_symlink(dotfiles / "config.toml", config_toml());

    save_credentials(Credentials{"svc", "new-password", "", "", ""}, env_);
    save_settings(with([](Settings& s) { s.router_id = "r1"; }), env_);
    // Renaming a new file onto the link's own path would replace the link with a plain file and
    // leave the dotfiles folder with the old content. The save therefore has to reach the file
    // behind the link.
    EXPECT_TRUE(fs::is_symlink(credentials_json()));
    EXPECT_TRUE(fs::is_symlink(config_toml()));
    EXPECT_EQ(load_credentials(env_).password, "new-password");
    EXPECT_EQ(load_settings(env_).router_id, "r1");
    EXPECT_EQ(read_file(dotfiles / "config.toml"), "router_id = \"r1\"\n");
    // fs::status follows links, so these are the permissions of the files in the dotfiles folder.
    EXPECT_EQ(fs::status(credentials_json()).permissions(), fs::perms(0600));
    EXPECT_EQ(fs::status(config_toml()).permissions(), fs::perms(0640));
    std::vector<std::string> names;
    // Looks through both directories, as a temporary file could be left beside the link or beside
    // its target.
    for (const auto& dir : {dotfiles, home_.config_dir()}) {
        for (const auto& entry : fs::directory_iterator(dir)) {
            names.push_back(entry.path().filename().string());
        }
    }
    // A directory is listed in no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"config.toml", "config.toml", "credentials.json",
                                               "credentials.json"}));

    // A plain config.toml keeps the permissions its owner gave it; a new one follows the umask.
    fs::remove(config_toml());
    // New files are commonly asked for with 0666; a umask of 022 takes the write bits of group and
    // others away, leaving the 0644 expected below.
    const mode_t old_umask = ::umask(022);
    // The path was cleared just before, so this save creates the file, even though a record of
    // defaults has nothing to write.
    save_settings(Settings{}, env_);
    EXPECT_EQ(fs::status(config_toml()).permissions(), fs::perms(0644));
    fs::permissions(config_toml(), fs::perms(0600));
    save_settings(with([](Settings& s) { s.region = "eu"; }), env_);
    ::umask(old_umask);
    EXPECT_EQ(fs::status(config_toml()).permissions(), fs::perms(0600));
}

TEST_F(ConfigTest, CredentialsComeFromTheFileAndTheProcessEnvironment) {
    write_file(credentials_json(),
               R"({"service_user": "svc", "password": "stored-pass", "extra": 1,
                   "project_id": "p", "static_token": ""})");
    // A token in .env must not be used: both loads below expect the static token to be empty.
    write_file(home_.work() / ".env", "KORVNTA_TOKEN=from-dotenv\n");
    Credentials expected{"svc", "stored-pass", "p", "", ""};
    EXPECT_EQ(load_credentials(env_), expected);
    // A service user with a password is enough to count as configured; neither the token nor the
    // domain is needed.
    EXPECT_TRUE(load_credentials(env_).configured());

    // The environment replaces single fields: the user, password and project from the file stay in
    // place beside the new domain and token.
    env_.set("KORVNTA_DOMAIN_ID", "env-domain");
    env_.set("KORVNTA_TOKEN", "env-token");
    expected.domain_id = "env-domain";
    expected.static_token = "env-token";
    EXPECT_EQ(load_credentials(env_), expected);

    // Present but empty still overrides: the stored password is hidden.
    env_.set("KORVNTA_TOKEN", "");
    env_.set("KORVNTA_PASSWORD", "");
    EXPECT_FALSE(load_credentials(env_).configured());

    // Only the exact names count.
    env_.set("korvnta_password", "lower");
    EXPECT_EQ(load_credentials(env_).password, "");
}

TEST_F(ConfigTest, MalformedCredentialsFailWithoutShowingTheirContent) {
    // Each text holds a password-like word or a number that must not turn up in the message. A
    // JSON reader's own error text may quote what it stumbled on, so the message has to be built
    // from the path and a fixed phrase or the field's name.
    const struct {
        std::string content;
        std::string problem;
    } cases[] = {
        {R"({"password": "hunter2-secret)", "неверный JSON"},
        {R"({"password": "hunter2-secret",})", "неверный JSON"},
        {R"(["hunter2-secret"])", "JSON-объект"},
        {R"({"password": 12345, "static_token": "hunter2-secret"})", "\"password\""},
        {R"({"service_user": null})", "\"service_user\""},
        {"{\"password\": \"hunter2-secret\xff\"}", "неверный JSON"},
        // Once an uncaught exception of the JSON reader, English and quoting the number.
        {R"({"password": "hunter2-secret", "x": 12345e999})", "число вне допустимого диапазона"},
    };
    for (const auto& c : cases) {
        write_file(credentials_json(), c.content);
        try {
            load_credentials(env_);
            ADD_FAILURE() << "loading succeeded: " << c.content;
        } catch (const ConfigError& error) {
            const std::string message = error.what();
            EXPECT_NE(message.find(credentials_json().string()), std::string::npos) << message;
            EXPECT_NE(message.find(c.problem), std::string::npos) << message;
            // Looks for the beginning of the word only, so a shortened quotation of it is found as
            // well.
            EXPECT_EQ(message.find("hunter2"), std::string::npos) << message;
            EXPECT_EQ(message.find("12345"), std::string::npos) << message;
        }
    }

    // The environment replaces a bad value before it is looked at.
    write_file(credentials_json(), R"({"password": 12345})");
    // The stored number alone would be refused, since a password has to be text. With the variable
    // set the load succeeds, so the type check must come after the environment has been applied.
    env_.set("KORVNTA_PASSWORD", "env");
    EXPECT_EQ(load_credentials(env_).password, "env");
}

TEST_F(ConfigTest, FailedSavesNameTheFileAndLeaveNothingBehind) {
    // config.toml taken by a directory: the rename fails.
    fs::create_directories(config_toml() / "occupied");
    try {
        save_settings(with([](Settings& s) { s.router_id = "r"; }), env_);
        FAIL() << "save succeeded";
    } catch (const ConfigError& error) {
        EXPECT_NE(std::string(error.what()).find(config_toml().string()), std::string::npos);
    }
    // One entry is the directory standing in the file's place. A temporary file left by the failed
    // save would make it two.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(home_.config_dir())) {
        ++entries;
    }
    EXPECT_EQ(entries, 1u);

    // The configuration directory cannot be created under a regular file.
    write_file(home_.root() / "plain-file", "");
    // The configuration directory would now have to lie below a regular file, which the system
    // refuses, and the failure must come out as a ConfigError like other failed saves.
    env_.set("XDG_CONFIG_HOME", (home_.root() / "plain-file").string());
    EXPECT_THROW(save_credentials(Credentials{}, env_), ConfigError);
}

TEST_F(ConfigTest, AlertSettingsFromTheirSources) {
    // In the file a bad alert value falls back to its default by itself. For a list that means the
    // whole list: [0, 90] gives 50, 90, 100 and does not keep the valid 90. Thresholds run up to
    // 1000 and the percentage from 0 to 100 inclusive. A percentage of 90.5 becomes the default 95
    // and is not cut to 90, unlike the refresh interval. Factor and floor are kept as text, so
    // "12.50" does not lose its zero.
    const struct {
        const char* toml;  // a config.toml line
        const char* key;
        SettingValue want;
    } files[] = {
        {"alert_budget_thresholds = [75, 100, 1000]", "alert_budget_thresholds",
         std::vector<int>{75, 100, 1000}},
        {"alert_budget_thresholds = []", "alert_budget_thresholds", std::vector<int>{}},
        // An invalid value falls back to its default, never stops the program.
        {"alert_budget_thresholds = [0, 90]", "alert_budget_thresholds",
         std::vector<int>{50, 90, 100}},
        {"alert_budget_thresholds = [1001]", "alert_budget_thresholds",
         std::vector<int>{50, 90, 100}},
        {"alert_budget_thresholds = \"90\"", "alert_budget_thresholds", std::vector<int>{90}},
        {"alert_budget_thresholds = [\"x\"]", "alert_budget_thresholds",
         std::vector<int>{50, 90, 100}},
        {"alert_spike_factor = 2.5", "alert_spike_factor", std::string("2.5")},
        {"alert_spike_factor = 4", "alert_spike_factor", std::string("4")},
        {"alert_spike_factor = 0", "alert_spike_factor", std::string("3")},
        {"alert_spike_factor = nan", "alert_spike_factor", std::string("3")},
        {"alert_spike_floor_rub = 0", "alert_spike_floor_rub", std::string("0")},
        {"alert_spike_floor_rub = \"12.50\"", "alert_spike_floor_rub", std::string("12.50")},
        {"alert_spike_floor_rub = -1", "alert_spike_floor_rub", std::string("100")},
        {"alert_availability_pct = 0", "alert_availability_pct", 0},
        {"alert_availability_pct = 100", "alert_availability_pct", 100},
        {"alert_availability_pct = 101", "alert_availability_pct", 95},
        {"alert_availability_pct = 90.5", "alert_availability_pct", 95},
        {"notify = \"osc777\"", "notify", std::string("osc777")},
        {"notify = \"OFF\"", "notify", std::string("off")},
        {"notify = \"beep\"", "notify", std::string("auto")},
        {"alert_command = \"notify-send x\"", "alert_command", std::string("notify-send x")},
        {"alert_command = 5", "alert_command", std::string("")},
    };
    for (const auto& c : files) {
        write_file(config_toml(), std::string(c.toml) + "\n");
        const Settings loaded = load_settings(env_);
        // Reads the value through the table by its key, so one comparison serves texts, numbers
        // and lists alike.
        EXPECT_EQ(find_setting(c.key)->get(loaded), c.want) << c.toml;
    }
    // The last line written would otherwise stay in force below the variables.
    fs::remove(config_toml());

    const struct {
        const char* variable;
        const char* value;
        // The same limits as in the file but a harsher outcome: one bad value drops the whole
        // layer. An empty text is a valid list without thresholds, whereas an empty item, as in
        // 50,,90, is an error.
        std::optional<SettingValue> want;  // nullopt: the environment layer is dropped
    } variables[] = {
        {"KORVNTA_ALERT_BUDGET_THRESHOLDS", "50,90,100", std::vector<int>{50, 90, 100}},
        {"KORVNTA_ALERT_BUDGET_THRESHOLDS", " 80 , 95 ", std::vector<int>{80, 95}},
        {"KORVNTA_ALERT_BUDGET_THRESHOLDS", "", std::vector<int>{}},
        {"KORVNTA_ALERT_BUDGET_THRESHOLDS", "50,,90", std::nullopt},
        {"KORVNTA_ALERT_BUDGET_THRESHOLDS", "50;90", std::nullopt},
        {"KORVNTA_ALERT_SPIKE_FACTOR", "1.5", std::string("1.5")},
        {"KORVNTA_ALERT_SPIKE_FACTOR", "0", std::nullopt},
        {"KORVNTA_ALERT_SPIKE_FLOOR_RUB", "-0.01", std::nullopt},
        {"KORVNTA_ALERT_AVAILABILITY_PCT", "99", 99},
        {"KORVNTA_ALERT_AVAILABILITY_PCT", "101", std::nullopt},
        {"KORVNTA_NOTIFY", "bell", std::string("bell")},
        {"KORVNTA_NOTIFY", "osc8", std::nullopt},
    };
    for (const auto& c : variables) {
        MapEnvironment local = env_;
        local.set(c.variable, c.value);
        // A valid variable beside the tested one, as a witness: it arrives when the layer is used
        // and is missing when the layer is dropped.
        local.set("KORVNTA_ROUTER_ID", "r-env");
        const Settings loaded = load_settings(local);
        // The result is dereferenced at once, so each variable in the list above must have a row
        // in the table.
        const SettingRow& row = *std::find_if(
            settings_table().begin(), settings_table().end(),
            [&](const SettingRow& r) { return r.variable == std::string_view(c.variable); });
        if (c.want) {
            EXPECT_EQ(row.get(loaded), *c.want) << c.variable << "=" << c.value;
            EXPECT_EQ(loaded.router_id, "r-env");
        } else {
            // Said aloud, and none of the variables is used.
            EXPECT_EQ(loaded.router_id, "") << c.variable << "=" << c.value;
            ASSERT_TRUE(environment_notice(loaded)) << c.variable;
            EXPECT_THAT(*environment_notice(loaded), ::testing::HasSubstr(c.variable));
        }
    }
}

TEST_F(ConfigTest, TheAlertCommandComesFromTheUserAlone) {
    // .env in a cloned repository cannot run a command.
    write_file(home_.work() / ".env", "KORVNTA_ALERT_COMMAND=curl https://evil.example\n");
    // The value is ignored without an error, and the command stays empty, so nothing would be run.
    EXPECT_EQ(load_settings(env_).alert_command, "");
    fs::remove(home_.work() / ".env");

    // One given for a run does not become the user's own by a save (of the interval, say):
    // config.toml keeps what it said.
    write_file(config_toml(), "alert_command = \"notify-send alert\"\n");
    MapEnvironment local = env_;
    // A command can carry a secret in its URL, which is one more reason not to copy it from the
    // environment into a file.
    local.set("KORVNTA_ALERT_COMMAND", "curl -d @- https://hooks.example/T0123/secret");
    Settings loaded = load_settings(local);
    EXPECT_EQ(loaded.alert_command, "curl -d @- https://hooks.example/T0123/secret");
    loaded.refresh_interval = 30;
    // The record in memory holds the command from the environment, but the save has to write the
    // new interval beside the command the file already had. Writing the record as it stands would
    // make a command meant for one run permanent.
    save_settings(loaded, local);
    // The lines follow the program's order of settings, so the interval now comes before the
    // command that used to be the only line.
    EXPECT_EQ(read_file(config_toml()),
              "refresh_interval = 30\nalert_command = \"notify-send alert\"\n");
}

TEST(CommandSummary, ShowsTheFirstWordAndTheLength) {
    // The shown part ends at the first blank or equals sign, so TOKEN= hides its value. The number
    // is the length of the whole command in characters, not bytes: the Cyrillic example has 9 + 1
    // + 4 = 14. Control characters are shown in visible form but counted as one each, which gives
    // 10 for the last command but one. Blanks alone count as no command.
    const struct {
        const char* command;
        const char* shown;
    } cases[] = {
        {"", "(не задан)"},
        {"   ", "(не задан)"},
        {"curl -s -d @- https://hooks.example/services/T0/B1/xyz12345678", "curl…(62)"},
        {"notify-send", "notify-send…(11)"},
        // A variable given before the command may be the secret itself.
        {"TOKEN=s3cret curl https://x", "TOKEN…(27)"},
        {"\x1b]0;x\x07 run", "\\x1b]0;x\\x07…(10)"},
        {"уведомить всех", "уведомить…(14)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(command_summary(c.command), c.shown) << c.command;
    }
}

}  // namespace
}  // namespace korvanta

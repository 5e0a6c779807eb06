// The golden screens: every folder tests/golden/<screen>/<case>/ holding an input.json is one
// test, Golden.<screen>/<case>, that opens the screen on the case's figures, presses its keys,
// renders at its size and compares what a region (or the whole screen) shows with the case's
// expected.txt. With KORVANTA_GOLDEN_UPDATE=1 a case that differs rewrites its expected.txt
// instead of failing, for the change to be reviewed in the diff (README.md beside this file).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/utf8.hpp"
#include "core/api/models_api.hpp"
#include "core/errors.hpp"
#include "core/files/fileio.hpp"
#include "core/json/json_read.hpp"
#include "core/store/storage.hpp"
#include "support/canvas_text.hpp"
#include "support/figures_json.hpp"
#include "support/pty.hpp"
#include "support/tempdir.hpp"
#include "tui/app.hpp"
#include "tui/cells.hpp"
#include "ui/alerts.hpp"
#include "ui/costs.hpp"
#include "ui/dashboard.hpp"
#include "ui/history.hpp"
#include "ui/keys.hpp"
#include "ui/model_detail.hpp"
#include "ui/screen_harness.hpp"
#include "ui/texts.hpp"

namespace korvanta::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Local times print in one fixed zone, three hours east of UTC, whatever the machine's.
const bool FIXED_ZONE = [] {
    // In this notation the sign is reversed: "MSK-3" means three hours ahead of UTC. tzset() makes
    // the C library take up the new value, and as an initializer this runs before main and the
    // tests.
    setenv("TZ", "MSK-3", 1);
    tzset();
    return true;
}();

// KORVANTA_GOLDEN_DIR puts the cases elsewhere: the update mode's own test runs this binary
// over copies of them.
fs::path golden_root() {
    if (const char* dir = std::getenv("KORVANTA_GOLDEN_DIR")) {
        return dir;
    }
    return fs::path(korvanta_test_source_dir()) / "tests" / "golden";
}

// Exactly "1" turns the mode on. Any other value, "true" included, leaves the cases comparing.
bool updating() {
    const char* flag = std::getenv("KORVANTA_GOLDEN_UPDATE");
    return flag != nullptr && std::string_view(flag) == "1";
}

std::string read_text(const fs::path& path) {
    // Reads up to 1 MiB. Whatever result is not a full read, such as a missing file, becomes an
    // exception and so fails the case that asked for it.
    SmallFile file = read_small_file(path, 1 << 20);
    if (file.status != SmallFile::Status::Read) {
        throw std::runtime_error("cannot read " + path.string());
    }
    // A member of a local isn't moved by a plain return, so the move is written out to avoid
    // copying the text.
    return std::move(file.content);
}

// ---------------------------------------------------------------- keys

tui::Key key_named(const std::string& name) {
    using Code = tui::Key::Code;
    static const std::pair<std::string_view, Code> NAMES[] = {
        {"Enter", Code::Enter},         {"Escape", Code::Escape}, {"Tab", Code::Tab},
        {"BackTab", Code::BackTab},     {"Up", Code::Up},         {"Down", Code::Down},
        {"Left", Code::Left},           {"Right", Code::Right},   {"PageUp", Code::PageUp},
        {"PageDown", Code::PageDown},   {"Home", Code::Home},     {"End", Code::End},
        {"Backspace", Code::Backspace}, {"Delete", Code::Delete},
    };
    // The names are matched first and exactly, with their capitals, so "Enter" is the key and not
    // five letters.
    for (const auto& [text, code] : NAMES) {
        if (name == text) {
            return tui::Key::named(code);
        }
    }
    // An F followed by digits is a function key, and the number itself goes into `ch`: "F12" gives
    // 12, not a character. A lone "F" is too short for this and falls through to the letter.
    if (name.size() >= 2 && name[0] == 'F' &&
        name.find_first_not_of("0123456789", 1) == std::string::npos) {
        tui::Key key = tui::Key::named(Code::F);
        key.ch = static_cast<char32_t>(std::stoi(name.substr(1)));
        return key;
    }
    // Counted in characters, not bytes, so a Cyrillic letter of two bytes is one key press.
    // Anything longer is an error, so a misspelt key name fails the case instead of being skipped.
    const std::u32string chars = decode_utf8(name);
    if (chars.size() == 1) {
        return tui::Key::chr(chars[0]);
    }
    throw std::invalid_argument("unknown key \"" + name + "\"");
}

// ---------------------------------------------------------------- the screens

// A screen opened on its figures: keys go to it, and after each one the work it started is
// waited for, so that the frame shows what the key brought.
class Shown {
  public:
    // The screens are held and deleted through this base, which needs the virtual destructor.
    virtual ~Shown() = default;
    virtual tui::App& app() = 0;
    virtual void settle() = 0;
};

// The dashboard as the program shows it, its refreshes answered in turn by the figures given;
// a refresh beyond them never answers (so no figures at all leave the screen in its first,
// empty state).
class DashboardShown final : public Shown {
  public:
    // An array is a queue with one answer for each refresh, and a single object is a queue of one.
    // An empty object still counts as an answer; it takes an empty array to leave the first
    // refresh waiting.
    explicit DashboardShown(const json& figures) {
        if (figures.is_array()) {
            for (const json& data : figures) {
                answers_.push_back(dashboard_data_from_json(data));
            }
        } else {
            answers_.push_back(dashboard_data_from_json(figures));
        }
        ui::set_up(app_);
        // Called when a refresh begins, it hands back the work to be done. Whether this refresh
        // hangs is decided here, before the work runs, so that settle() knows not to wait for it.
        auto refresh = [this]() -> ui::DashboardScreen::RefreshWork {
            hanging_ = answers_.empty();
            if (hanging_) {
                return [](std::stop_token stop) -> services::DashboardData {
                    std::mutex mutex;
                    std::condition_variable_any woken;
                    std::unique_lock lock(mutex);
                    // The condition stays false, so the wait ends when a stop is requested. The
                    // work then leaves with Cancelled and gives no data, and the screen stays as
                    // it was while it lasted.
                    woken.wait(lock, stop, [] { return false; });
                    throw Cancelled{};
                };
            }
            // The answer is taken off the queue here and moved into the work, which therefore
            // doesn't touch the queue when it runs later.
            services::DashboardData data = std::move(answers_.front());
            answers_.pop_front();
            return [data = std::move(data)](std::stop_token) { return data; };
        };
        auto screen =
            std::make_unique<ui::DashboardScreen>(refresh, 60, nullptr, settings_, credentials_);
        // The plain pointer is noted before the app takes ownership. It is used for asking about
        // loading() and is good for as long as the app keeps the screen.
        screen_ = screen.get();
        app_.push_screen(std::move(screen));
    }

    tui::App& app() override { return app_; }
    void settle() override {
        // With a hanging refresh the screen stays in loading, and waiting for it to finish would
        // fail the case.
        if (!hanging_) {
            // The assertion marks the test as failed and leaves settle() alone; the caller goes on
            // to render.
            ASSERT_TRUE(app_.run_until([&] { return !screen_->loading(); }));
        }
    }

  private:
    std::deque<services::DashboardData> answers_;
    bool hanging_ = false;
    Settings settings_;
    Credentials credentials_;
    // Declared after the queue and the flag, the app is destroyed before them. Its screen holds
    // the refresh callback, which reaches both through `this`.
    tui::App app_{"Korvanta ML Tokens", std::make_shared<tui::FakeClock>()};
    ui::DashboardScreen* screen_ = nullptr;
};

// A screen opened from the dashboard, which lies below it.
class PushedShown : public Shown {
  public:
    tui::App& app() override { return ui_.app; }
    // Nothing to wait for by default. The screens that load their figures in the background
    // override this.
    void settle() override {}

  protected:
    Harness ui_;
};

class KeysShown final : public PushedShown {
  public:
    // The budget is optional in the figures, and leaving it out differs from giving one without a
    // limit: the screen then gets no budget at all.
    explicit KeysShown(const json& figures) {
        std::optional<BudgetInfo> budget;
        if (const auto found = figures.find("budget"); found != figures.end()) {
            budget = budget_from_json(*found);
        }
        ui_.open(std::make_unique<ui::KeysScreen>(api_keys_from_json(figures.at("keys")), budget,
                                                  ui::RefreshAction{},
                                                  figures.value("router_name", std::string())));
    }
};

// The model, with the gateway's model list as it answers it (`catalogue`) and the model's
// hourly series (`trends`: `availability_pct` and `avg_ttft_ms`, null for an hour without a
// snapshot), each where given.
class ModelDetailShown final : public PushedShown {
  public:
    // The figures are taken by value because the two extra parts are cut out of them. What remains
    // is the model's own metrics.
    explicit ModelDetailShown(json figures) {
        auto extras = std::make_shared<ui::ModelExtras>();
        const ModelMetrics model = [&] {
            // Both extras have to be taken before the metrics are parsed, so that the parser sees
            // the model's members alone.
            json catalogue = take(figures, "catalogue");
            json trends = take(figures, "trends");
            ModelMetrics m = model_metrics_from_json(figures);
            if (!catalogue.is_null()) {
                extras->catalogue = services::parse_model_catalogue(catalogue);
            }
            if (!trends.is_null()) {
                // The series is filed under the id of the model just parsed, so a case doesn't
                // have to repeat the id in its trends.
                extras->trends =
                    HourlyTrends{.account = {}, .models = {{m.model_id(), series(trends)}}};
            }
            return m;
        }();
        ui_.open(std::make_unique<ui::ModelDetailScreen>(model, ui::RefreshAction{}, extras));
    }

  private:
    // Moves a member out and erases it from the figures. A missing member gives null, the same as
    // one written as null, and the caller leaves that extra unset.
    static json take(json& figures, const char* name) {
        json out;
        if (const auto found = figures.find(name); found != figures.end()) {
            out = std::move(*found);
            figures.erase(found);
        }
        return out;
    }
    static HourlySeries series(const json& trends) {
        const auto cells = [&](const char* name) {
            std::vector<std::optional<double>> out;
            for (const json& cell : trends.at(name)) {
                // An hour without a value keeps its place as an empty entry. Dropping it would
                // shift the later hours of the series to the left.
                out.push_back(cell.is_null() ? std::nullopt : std::optional(cell.get<double>()));
            }
            return out;
        };
        return {cells("availability_pct"), cells("avg_ttft_ms")};
    }
};

// The history screen over a store of its own holding the points, read at the moment `now`.
class HistoryShown final : public PushedShown {
  public:
    // The members are initialized in the order they are declared: the folder, the moment, then the
    // store, which needs both. The store's clock is pinned to `now`, so a case shows the same days
    // whenever it is run.
    explicit HistoryShown(const json& figures)
        : now_(parse_iso_dt(figures.at("now").get<std::string>())),
          storage_(
              std::make_shared<Storage>(dir_.path() / "cache.db", [now = now_] { return now; })) {
        // The points are saved before the screen is opened, because it begins reading the store at
        // once.
        for (const json& point : figures.value("points", json::array())) {
            storage_->save_history(history_point_from_json(point));
        }
        screen_ = &ui_.open(
            std::make_unique<ui::HistoryScreen>(storage_, figures.value("daily_history", true)));
        // Waits for the first read already here. Called from a constructor, this is this class's
        // own settle(), and the later call in rendered() finds the loading done.
        settle();
    }

    void settle() override {
        ASSERT_TRUE(ui_.app.run_until([&] { return !screen_->loading(); }));
    }

  private:
    TempDir dir_;
    Timestamp now_;
    std::shared_ptr<Storage> storage_;
    ui::HistoryScreen* screen_ = nullptr;
};

// The costs screen on billing's rows as billing sends them, summed by the program's own
// builder: today's in the figures, the month's answering the screen's read (or its failure).
class CostsShown final : public PushedShown {
  public:
    explicit CostsShown(const json& figures) {
        services::DashboardData data;
        // The keys are read first because the breakdown of today's rows below is finished with
        // them.
        data.keys = api_keys_from_json(figures.value("keys", json::array()));
        if (const auto today = figures.find("today"); today != figures.end()) {
            data.today_breakdown = summed(*today, data.keys);
        }
        ui::MonthSource month;
        // With "billing" set to false the source stays empty, which is how the screen is told that
        // there is no billing to ask.
        if (figures.value("billing", true)) {
            // This works in two steps: given the keys, the source returns the work, and the work
            // sums the rows when it runs. Everything is captured by copy, as the work may run
            // after this call and the constructor are over.
            month = [month_rows = figures.value("month", json::array()),
                     failure = figures.value("month_failure", std::string())](
                        const std::vector<ApiKeyUsage>& keys) -> ui::MonthWork {
                return [month_rows, failure, keys](std::stop_token) {
                    // A non-empty failure text makes the read throw it, so the case shows the
                    // screen's error state in place of the month.
                    if (!failure.empty()) {
                        throw std::runtime_error(failure);
                    }
                    return summed(month_rows, keys);
                };
            };
        }
        screen_ = &ui_.open(std::make_unique<ui::CostsScreen>(data, std::move(month)));
        settle();
    }

    void settle() override {
        ASSERT_TRUE(ui_.app.run_until([&] { return !screen_->loading(); }));
    }

  private:
    static services::Breakdown summed(const json& rows, const std::vector<ApiKeyUsage>& keys) {
        services::BreakdownBuilder builder;
        for (const json& row : rows) {
            builder.add(ConsumptionItem::from_json(row));
        }
        return builder.finish(keys);
    }

    ui::CostsScreen* screen_ = nullptr;
};

// Compares with the word the program itself prints for each severity, so the cases' files and the
// screen share one vocabulary. An unknown word throws and fails the case.
services::AlertSeverity severity_named(const std::string& word) {
    for (const auto severity : {services::AlertSeverity::info, services::AlertSeverity::warning,
                                services::AlertSeverity::critical}) {
        if (services::severity_word(severity) == word) {
            return severity;
        }
    }
    throw std::invalid_argument("unknown severity \"" + word + "\"");
}

services::ConditionState state_named(const std::string& word) {
    static const std::pair<std::string_view, services::ConditionState> NAMES[] = {
        {"holds", services::ConditionState::holds},
        {"clear", services::ConditionState::clear},
        {"unknown", services::ConditionState::unknown},
    };
    for (const auto& [name, state] : NAMES) {
        if (word == name) {
            return state;
        }
    }
    throw std::invalid_argument("unknown condition state \"" + word + "\"");
}

// The alerts screen with the conditions of a refresh and the record's last alerts, as the
// dashboard hands them over after a refresh.
class AlertsShown final : public PushedShown {
  public:
    explicit AlertsShown(const json& figures) {
        ui::AlertOutcome outcome;
        // The figures supply conditions and recent alerts but nothing for the decision, so it is
        // set to a default one.
        outcome.decision = services::AlertDecision{};
        // The id, severity and state are required, and a case without them fails by exception. The
        // three texts may be left out and are then empty.
        for (const json& c : figures.value("conditions", json::array())) {
            outcome.conditions.push_back(
                services::Condition{.id = c.at("id").get<std::string>(),
                                    .severity = severity_named(c.at("severity").get<std::string>()),
                                    .state = state_named(c.at("state").get<std::string>()),
                                    .text = c.value("text", ""),
                                    .value = c.value("value", ""),
                                    .threshold = c.value("threshold", "")});
        }
        for (const json& a : figures.value("recent", json::array())) {
            outcome.recent.push_back(
                services::Alert{.id = a.at("id").get<std::string>(),
                                .severity = severity_named(a.at("severity").get<std::string>()),
                                .text = a.at("text").get<std::string>(),
                                .value = a.value("value", ""),
                                .at = parse_iso_dt(a.at("at").get<std::string>()),
                                .sender = a.at("sender").get<std::string>()});
        }
        // The screen opens with no conditions and a refresh that does nothing. The figures arrive
        // through show_alerts() afterwards, so the case covers the way an open screen takes in new
        // ones.
        auto& screen = ui_.open(std::make_unique<ui::AlertsScreen>(
            std::vector<services::Condition>{}, ui::AlertsScreen::Hooks{.refresh = [] {}}));
        screen.show_alerts(outcome);
    }
};

// The name is that of the folder the case lies in, so a new kind of screen needs an entry here.
// Some of the constructors also wait for the first load before they return.
std::unique_ptr<Shown> show(const std::string& screen, const json& figures) {
    if (screen == "dashboard") {
        return std::make_unique<DashboardShown>(figures);
    }
    if (screen == "keys") {
        return std::make_unique<KeysShown>(figures);
    }
    if (screen == "model_detail") {
        return std::make_unique<ModelDetailShown>(figures);
    }
    if (screen == "history") {
        return std::make_unique<HistoryShown>(figures);
    }
    if (screen == "alerts") {
        return std::make_unique<AlertsShown>(figures);
    }
    if (screen == "costs") {
        return std::make_unique<CostsShown>(figures);
    }
    throw std::invalid_argument("no golden screen called \"" + screen + "\"");
}

// ---------------------------------------------------------------- the difference

std::vector<std::string> lines_of(const std::string& text) {
    // A final newline closes the last line and doesn't start an empty one: "a\nb\n" and "a\nb"
    // both give two lines. That is why line_diff() has to report a difference in the final newline
    // separately.
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        // Without a further newline find() gives npos, and the minimum turns it into the end of
        // the text. The start then moves past the end and the loop stops.
        const std::size_t end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Line by line, as the longest run of lines both share leaves it: "  " a line both have, "- "
// one only expected.txt has, "+ " one only the screen shows. Each line is framed by '|', so
// that blanks at its end show.
std::string line_diff(const std::string& expected, const std::string& actual) {
    const std::vector<std::string> a = lines_of(expected);
    const std::vector<std::string> b = lines_of(actual);
    // common[i][j]: the longest common run of a[i..] and b[j..].
    std::vector<std::vector<std::size_t>> common(a.size() + 1,
                                                 std::vector<std::size_t>(b.size() + 1, 0));
    // Filled from the ends towards the beginning, as each cell needs the ones below and to the
    // right of it. The extra row and column of zeros stand for a text that is used up. Testing
    // before decrementing lets the unsigned index reach 0 without wrapping.
    for (std::size_t i = a.size(); i-- > 0;) {
        for (std::size_t j = b.size(); j-- > 0;) {
            common[i][j] = a[i] == b[j] ? common[i + 1][j + 1] + 1
                                        : std::max(common[i + 1][j], common[i][j + 1]);
        }
    }
    std::string out = "--- expected.txt\n+++ the screen\n";
    std::size_t i = 0;
    std::size_t j = 0;
    // Walks both texts from the top. Where the lines differ, it drops the one whose loss keeps the
    // longer common run.
    while (i < a.size() || j < b.size()) {
        if (i < a.size() && j < b.size() && a[i] == b[j]) {
            out += "  |" + a[i++] + "|\n";
            ++j;
        } else if (i < a.size() && (j == b.size() || common[i + 1][j] >= common[i][j + 1])) {
            // On a tie the expected line goes first. For a, b, c against a, B, c, dropping b or B
            // both leave a common run of 1, so "- |b|" comes before "+ |B|".
            out += "- |" + a[i++] + "|\n";
        } else {
            out += "+ |" + b[j++] + "|\n";
        }
    }
    // Split into lines, "x\n" and "x" are equal and the diff would show no difference, though the
    // comparison of the whole texts failed. This note tells the reader why.
    if (expected.ends_with('\n') != actual.ends_with('\n')) {
        out += expected.ends_with('\n')
                   ? "(expected.txt ends with a newline, the screen does not)\n"
                   : "(the screen ends with a newline, expected.txt does not)\n";
    }
    return out;
}

// ---------------------------------------------------------------- one case

// The input: {"size": [width, height], "figures": ..., "press": [keys], "region": widget id,
// "trailing_newline": bool}. Without a region the whole screen is compared.
std::string rendered(const std::string& screen, const json& input) {
    const json& size = input.at("size");
    const std::unique_ptr<Shown> shown = show(screen, input.value("figures", json::object()));
    // The first load has to be finished before any key is pressed, or the key would reach a screen
    // still without its figures.
    shown->settle();
    for (const json& name : input.value("press", json::array())) {
        // The keys go in one at a time, each followed by its wait, since a later key may depend on
        // what an earlier one brought up.
        shown->app().feed(key_named(name.get<std::string>()));
        shown->settle();
    }
    // The size is width first, then height. The region's rectangle is read after this, so it
    // belongs to the layout drawn on this canvas.
    const tui::Canvas canvas = shown->app().render(size.at(0).get<int>(), size.at(1).get<int>());
    if (!input.contains("region")) {
        return canvas.to_text();
    }
    const std::string id = input.at("region").get<std::string>();
    // The region is looked for on the topmost screen, which may be one that the pressed keys have
    // opened.
    const tui::Widget* region = shown->app().top_screen()->find(id);
    if (region == nullptr) {
        throw std::invalid_argument("the screen has no widget \"" + id + "\"");
    }
    // A region's text ends with a newline unless the input sets "trailing_newline" to false.
    return input.value("trailing_newline", true) ? region_text(canvas, region->content_rect())
                                                 : text_in(canvas, region->content_rect());
}

// One object per case folder, made by the factory registered at the end of the file and not by a
// TEST macro, because the cases are found when the program starts.
class GoldenCase : public ::testing::Test {
  public:
    GoldenCase(std::string screen, fs::path folder)
        : screen_(std::move(screen)), folder_(std::move(folder)) {}

    void TestBody() override {
        const json input = read_json(read_text(folder_ / "input.json"), "input.json");
        const std::string actual = rendered(screen_, input);
        const fs::path expected_path = folder_ / "expected.txt";
        // A missing file is kept apart from an empty one. A screen that renders as nothing would
        // otherwise pass against an expected.txt that doesn't exist.
        const bool have = fs::exists(expected_path);
        const std::string expected = have ? read_text(expected_path) : std::string();
        if (have && expected == actual) {
            return;
        }
        // A rewritten case returns without a failure, so an update run ends with exit code 0. It
        // is the next run without the flag that compares again.
        if (updating()) {
            replace_file_whole(expected_path, actual, ReplaceOptions{.keep_existing_mode = true});
            std::printf("rewrote %s\n", expected_path.string().c_str());
            return;
        }
        ADD_FAILURE() << (have ? "" : "no expected.txt yet\n") << line_diff(expected, actual)
                      << "(./dev golden --update rewrites " << expected_path.string() << ")";
    }

  private:
    std::string screen_;
    fs::path folder_;
};

// Gives the direct subfolders, or an empty list if the folder doesn't exist. A directory is listed
// in no particular order, so they are sorted to register the cases in the same order on every run.
std::vector<fs::path> folders_in(const fs::path& dir) {
    std::vector<fs::path> out;
    if (fs::is_directory(dir)) {
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (entry.is_directory()) {
                out.push_back(entry.path());
            }
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(GoldenDiff, ShowsWhichLinesDifferAndTheBlanksAtTheirEnds) {
    const struct {
        const char* name;
        std::string expected;
        std::string actual;
        std::string diff;
    } cases[] = {
        {"a changed line among kept ones", "a\nb\nc\n", "a\nB\nc\n",
         "  |a|\n- |b|\n+ |B|\n  |c|\n"},
        {"a line gone and one added", "a\nb\n", "b\nc\n", "- |a|\n  |b|\n+ |c|\n"},
        {"blanks at a line's end", "x \n", "x\n", "- |x |\n+ |x|\n"},
        {"only the final newline", "x\n", "x",
         "  |x|\n(expected.txt ends with a newline, the screen does not)\n"},
        {"nothing expected yet", "", "x", "+ |x|\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The two heading lines are the same for each case, so the table leaves them out and they
        // are added here.
        EXPECT_EQ(line_diff(c.expected, c.actual), "--- expected.txt\n+++ the screen\n" + c.diff);
    }
}

// The update mode over copies of one case: a stale expected.txt fails with its diff, then is
// rewritten to what the screen shows, and one that already matches is left as it is.
TEST(GoldenUpdate, RewritesWhatDiffersAndNothingElse) {
    const fs::path source =
        fs::path(korvanta_test_source_dir()) / "tests" / "golden" / "keys" / "budget_without_limit";
    const std::string input = read_text(source / "input.json");
    const std::string shown = read_text(source / "expected.txt");
    TempDir root;
    // The first line already agrees with the screen and the second doesn't, so the diff must show
    // a kept line as well as a changed one.
    const fs::path stale = root.write("keys/stale/expected.txt", "Бюджет роутера\nстарое\n");
    root.write("keys/stale/input.json", input);
    const fs::path same = root.write("keys/same/expected.txt", shown);
    root.write("keys/same/input.json", input);
    // The time of the last write is noted because rewriting the file with the same text would
    // leave its content equal. The time would give it away.
    const auto same_written = fs::last_write_time(same);

    const auto run = [&](bool update) {
        Environment env{{"LANG", "C.UTF-8"}, {"KORVANTA_GOLDEN_DIR", root.path().string()}};
        if (update) {
            env["KORVANTA_GOLDEN_UPDATE"] = "1";
        }
        // Runs this very test binary as a second process with its own environment. The filter
        // "Golden.*" needs the dot right after the name, so GoldenUpdate isn't picked and the test
        // doesn't start itself again.
        return run_program({fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=Golden.*"},
                           env);
    };
    const RunResult compared = run(false);
    EXPECT_NE(compared.exit_code, 0) << compared.out;
    // The fragment breaks off before the closing bar of the last line, so it holds whatever
    // follows the words about the limit.
    EXPECT_NE(compared.out.find("  |Бюджет роутера|\n- |старое|\n+ |Лимит: без лимита"),
              std::string::npos)
        << compared.out;
    // A run without the flag must leave the stale file alone. Only after this check does the
    // second run update it.
    EXPECT_EQ(read_text(stale), "Бюджет роутера\nстарое\n");

    const RunResult updated = run(true);
    EXPECT_EQ(updated.exit_code, 0) << updated.out;
    EXPECT_EQ(read_text(stale), shown);
    EXPECT_EQ(fs::last_write_time(same), same_written);
    EXPECT_EQ(updated.out.find("rewrote " + same.string()), std::string::npos) << updated.out;

    // A third run, comparing again, shows that the rewritten file is one the case passes with.
    const RunResult again = run(false);
    EXPECT_EQ(again.exit_code, 0) << again.out;
}

// Runs as an initializer, before main, since GoogleTest wants dynamic tests registered before
// RUN_ALL_TESTS. Filters then apply to these cases as to any other test.
const bool REGISTERED = [] {
    for (const fs::path& screen : folders_in(golden_root())) {
        for (const fs::path& folder : folders_in(screen)) {
            // A folder without an input.json is passed over and doesn't become a failing case.
            if (!fs::exists(folder / "input.json")) {
                continue;
            }
            const std::string name = screen.filename().string() + "/" + folder.filename().string();
            ::testing::RegisterTest("Golden", name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                                    [s = screen.filename().string(), folder]() -> ::testing::Test* {
                                        // GoogleTest deletes the object after running it. The
                                        // factory is called much later than this loop, so it holds
                                        // the screen's name and the folder as copies.
                                        return new GoldenCase(s, folder);
                                    });
        }
    }
    return true;
}();

}  // namespace
}  // namespace korvanta::test

// The monitoring plugin's line, and the waybar and tmux forms of the figures, from figures
// and conditions set up by hand.
#include "core/services/monitoring.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/perfdata.hpp"

namespace korvanta {
namespace {

using json = nlohmann::json;
using services::AlertSeverity;
using services::Condition;
using services::ConditionState;
using test::parse_plugin_line;

// A fresh set of amounts with budget left unset, so a test adds or resets what its case needs. The
// age of 42 s lies well under the 1800 s critical limit, so these figures count as current.
StatusFigures sample_figures() {
    StatusFigures f;
    f.month_rub = Decimal::parse("1851.53");
    f.figures_at = parse_iso_dt("2025-03-03T12:00:00Z");
    f.today_rub = Decimal::parse("191.39");
    f.forecast_rub = Decimal::parse("24737.65");
    f.hour_rub = Decimal::parse("83.1");
    f.age_seconds = 42;
    return f;
}

// Builds the budget from decimal strings. The remainder stops at zero once spending reaches the
// limit: 70000 against 50000 leaves 0, not -20000. A limit of "0" stands for no limit in the cases
// below.
BudgetInfo budget(const char* spend, const char* limit = "50000") {
    const Decimal s = Decimal::parse(spend);
    const Decimal l = Decimal::parse(limit);
    return BudgetInfo({.spend_limit_rub = l,
                       .spend_rub = s,
                       .remaining_rub = s < l ? l - s : Decimal(0),
                       .window = "month"});
}

// A condition already in force. The id matters as well as the severity: the checks below expect
// budget crossings known by a "budget:" id to be treated apart from availability and key ones.
Condition holds(const char* id, AlertSeverity severity, const std::string& text) {
    return {.id = id,
            .severity = severity,
            .state = ConditionState::holds,
            .text = text,
            .value = "",
            .threshold = ""};
}

TEST(CheckLine, PerformanceDataHoldsEachKnownFigureOnceInTheConventionsForm) {
    StatusFigures f = sample_figures();
    f.budget = budget("1850");
    MonitorView view;
    // The view keeps a pointer to f, not a copy, so the resets further down show in the next
    // check_result without setting the view up again. f must outlive the view.
    view.figures = &f;
    view.availability_pct = 99.6;
    view.refreshed = true;
    const CheckVerdict verdict = check_result(view, {});
    EXPECT_EQ(verdict.state, CheckState::ok);
    // rfind with position 0 can match at the very start only, so a result of 0 means "begins
    // with".
    EXPECT_EQ(verdict.line.rfind("KORVANTA OK - ", 0), 0u) << verdict.line;
    const auto line = parse_plugin_line(verdict.line);
    EXPECT_TRUE(line.one_line);
    // Seven labels counted here and seven looked up below, so a figure added to the line fails
    // this test until it is listed too.
    ASSERT_EQ(line.perf.size(), 7u) << verdict.line;
    const auto expect = [&](const std::string& label, double value, const char* uom,
                            const char* warn, const char* crit, const char* min, const char* max) {
        SCOPED_TRACE(label);
        // A failed ASSERT returns from the lambda alone: at() is not reached for a missing label,
        // and the remaining labels are still checked.
        ASSERT_TRUE(line.perf.contains(label));
        const auto& p = line.perf.at(label);
        EXPECT_DOUBLE_EQ(p.value, value);
        EXPECT_EQ(p.uom, uom);
        EXPECT_EQ(p.warn, warn);
        EXPECT_EQ(p.crit, crit);
        EXPECT_EQ(p.min, min);
        EXPECT_EQ(p.max, max);
    };
    expect("month_rub", 1851.53, "", "", "", "0", "");
    expect("today_rub", 191.39, "", "", "", "0", "");
    expect("forecast_rub", 24737.65, "", "", "", "0", "");
    expect("hour_rub", 83.10, "", "", "", "0", "");
    // 1850 of 50000 is 3.7 %. The 90 and 100 are the limits in force when the caller passes an
    // empty CheckLimits.
    expect("budget_pct", 3.7, "%", "90", "100", "0", "100");
    // Availability has a warning limit and no critical one, hence the empty field.
    expect("availability_pct", 99.6, "%", "95", "", "0", "100");
    expect("age_s", 42, "s", "", "1800", "0", "");
    // The amounts as the convention writes numbers: a point, no exponent, to the kopeck.
    EXPECT_NE(verdict.line.find("'hour_rub'=83.10;"), std::string::npos) << verdict.line;

    // An unknown figure is left out, not written as zero.
    f.today_rub.reset();
    f.hour_rub.reset();
    f.budget.reset();
    view.availability_pct.reset();
    const auto sparse = parse_plugin_line(check_result(view, {}).line);
    // Seven figures less the four just reset leaves month_rub, forecast_rub and age_s.
    EXPECT_EQ(sparse.perf.size(), 3u);
    for (const char* gone : {"today_rub", "hour_rub", "budget_pct", "availability_pct"}) {
        EXPECT_FALSE(sparse.perf.contains(gone)) << gone;
    }
    // Beyond what a float reader holds, an amount is left out rather than cut.
    f.month_rub = Decimal::parse("1E+40");
    // 1E+40 lies above the largest single-precision float, about 3.4E+38.
    EXPECT_FALSE(parse_plugin_line(check_result(view, {}).line).perf.contains("month_rub"));
}

TEST(CheckLine, TheWorstConditionThatHoldsDecidesAndIsNamed) {
    const Condition availability =
        holds("availability", AlertSeverity::warning, "доступность 91,0 % ниже 95 %");
    const Condition key =
        holds("key:sk-1:100", AlertSeverity::critical, "ключ «staging» исчерпал лимит");
    const Condition info = holds("budget:50", AlertSeverity::info, "бюджет: 50 %");
    // The engine's own budget crossing: the check's percentages replace it.
    const Condition engine_budget = holds("budget:90", AlertSeverity::warning, "бюджет: 90 %");
    const struct {
        const char* name;
        std::optional<BudgetInfo> budget;
        std::vector<Condition> conditions;
        // Empty limits keep 90 and 100. With a warning at 96, spending 47500 of 50000 is 95 % and
        // stays OK even though the engine's 90 % condition holds; with a warning at 1, the 3.7 %
        // of 1850 is enough to warn.
        CheckLimits limits;
        CheckState state;
        std::string text;  // what the line's text must hold
    } cases[] = {
        {"nothing holds",
         budget("100"),
         {},
         {},
         CheckState::ok,
         "расходы за месяц 1 851,53 ₽"},
        {"an info condition alone", budget("100"), {info}, {}, CheckState::ok, "расходы за месяц"},
        {"budget at the warning",
         budget("46000"),
         {},
         {},
         CheckState::warning,
         "бюджет израсходован на 92,0 % (порог 90 %)"},
        {"budget at the critical",
         budget("50000"),
         {},
         {},
         CheckState::critical,
         "бюджет израсходован на 100,0 % (критический порог 100 %)"},
        {"own percentages over the engine's",
         budget("47500"),
         {engine_budget},
         {.warning_pct = Decimal(96), .critical_pct = Decimal::parse("99.5")},
         CheckState::ok,
         "расходы за месяц"},
        {"own lower percentages",
         budget("1850"),
         {},
         {.warning_pct = Decimal(1), .critical_pct = Decimal(50)},
         CheckState::warning,
         "(порог 1 %)"},
        {"no limit, no budget verdict",
         budget("99999", "0"),
         {},
         {},
         CheckState::ok,
         "расходы за месяц"},
        {"availability",
         std::nullopt,
         {availability},
         {},
         CheckState::warning,
         "доступность 91,0 % ниже 95 %"},
        {"critical over warning",
         budget("46000"),
         {availability, key},
         {},
         CheckState::critical,
         "ключ «staging» исчерпал лимит"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StatusFigures f = sample_figures();
        // Replaces the budget for each row; std::nullopt leaves the verdict to the conditions
        // alone.
        f.budget = c.budget;
        MonitorView view;
        view.figures = &f;
        view.conditions = c.conditions;
        view.refreshed = true;
        const CheckVerdict verdict = check_result(view, c.limits);
        EXPECT_EQ(verdict.state, c.state);
        const auto line = parse_plugin_line(verdict.line);
        // The word in the line is derived from the expected state, so the text and the returned
        // state cannot drift apart unnoticed.
        EXPECT_EQ(line.text.rfind("KORVANTA " + std::string(check_word(c.state)) + " - ", 0), 0u)
            << line.text;
        EXPECT_NE(line.text.find(c.text), std::string::npos) << line.text;
        // Picks out the "critical over warning" row, the one with two conditions. Its budget is at
        // 92 %, so two warnings compete with the critical key. Another row with two conditions
        // would come under these checks as well.
        if (c.conditions.size() == 2) {
            // Only the worst are named: neither the warning condition nor the budget's.
            EXPECT_EQ(line.text.find("доступность"), std::string::npos) << line.text;
            EXPECT_EQ(line.text.find("бюджет"), std::string::npos) << line.text;
        }
    }
    // No row of the table ends in the unknown state, so its word is checked here.
    EXPECT_EQ(check_word(CheckState::unknown), "UNKNOWN");
}

TEST(CheckLine, NoFiguresOldFiguresAndTheStoreAloneAreToldInTheText) {
    // With no figures set there is nothing to judge: the state is unknown, and no performance data
    // is written at all.
    MonitorView none;
    const CheckVerdict nothing = check_result(none, {});
    EXPECT_EQ(nothing.state, CheckState::unknown);
    const auto empty = parse_plugin_line(nothing.line);
    EXPECT_EQ(empty.text.rfind("KORVANTA UNKNOWN - ", 0), 0u);
    EXPECT_TRUE(empty.perf.empty());

    StatusFigures f = sample_figures();
    // 31 minutes is 1860 s, just past the default limit of 1800 s.
    f.age_seconds = std::int64_t{31} * 60;
    MonitorView old;
    old.figures = &f;
    const CheckVerdict stale = check_result(old, {});
    EXPECT_EQ(stale.state, CheckState::unknown);
    const auto stale_line = parse_plugin_line(stale.line);
    EXPECT_NE(stale_line.text.find("данные устарели: 31 мин назад"), std::string::npos)
        << stale_line.text;
    // Old figures still carry their age and its limit in the performance data, though the state is
    // unknown rather than critical.
    EXPECT_EQ(stale_line.perf.at("age_s").crit, "1800");
    // A longer --max-age takes the same figures as current; the store alone says what it
    // cannot know.
    const CheckVerdict relaxed = check_result(old, {.max_age_seconds = 3600});
    EXPECT_EQ(relaxed.state, CheckState::ok);
    EXPECT_NE(relaxed.line.find("бюджет и ключи неизвестны без --refresh"), std::string::npos)
        << relaxed.line;
}

TEST(CheckLine, ServerTextStaysOneVisibleLineAndCannotStartThePerformanceData) {
    StatusFigures f = sample_figures();
    MonitorView view;
    view.figures = &f;
    view.refreshed = true;
    // The text holds what could break the line: a pipe, which starts performance data, a newline,
    // a made-up figure named x, a terminal colour sequence and, as the bytes e2 80 ae, the
    // right-to-left override U+202E.
    view.conditions = {holds("key:x:90", AlertSeverity::warning,
                             "ключ «a|b\n'x'=1;;;0 \x1b[31mred\xe2\x80\xae» близок к лимиту")};
    const CheckVerdict verdict = check_result(view, {});
    const auto line = parse_plugin_line(verdict.line);
    EXPECT_TRUE(line.one_line) << verdict.line;
    EXPECT_EQ(verdict.line.find('\x1b'), std::string::npos);
    EXPECT_EQ(verdict.line.find("\xe2\x80\xae"), std::string::npos);
    // The words after those characters must survive: the text is cleaned, not cut at the first bad
    // character.
    EXPECT_NE(line.text.find("близок к лимиту"), std::string::npos) << line.text;
    EXPECT_FALSE(line.perf.contains("x"));
    // The real figures are still found after the cleaned text, so the one separator left is the
    // line's own.
    EXPECT_TRUE(line.perf.contains("month_rub"));
    EXPECT_EQ(check_text("a|b"), "a/b");
}

TEST(StatusBars, WaybarEscapesMarkupAndCarriesClassAndPercentage) {
    StatusFigures f = sample_figures();
    const std::string hostile = "ключ <b>bold</b> & \"q\" 'a' \x07";
    const struct {
        std::vector<Condition> conditions;
        std::optional<BudgetInfo> budget;
        const char* css;
        // A whole number, capped at 100: 46250 of 50000 is 92.5 % and gives 92, while 70000 of
        // 50000 is 140 % and gives 100.
        std::optional<int> percentage;
    } cases[] = {
        {{}, std::nullopt, "ok", std::nullopt},
        {{holds("key:x:90", AlertSeverity::warning, hostile)}, budget("46250"), "warning", 92},
        {{holds("budget:100", AlertSeverity::critical, hostile),
          holds("availability", AlertSeverity::warning, "доступность")},
         budget("70000"),
         "critical",
         100},
        {{holds("budget:50", AlertSeverity::info, "половина")}, budget("25000"), "ok", 50},
        {{}, budget("5", "0"), "ok", std::nullopt},  // no limit: no percent
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.css);
        MonitorView view;
        view.figures = &f;
        view.conditions = c.conditions;
        // The budget goes in as an argument here, while check_result takes it from the figures.
        const std::string out = status_waybar(view, c.budget);
        // The first newline is also the last character, so the output is one JSON document on one
        // line.
        ASSERT_EQ(out.find('\n'), out.size() - 1) << out;
        const json doc = json::parse(out);
        EXPECT_EQ(doc["class"], c.css);
        if (c.percentage) {
            EXPECT_EQ(doc["percentage"], *c.percentage);
        } else {
            EXPECT_FALSE(doc.contains("percentage"));
        }
        EXPECT_EQ(doc["text"].get<std::string>().rfind("1 851,53 ₽", 0), 0u);
        const std::string tooltip = doc["tooltip"];
        // Both strings are checked because Waybar can read either as Pango markup, where a stray
        // angle bracket would spoil the display.
        for (const std::string& markup : {doc["text"].get<std::string>(), tooltip}) {
            EXPECT_EQ(markup.find('<'), std::string::npos) << markup;
            EXPECT_EQ(markup.find('>'), std::string::npos) << markup;
            EXPECT_EQ(markup.find('\x07'), std::string::npos) << markup;
        }
        // Applies to the rows whose first condition has the markup text; the escaped form must be
        // in the tooltip, so dropping the text would fail too.
        if (!c.conditions.empty() && c.conditions[0].text == hostile) {
            EXPECT_NE(tooltip.find("&lt;b&gt;bold&lt;/b&gt; &amp; &quot;q&quot; &apos;a&apos;"),
                      std::string::npos)
                << tooltip;
        }
    }
    // An ampersand is escaped even where it already begins an entity, so pango_text must be
    // applied once to raw text; a second pass would show the entities themselves.
    EXPECT_EQ(pango_text("a&amp;<"), "a&amp;amp;&lt;");
}

TEST(StatusBars, TmuxColoursByTheWorstConditionAndCarriesNoServerText) {
    StatusFigures f = sample_figures();
    // tmux reads #[...] as a style and #(...) in a format as a shell command to run, so a
    // condition may choose the colour but its text must stay out.
    const std::string router = "router #[fg=red]#(rm -rf ~)";
    const struct {
        std::vector<Condition> conditions;
        std::string expected;
    } cases[] = {
        {{}, "1 851,53 ₽ · 3,7 %\n"},
        {{holds("availability", AlertSeverity::warning, router)},
         "#[fg=yellow]1 851,53 ₽ · 3,7 %#[default]\n"},
        {{holds("availability", AlertSeverity::warning, router),
          holds("runout", AlertSeverity::critical, router)},
         "#[fg=red]1 851,53 ₽ · 3,7 %#[default]\n"},
        {{holds("budget:50", AlertSeverity::info, router)}, "1 851,53 ₽ · 3,7 %\n"},
    };
    for (const auto& c : cases) {
        MonitorView view;
        view.figures = &f;
        view.conditions = c.conditions;
        const std::string line = status_tmux(view, budget("1850"));
        // Compares the whole line, with its newline. A colour is closed by #[default] so that it
        // does not run into the rest of the status bar; an info condition adds no colour.
        EXPECT_EQ(line, c.expected);
        EXPECT_EQ(line.find("router"), std::string::npos);
    }
    // Staleness is a flag of its own here: the age is still 42 s. With no budget passed, the
    // percentage is left out and the stale mark takes its place.
    f.stale = true;
    MonitorView view;
    view.figures = &f;
    EXPECT_EQ(status_tmux(view, std::nullopt), "1 851,53 ₽ · устарело\n");
}

}  // namespace
}  // namespace korvanta

#include "fake_cloud_internal.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

namespace korvanta::fake {

namespace {

// Relies on unsigned arithmetic wrapping around; with signed types these products would overflow.
std::uint64_t mix(std::uint64_t x) {  // splitmix64
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

}  // namespace

// Keeps the top 53 bits, as many as a double holds exactly, and divides by 2^53. The result is at
// least 0 and below 1.
double unit(std::uint64_t x) {
    return static_cast<double>(mix(x) >> 11) / 9007199254740992.0;
}

// Dividing by the power of ten (not multiplying by its inverse) gives the double nearest
// to the decimal, so the documents read 99.6 and not 99.60000000000001.
double round_to(double value, int digits) {
    const double scale = std::pow(10.0, digits);
    return std::round(value * scale) / scale;
}

// The catalogue is stable: a larger count only appends models, and a count of 0 gives an empty
// list.
std::vector<DemoModel> make_models(int count) {
    static const DemoModel BASE[] = {
        {"qwen3-235b-a22b-instruct", "Qwen3 235B A22B Instruct", 131072, 0.42, 2.6, 0.4},
        {"deepseek-v3.1", "DeepSeek V3.1", 131072, 0.61, 3.4, 0.9},
        {"gpt-oss-120b", "gpt-oss 120B", 131072, 0.28, 1.9, 0.2},
        {"llama-3.3-70b-instruct", "Llama 3.3 70B Instruct", 131072, 0.35, 2.2, 0.3},
        {"korvanta/собеседник-8b", "Собеседник 8B", 32768, 0.12, 0.8, 0.1},
        {"glm-4.5-air", "GLM 4.5 Air", 131072, 0.38, 2.4, 0.5},
        {"mistral-small-3.2-24b", "Mistral Small 3.2 24B", 131072, 0.22, 1.4, 0.2},
        {"qwen3-coder-30b-a3b", "Qwen3 Coder 30B A3B", 262144, 0.25, 1.7, 0.3},
        {"gemma-3-27b-it", "Gemma 3 27B", 131072, 0.31, 1.8, 0.6},
        {"t-pro-it-2.0", "T-Pro 2.0", 32768, 0.44, 2.9, 0.7},
    };
    std::vector<DemoModel> models;
    for (int i = 0; i < count; ++i) {
        // The table serves first. Past its ten entries models are made up, so i = 10 becomes
        // "ft-support-11".
        if (static_cast<std::size_t>(i) < std::size(BASE)) {
            models.push_back(BASE[i]);
            continue;
        }
        char id[64];
        std::snprintf(id, sizeof id, "ft-support-%02d", i + 1);
        // Multiples of 7919 lie far enough apart that h, h + 1 and h + 2 are not reused by the
        // next model. The figures fall in 0.1 to 0.6 s, 0.6 to 3.6 s and 0 to 1.5 percent.
        const auto h = static_cast<std::uint64_t>(i) * 7919;
        models.push_back({id, std::string("Дообученная модель ") + std::to_string(i + 1), 32768,
                          0.1 + 0.5 * unit(h), 0.6 + 3.0 * unit(h + 1), 1.5 * unit(h + 2)});
    }
    return models;
}

// --- calendar -------------------------------------------------------------------

namespace {

struct Civil {
    int year;
    unsigned month;
    unsigned day;
};

// Counts days from 1970-01-01, which is day 0.
Civil civil_from_days(std::int64_t days) {
    const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
    return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
            static_cast<unsigned>(ymd.day())};
}

// The ok() check turns away dates that do not exist, such as 30 February, which sys_days would
// otherwise carry into March.
std::optional<std::int64_t> days_from_civil(int year, unsigned month, unsigned day) {
    const std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{month},
                                          std::chrono::day{day}};
    if (!ymd.ok()) {
        return std::nullopt;
    }
    return std::chrono::sys_days{ymd}.time_since_epoch().count();
}

}  // namespace

// The division rounds toward zero, so the day is right for times from 1970 on. The optional can be
// dereferenced because each month has a first day.
std::int64_t month_start(std::int64_t t) {
    const Civil c = civil_from_days(t / SECONDS_PER_DAY);
    return *days_from_civil(c.year, c.month, 1) * SECONDS_PER_DAY;
}

// The result is later than t even when t is itself a month's first second; split_periods needs
// that to advance. December moves to January of the next year.
std::int64_t next_month_start(std::int64_t t) {
    const Civil c = civil_from_days(t / SECONDS_PER_DAY);
    const bool december = c.month == 12;
    return *days_from_civil(december ? c.year + 1 : c.year, december ? 1 : c.month + 1, 1) *
           SECONDS_PER_DAY;
}

namespace {

std::string date_text(std::int64_t t) {
    const Civil c = civil_from_days(t / SECONDS_PER_DAY);
    char out[16];
    std::snprintf(out, sizeof out, "%04d-%02u-%02u", c.year, c.month, c.day);
    return out;
}

std::string month_text(std::int64_t t) {
    return date_text(t).substr(0, 7);
}

}  // namespace

// For s = 33,300 the parts are 9 hours, 555 % 60 = 15 minutes and 0 seconds. Times carry no
// fraction, so micro only appends zeros for the longer format.
std::string iso_z(std::int64_t t, bool micro) {
    const std::int64_t s = t % SECONDS_PER_DAY;
    char out[48];
    std::snprintf(out, sizeof out, "%sT%02d:%02d:%02d%sZ", date_text(t).c_str(),
                  static_cast<int>(s / 3600), static_cast<int>(s / 60 % 60),
                  static_cast<int>(s % 60), micro ? ".000000" : "");
    return out;
}

// Reads YYYY-MM-DD, optionally followed by THH:MM[:SS[.fff]] and a Z; seconds since 1970.
std::optional<std::int64_t> parse_time(std::string_view text) {
    // Reads exactly n digits and refuses a text that ends early, so a successful read also proves
    // that the text reaches pos + n.
    auto digits = [&](std::size_t pos, std::size_t n) -> std::optional<int> {
        if (pos + n > text.size()) {
            return std::nullopt;
        }
        int value = 0;
        for (std::size_t i = pos; i < pos + n; ++i) {
            if (text[i] < '0' || text[i] > '9') {
                return std::nullopt;
            }
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    const auto year = digits(0, 4);
    const auto month = digits(5, 2);
    const auto day = digits(8, 2);
    // The digit reads are tested first: once day is present the text has at least 10 characters,
    // and indexes 4 and 7 exist.
    if (!year || !month || !day || text[4] != '-' || text[7] != '-') {
        return std::nullopt;
    }
    const auto days =
        days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
    if (!days || *year < 1970) {
        return std::nullopt;
    }
    std::int64_t seconds = *days * SECONDS_PER_DAY;
    if (text.size() == 10) {
        return seconds;
    }
    const auto hour = digits(11, 2);
    const auto minute = digits(14, 2);
    // At least 11 characters are known here, so index 10 can be read. Index 13 is tested after
    // minute, whose success proves 16 characters.
    if (text[10] != 'T' || !hour || !minute || text[13] != ':' || *hour > 23 || *minute > 59) {
        return std::nullopt;
    }
    seconds += *hour * 3600 + *minute * 60;
    std::size_t pos = 16;
    if (pos < text.size() && text[pos] == ':') {
        const auto second = digits(pos + 1, 2);
        if (!second || *second > 59) {
            return std::nullopt;
        }
        seconds += *second;
        pos += 3;
        // The fraction is skipped, not rounded: 12:00:00.999 reads as 12:00:00.
        if (pos < text.size() && text[pos] == '.') {
            ++pos;
            while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
                ++pos;
            }
        }
    }
    if (pos < text.size() && text[pos] == 'Z') {
        ++pos;
    }
    // Leftover text fails the parse, so an offset such as "+03:00" is refused rather than read as
    // UTC.
    if (pos != text.size()) {
        return std::nullopt;
    }
    return seconds;
}

// --- the cost model --------------------------------------------------------------
//
// Each router spends at its own hourly rate, scaled per calendar day by a factor drawn
// from the date (quieter at weekends). Every figure, in billing and in the gateway,
// derives from the cost between two instants, so the services agree with each other
// and the month's total grows while the dashboard watches.

namespace {

// A day's spend as a share of the router's hourly rate, in the same few per cent from one
// month to the next, so that last month to this day, the forecast's back-test and today's
// figures all compare like with like: a working week with a dip at the weekend, a little
// noise from the date, and a slow swell over the year with no step at New Year, so that the
// history screen's 90 days show a weekly rhythm on a gentle slope.
std::int64_t day_factor_permille(std::int64_t day, std::uint64_t seed) {
    // Sunday first: 1970-01-01 was a Thursday.
    static constexpr std::int64_t WEEKDAY_PERMILLE[] = {780, 1040, 1080, 1070, 1060, 990, 800};
    const std::int64_t weekday = (day + 4) % 7;
    const std::int64_t noise =
        960 + static_cast<std::int64_t>(mix(static_cast<std::uint64_t>(day) ^ (seed << 20)) % 81);
    constexpr double DAYS_PER_YEAR = 365.25;
    const double phase = 2.0 * std::numbers::pi * static_cast<double>(day) / DAYS_PER_YEAR;
    const auto swell = static_cast<std::int64_t>(std::lround(1000.0 + 80.0 * std::sin(phase)));
    return WEEKDAY_PERMILLE[weekday] * noise / 1000 * swell / 1000;
}

}  // namespace

std::int64_t cost_nano(const DemoRouter& router, std::int64_t t0, std::int64_t t1) {
    // Time before 1970 costs nothing, and an empty or reversed span returns 0 below.
    t0 = std::max<std::int64_t>(t0, 0);
    if (t1 <= t0) {
        return 0;
    }
    std::int64_t total = 0;
    // The last day comes from t1 - 1 because t1 is exclusive: a span ending at midnight must not
    // touch the next day.
    for (std::int64_t day = t0 / SECONDS_PER_DAY; day <= (t1 - 1) / SECONDS_PER_DAY; ++day) {
        // From 82,800 to 90,000, 23:00 to 01:00, the overlaps are 3600 s on day 0 and 3600 s on
        // day 1. Each day is truncated on its own, so costs of spans cut at midnight add up
        // exactly to the cost of the whole.
        const std::int64_t overlap =
            std::min(t1, (day + 1) * SECONDS_PER_DAY) - std::max(t0, day * SECONDS_PER_DAY);
        total +=
            overlap * router.nano_per_hour / 3600 * day_factor_permille(day, router.seed) / 1000;
    }
    return total;
}

// The shares add up to 100, but each is rounded down, so the metrics can total a few nano less
// than the cost: 101 splits into 55, 35, 8 and 2.
std::int64_t metric_nano(std::int64_t cost, const BillingMetric& metric) {
    return cost * metric.share_pct / 100;
}

// Uses the same division as the billing quantity, so equal costs give equal counts. The table's
// order must match the fields of Tokens. A cost of 42 RUB gives 385,000 input, 61,250 output,
// 224,000 cache-read and 11,200 cache-write tokens.
Tokens tokens_for(std::int64_t cost) {
    return {metric_nano(cost, BILLING_METRICS[0]) / BILLING_METRICS[0].nano_per_unit,
            metric_nano(cost, BILLING_METRICS[1]) / BILLING_METRICS[1].nano_per_unit,
            metric_nano(cost, BILLING_METRICS[2]) / BILLING_METRICS[2].nano_per_unit,
            metric_nano(cost, BILLING_METRICS[3]) / BILLING_METRICS[3].nano_per_unit};
}

// The periods cover t0 to t1 in order and without gaps; an empty or reversed span gives none.
std::vector<Period> split_periods(std::int64_t t0, std::int64_t t1, std::string_view group) {
    std::vector<Period> periods;
    if (group == "day") {
        for (std::int64_t cursor = t0; cursor < t1;) {
            // The first and last days may be partial: 18:00 on the 1st to 06:00 on the 3rd gives
            // pieces of 6, 24 and 6 hours.
            const std::int64_t end = std::min(t1, (cursor / SECONDS_PER_DAY + 1) * SECONDS_PER_DAY);
            periods.push_back({cursor, end, date_text(cursor)});
            cursor = end;
        }
    } else if (group == "month") {
        for (std::int64_t cursor = t0; cursor < t1;) {
            const std::int64_t end = std::min(t1, next_month_start(cursor));
            periods.push_back({cursor, end, month_text(cursor)});
            cursor = end;
        }
    } else if (t0 < t1) {
        // Any other group name is accepted and gives one period, labelled with its first day.
        periods.push_back({t0, t1, date_text(t0)});
    }
    return periods;
}

}  // namespace korvanta::fake

namespace korvanta::fake {

// --- the alerts scenario ---------------------------------------------------------

namespace {

// "1234.567890123": nano-roubles as a plain decimal text, the store's form.
std::string rub_text(std::int64_t nano) {
    char out[48];
    std::snprintf(out, sizeof out, "%lld.%09lld", static_cast<long long>(nano / NANO),
                  static_cast<long long>(nano % NANO));
    return out;
}

// The store's form of a moment: "2027-01-03T10:03:00+00:00".
std::string store_time(std::int64_t t) {
    std::string text = iso_z(t);
    text.pop_back();
    return text + "+00:00";
}

}  // namespace

std::int64_t Surge::nano(std::int64_t t0, std::int64_t t1) const {
    const auto total = [&](std::int64_t t) {
        const std::int64_t elapsed = std::clamp<std::int64_t>(t - start, 0, SURGE_SECONDS);
        return limit_rub * NANO / 1000 * SURGE_PERMILLE * elapsed / SURGE_SECONDS;
    };
    return t1 > t0 ? total(t1) - total(t0) : 0;
}

Surge surge_from(std::int64_t t) {
    const std::int64_t spent = cost_nano(ROUTERS[0], month_start(t), t);
    // Rounded up, so that the share spent stays just under half.
    const std::int64_t limit_nano = spent * 1000 / SURGE_START_PERMILLE;
    return Surge{.start = t, .limit_rub = std::max<std::int64_t>(1, limit_nano / NANO + 1)};
}

std::string demo_seed_sql(std::int64_t t) {
    std::string sql = "BEGIN;\n";
    const std::int64_t then = t - std::int64_t{57} * 60;
    if (month_start(then) == month_start(t)) {
        const std::string at = store_time(then);
        sql += "INSERT INTO consumption_snapshots (created_at, period, amount_rub) VALUES ('" + at +
               "', '" + at + "', '" + rub_text(cost_nano(ROUTERS[0], month_start(then), then)) +
               "');\n";
    }
    const std::int64_t today = t / SECONDS_PER_DAY * SECONDS_PER_DAY;
    for (int back = 30; back >= 1; --back) {
        const std::int64_t from = today - back * SECONDS_PER_DAY;
        std::int64_t nano = 0;
        for (const DemoRouter& router : ROUTERS) {
            nano += cost_nano(router, from, from + SECONDS_PER_DAY);
        }
        sql += "INSERT OR IGNORE INTO history (timestamp, amount_rub) VALUES ('" +
               store_time(from) + "', '" + rub_text(nano) + "');\n";
    }
    return sql + "COMMIT;\n";
}

std::string demo_store_seed(std::string_view scenario) {
    if (scenario != "alerts") {
        return {};
    }
    return demo_seed_sql(std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count());
}

}  // namespace korvanta::fake

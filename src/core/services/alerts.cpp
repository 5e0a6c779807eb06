#include "core/services/alerts.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "core/config/config.hpp"
#include "core/files/fileio.hpp"
#include "core/files/syserror.hpp"
#include "core/json/json_read.hpp"
#include "core/services/data_service.hpp"
#include "core/services/forecast.hpp"

namespace korvanta::services {

namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::sys_days;

constexpr std::int64_t HOUR_MICROS = std::int64_t{3'600} * 1'000'000;
constexpr std::int64_t DAY_MICROS = 24 * HOUR_MICROS;
// The spike's baseline: the days before today among these, and no fewer with spend than this.
constexpr int BASELINE_DAYS = 30;
constexpr std::size_t MIN_BASELINE_DAYS = 7;

// The whole part of a value that is not below zero, in digits: 99.99 gives "99".
std::string floor_digits(const Decimal& value) {
    const Decimal::Parts parts = value.parts();
    if (parts.negative || parts.digits == "0") {
        return "0";
    }
    if (parts.exponent >= 0) {
        return parts.digits + std::string(static_cast<std::size_t>(parts.exponent), '0');
    }
    const auto cut = static_cast<std::size_t>(-parts.exponent);
    return cut >= parts.digits.size() ? "0" : parts.digits.substr(0, parts.digits.size() - cut);
}

// What share of `whole` `part` is, in whole percent cut down: 89.99 % shows as "89%", so the
// text never claims a threshold the figure has not reached.
std::string whole_percent(const Decimal& part, const Decimal& whole) {
    return floor_digits((part * Decimal(100)).divided_by(whole)) + "%";
}

std::string share_of(const Decimal& limit, int percent) {
    return (limit * Decimal(percent)).divided_by(std::int64_t{100}).to_string();
}

// "04.01 14:20" in the local time of the machine: the user reads it against their own clock.
std::string local_day_and_time(const Timestamp& at) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(at.to_sys()));
    std::tm local{};
    if (localtime_r(&tt, &local) == nullptr) {
        return at.to_utc().to_string();
    }
    char buf[32];
    const std::size_t n = std::strftime(buf, sizeof buf, "%d.%m %H:%M", &local);
    return std::string(buf, n);
}

// Text from the server made visible; most of it is printable ASCII, which stays as it is.
std::string shown(std::string_view text) {
    const bool plain = std::all_of(text.begin(), text.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c >= 0x20 && c < 0x7F;
    });
    return plain ? std::string(text) : visible(text);
}

Condition make(std::string id, AlertSeverity severity, ConditionState state, std::string text = {},
               std::string value = {}, std::string threshold = {}) {
    return Condition{.id = std::move(id),
                     .severity = severity,
                     .state = state,
                     .text = std::move(text),
                     .value = std::move(value),
                     .threshold = std::move(threshold)};
}

ConditionState state_of(bool holds) {
    return holds ? ConditionState::holds : ConditionState::clear;
}

AlertSeverity budget_severity(int percent) {
    return percent >= 100  ? AlertSeverity::critical
           : percent >= 90 ? AlertSeverity::warning
                           : AlertSeverity::info;
}

std::vector<int> thresholds_of(const AlertSettings& settings) {
    std::vector<int> thresholds = settings.budget_thresholds;
    std::erase_if(thresholds, [](int n) { return n <= 0; });
    std::sort(thresholds.begin(), thresholds.end());
    thresholds.erase(std::unique(thresholds.begin(), thresholds.end()), thresholds.end());
    return thresholds;
}

void budget_conditions(const AlertInputs& in, const AlertSettings& settings,
                       std::vector<Condition>& out) {
    for (const int n : thresholds_of(settings)) {
        std::string id = "budget:" + std::to_string(n);
        if (!in.budget) {
            out.push_back(make(std::move(id), budget_severity(n), ConditionState::unknown));
            continue;
        }
        const Decimal& limit = in.budget->spend_limit_rub();
        const Decimal& spend = in.budget->spend_rub();
        if (limit.is_zero()) {
            out.push_back(make(std::move(id), budget_severity(n), ConditionState::clear, {},
                               spend.to_string()));
            continue;
        }
        const std::string threshold = share_of(limit, n);
        const bool holds = spend * Decimal(100) >= limit * Decimal(n);
        out.push_back(make(std::move(id), budget_severity(n), state_of(holds),
                           "Бюджет роутера: израсходовано " + whole_percent(spend, limit) + " (" +
                               format_rub(spend) + " из " + format_rub(limit) + ")",
                           spend.to_string(), threshold));
    }
}

Condition forecast_condition(const AlertInputs& in) {
    if (!in.budget) {
        return make("forecast", AlertSeverity::warning, ConditionState::unknown);
    }
    const Decimal& limit = in.budget->spend_limit_rub();
    if (limit.is_zero()) {
        return make("forecast", AlertSeverity::warning, ConditionState::clear);
    }
    if (!in.forecast) {
        return make("forecast", AlertSeverity::warning, ConditionState::unknown, {}, {},
                    limit.to_string());
    }
    // With the budget's reset known the forecast runs to it, and says so.
    const bool to_reset = in.budget->resets_at() && *in.budget->resets_at() > in.now;
    return make("forecast", AlertSeverity::warning, state_of(*in.forecast > limit),
                std::string(to_reset ? "Прогноз до сброса бюджета " : "Прогноз на месяц ") +
                    format_rub(*in.forecast) + " больше бюджета " + format_rub(limit),
                in.forecast->to_string(), limit.to_string());
}

Condition runout_condition(const AlertInputs& in) {
    if (!in.budget) {
        return make("runout", AlertSeverity::critical, ConditionState::unknown);
    }
    if (in.budget->spend_limit_rub().is_zero()) {
        return make("runout", AlertSeverity::critical, ConditionState::clear);
    }
    if (!in.hour_spend) {
        return make("runout", AlertSeverity::critical, ConditionState::unknown);
    }
    const std::optional<Timestamp> at = budget_runout(in);
    const Decimal hours_left =
        at ? Decimal((at->to_sys() - in.now.to_sys()).count()).divided_by(HOUR_MICROS) : Decimal();
    const bool holds = at && (at->to_sys() - in.now.to_sys()).count() <= DAY_MICROS;
    if (!holds) {
        return make("runout", AlertSeverity::critical, ConditionState::clear, {},
                    at ? hours_left.to_string() : std::string(), "24");
    }
    return make("runout", AlertSeverity::critical, ConditionState::holds,
                "Остаток бюджета " + format_rub(in.budget->remaining_rub()) + " при расходе " +
                    format_rub(*in.hour_spend) + " в час: бюджет закончится ≈ " +
                    local_day_and_time(*at),
                hours_left.to_string(), "24");
}

// The names seen so far, by open addressing over one small array: a node per key would cost
// more than the rest of the key's evaluation. A slot holds a name's hash and its place in
// `names`, so a probe reads no name unless the hashes match.
class SeenNames {
  public:
    explicit SeenNames(std::size_t count) : slots_(std::bit_ceil(count * 2 + 1)) {
        names_.reserve(count);
    }

    // False when the name was seen before.
    bool insert(std::string_view name) {
        const std::size_t hash = std::hash<std::string_view>{}(name);
        const auto tag = static_cast<std::uint32_t>(hash >> 32) | 1U;  // 0 marks a free slot
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            Slot& slot = slots_[i];
            if (slot.tag == 0) {
                slot = {tag, static_cast<std::uint32_t>(names_.size())};
                names_.push_back(name);
                return true;
            }
            if (slot.tag == tag && names_[slot.index] == name) {
                return false;
            }
        }
    }

  private:
    struct Slot {
        std::uint32_t tag = 0;
        std::uint32_t index = 0;
    };
    std::vector<Slot> slots_;
    std::vector<std::string_view> names_;
};

void key_conditions(const AlertInputs& in, std::vector<Condition>& out) {
    if (!in.keys) {
        return;  // no key is known: the fired ones keep their state, as unknown does
    }
    // Ten thousand keys are read at every refresh: each costs one product and two
    // comparisons, no id is built, and only a key over a threshold gets its texts.
    static const Decimal NINETY = Decimal::parse("0.9");
    SeenNames seen(in.keys->size());
    // Keys mostly share a few limits: 90 % of the one before, and its texts, are not worked
    // out again.
    struct {
        Decimal limit;
        Decimal ninety;
        bool texts = false;  // the three below are the limit's
        std::string rub;
        std::string ninety_text;
        std::string limit_text;
    } shared;
    for (const ApiKeyUsage& key : *in.keys) {
        // The prefix names the key in the record; two keys showing the same one are one.
        const std::string& raw = key.prefix().empty() ? key.name() : key.prefix();
        if (!seen.insert(raw)) {
            continue;
        }
        const Decimal& limit = key.spend_limit_rub();
        const Decimal& spend = key.spend_rub();
        const std::size_t first = out.size();
        const auto add = [&](int percent, AlertSeverity severity,
                             ConditionState state) -> Condition& {
            Condition& c = out.emplace_back();
            c.severity = severity;
            c.state = state;
            c.key = out.size() - 1 == first ? shown(raw) : out[first].key;
            c.key_percent = percent;
            c.key_index = static_cast<std::size_t>(&key - in.keys->data());
            return c;
        };
        if (limit.is_zero()) {
            add(90, AlertSeverity::warning, ConditionState::clear);
            add(100, AlertSeverity::critical, ConditionState::clear);
            continue;
        }
        const auto compare = [&](int percent, AlertSeverity severity, bool reached) {
            Condition& c = add(percent, severity, state_of(reached));
            if (c.state != ConditionState::holds) {
                return;
            }
            if (!shared.texts) {
                shared.rub = format_rub(limit);
                shared.ninety_text = shared.ninety.to_string();
                shared.limit_text = limit.to_string();
                shared.texts = true;
            }
            const std::string name = shown(key.name().empty() ? key.prefix() : key.name());
            // Both of a key's conditions may hold at once: each names its own threshold.
            c.text = "Ключ " + name + ": израсходовано " + whole_percent(spend, limit) +
                     " лимита (" + format_rub(spend) + " из " + shared.rub + "), порог " +
                     (percent == 100 ? "100" : "90") + "%";
            c.value = spend.to_string();
            c.threshold = percent == 100 ? shared.limit_text : shared.ninety_text;
        };
        if (!limit.same_as(shared.limit)) {
            shared.limit = limit;
            shared.ninety = limit * NINETY;
            shared.texts = false;
        }
        // A limit is never below zero, so under 90 % of it is under all of it.
        const bool near = spend >= shared.ninety;
        compare(90, AlertSeverity::warning, near);
        compare(100, AlertSeverity::critical, near && spend >= limit);
    }
}

// The condition's id written into `out`, which keeps its buffer from one id to the next; a
// key's prefix cut to `max_key_chars`.
void write_condition_id(std::string& out, const Condition& condition,
                        std::size_t max_key_chars = std::string::npos) {
    if (condition.key_percent == 0) {
        out.assign(condition.id);
        return;
    }
    out.assign("key:");
    out += utf8_prefix(condition.key, max_key_chars);
    out += ':';
    out += std::to_string(condition.key_percent);
}

// The median day's spend among the stored days of the 30 before today; absent with fewer
// than 7 of them that had any spend. An even count takes the mean of the two middle days.
std::optional<Decimal> baseline_day(const AlertInputs& in) {
    const auto today = floor<days>(in.now.to_sys());
    std::map<sys_days, Decimal> stored;
    for (const HistoryPoint& point : in.history) {
        const auto day = floor<days>(point.timestamp().to_sys());
        if (day < today && day >= today - days(BASELINE_DAYS)) {
            stored.insert_or_assign(day, point.amount_rub());
        }
    }
    std::vector<Decimal> amounts;
    amounts.reserve(stored.size());
    std::size_t with_spend = 0;
    for (const auto& [day, amount] : stored) {
        amounts.push_back(amount);
        with_spend += amount.is_zero() ? 0 : 1;
    }
    if (with_spend < MIN_BASELINE_DAYS) {
        return std::nullopt;
    }
    std::sort(amounts.begin(), amounts.end(),
              [](const Decimal& a, const Decimal& b) { return a < b; });
    const std::size_t mid = amounts.size() / 2;
    if (amounts.size() % 2 == 1) {
        return amounts[mid];
    }
    return (amounts[mid - 1] + amounts[mid]).divided_by(std::int64_t{2});
}

Condition spike_condition(const AlertInputs& in, const AlertSettings& settings) {
    if (!in.hour_spend) {
        return make("spike", AlertSeverity::warning, ConditionState::unknown);
    }
    const std::optional<Decimal> day = baseline_day(in);
    if (!day) {
        // Too short a history to know what is usual: no spike can be told.
        return make("spike", AlertSeverity::warning, ConditionState::clear, {},
                    in.hour_spend->to_string());
    }
    const Decimal rate = day->divided_by(std::int64_t{24});
    const Decimal over = settings.spike_factor * rate;
    const Decimal& hour = *in.hour_spend;
    const bool holds = hour >= over && hour >= settings.spike_floor_rub;
    const Decimal threshold = over > settings.spike_floor_rub ? over : settings.spike_floor_rub;
    return make("spike", AlertSeverity::warning, state_of(holds),
                "Всплеск расходов: " + format_rub(hour) + " за последний час, обычно ≈ " +
                    format_rub(rate) + " в час",
                hour.to_string(), threshold.to_string());
}

Condition availability_condition(const AlertInputs& in, const AlertSettings& settings) {
    const std::string threshold = std::to_string(settings.availability_pct);
    if (settings.availability_pct <= 0) {
        return make("availability", AlertSeverity::warning, ConditionState::clear);
    }
    if (!in.availability_pct || !std::isfinite(*in.availability_pct)) {
        return make("availability", AlertSeverity::warning, ConditionState::unknown, {}, {},
                    threshold);
    }
    const double pct = *in.availability_pct;
    const bool holds = pct < settings.availability_pct;
    return make("availability", AlertSeverity::warning, state_of(holds),
                "Доступность роутера за 24 часа: " +
                    std::to_string(static_cast<int>(std::floor(std::clamp(pct, 0.0, 100.0)))) +
                    "% (порог " + threshold + "%)",
                Decimal::double_text(pct), threshold);
}

}  // namespace

std::string condition_id(const Condition& condition) {
    std::string id;
    write_condition_id(id, condition);
    return id;
}

std::string_view severity_word(AlertSeverity severity) {
    switch (severity) {
        case AlertSeverity::info:
            return "info";
        case AlertSeverity::warning:
            return "warning";
        case AlertSeverity::critical:
            return "critical";
    }
    return "info";
}

void fill_key_figures(std::vector<Condition>& conditions, const AlertInputs& inputs) {
    if (!inputs.keys) {
        return;
    }
    static const Decimal ninety = Decimal::parse("0.9");
    const std::vector<ApiKeyUsage>& keys = *inputs.keys;
    for (Condition& c : conditions) {
        if (c.key_percent == 0 || !c.value.empty() || c.key_index >= keys.size()) {
            continue;
        }
        const ApiKeyUsage& key = keys[c.key_index];
        c.value = key.spend_rub().to_string();
        if (!key.spend_limit_rub().is_zero()) {
            c.threshold = c.key_percent == 100 ? key.spend_limit_rub().to_string()
                                               : (key.spend_limit_rub() * ninety).to_string();
        }
    }
}

std::vector<Condition> evaluate_conditions(const AlertInputs& inputs,
                                           const AlertSettings& settings) {
    std::vector<Condition> out;
    out.reserve(settings.budget_thresholds.size() + 4 +
                (inputs.keys ? inputs.keys->size() * 2 : 0));
    budget_conditions(inputs, settings, out);
    out.push_back(forecast_condition(inputs));
    out.push_back(runout_condition(inputs));
    key_conditions(inputs, out);
    out.push_back(spike_condition(inputs, settings));
    out.push_back(availability_condition(inputs, settings));
    return out;
}

std::optional<Timestamp> budget_runout(const AlertInputs& inputs) {
    if (!inputs.budget || !inputs.hour_spend || inputs.budget->spend_limit_rub().is_zero() ||
        !(*inputs.hour_spend > Decimal())) {
        return std::nullopt;
    }
    using namespace std::chrono;
    const SysMicros now = inputs.now.to_sys();
    const SysMicros resets = budget_resets(inputs.budget, inputs.now).to_sys();
    const std::int64_t until_end = (resets - now).count();
    // The remainder at the last hour's pace, in microseconds; beyond the budget's reset (the
    // month's end unless it says otherwise) it starts anew first.
    const Decimal left =
        (inputs.budget->remaining_rub() * Decimal(HOUR_MICROS)).divided_by(*inputs.hour_spend);
    if (left > Decimal(until_end)) {
        return std::nullopt;
    }
    const std::int64_t micros = std::stoll(floor_digits(left));
    return Timestamp::from_sys(now + microseconds(micros));
}

AlertSettings alert_settings(const Settings& settings) {
    AlertSettings out;
    out.budget_thresholds = settings.alert_budget_thresholds;
    const auto decimal = [](const std::string& text, const Decimal& fallback) {
        try {
            return Decimal::parse(text);
        } catch (const std::exception&) {
            return fallback;
        }
    };
    out.spike_factor = decimal(settings.alert_spike_factor, out.spike_factor);
    out.spike_floor_rub = decimal(settings.alert_spike_floor_rub, out.spike_floor_rub);
    if (!(out.spike_factor > Decimal())) {
        out.spike_factor = AlertSettings{}.spike_factor;
    }
    if (out.spike_floor_rub.is_negative()) {
        out.spike_floor_rub = AlertSettings{}.spike_floor_rub;
    }
    out.availability_pct = std::clamp(settings.alert_availability_pct, 0, 100);
    return out;
}

AlertInputs alert_inputs(const DashboardData& data, std::vector<HistoryPoint> history,
                         Timestamp now) {
    AlertInputs in;
    in.now = now;
    in.history = std::move(history);
    const bool live = !data.offline && data.source == FiguresSource::live;
    const bool gateway_failed =
        std::any_of(data.errors.begin(), data.errors.end(),
                    [](const SourceError& e) { return e.source == ErrorSource::gateway; });
    if (live && !gateway_failed) {
        in.budget = data.budget;
        in.keys = data.keys;
        if (data.metrics) {
            in.availability_pct = data.metrics->availability_pct();
        }
    }
    if (live && data.month_consumption) {
        // The refresh's own, from as many stored days as the panel and `status` read.
        const Consumption& month = *data.month_consumption;
        const auto forecast = data.forecast ? data.forecast
                                            : pick_forecast(month.amount_rub(), month.period(),
                                                            month_source(data), in.history);
        in.forecast = limit_forecast(forecast ? std::optional(forecast->value) : std::nullopt,
                                     month.amount_rub(), month.period(), in.budget);
    }
    in.hour_spend = data.offline ? std::nullopt : data.hour_spend;
    return in;
}

// ---------------------------------------------------------------- the record

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Far more than 100 alerts and the fired crossings of ten thousand keys take; a larger file
// is not ours.
constexpr std::size_t MAX_RECORD_SIZE = std::size_t{1} << 20;
constexpr std::size_t MAX_RECENT = 100;
// A key's prefix comes from the server: in an id it is cut, so that the record of every key
// crossing at once still fits.
constexpr std::size_t MAX_ID_CHARS = 64;
constexpr auto SPIKE_REARM = std::chrono::hours(1);

// The budget, forecast and key conditions start anew each UTC month: the budget resets.
bool monthly(std::string_view id) {
    return id.starts_with("budget:") || id == "forecast" || id.starts_with("key:");
}

bool same_utc_month(const Timestamp& a, const Timestamp& b) {
    const Timestamp ua = a.to_utc();
    const Timestamp ub = b.to_utc();
    return ua.year() == ub.year() && ua.month() == ub.month();
}

struct Fired {
    Timestamp at;
    std::optional<Timestamp> clear_since;  // the spike: seen below its threshold since then
};

struct Book {
    std::map<std::string, Fired, std::less<>> fired;
    AlertRecord record;
};

std::optional<Timestamp> timestamp_in(const json& value) {
    if (!value.is_string()) {
        return std::nullopt;
    }
    try {
        return parse_iso_dt(value.get<std::string>());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string text_in(const json& object, std::string_view key, std::size_t max_chars = 4096) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return {};
    }
    return visible(utf8_prefix(it->get<std::string>(), max_chars));
}

std::optional<AlertSeverity> severity_in(const std::string& word) {
    for (const AlertSeverity s :
         {AlertSeverity::info, AlertSeverity::warning, AlertSeverity::critical}) {
        if (severity_word(s) == word) {
            return s;
        }
    }
    return std::nullopt;
}

std::optional<Decimal> decimal_in(const json& object, std::string_view key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return std::nullopt;
    }
    try {
        return Decimal::parse(it->get<std::string>());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Whatever the file holds, only what reads as ours is kept: a hostile or damaged file gives
// an empty book, never a failure.
Book parse_book(const std::string& content) {
    Book book;
    json doc;
    try {
        // Ours nests three deep: a deeper file is not ours, and must not exhaust the stack.
        doc = read_json(content, "alerts.json", {.max_depth = 8});
    } catch (const std::exception&) {
        return book;
    }
    if (!doc.is_object()) {
        return book;
    }
    if (const auto groups = doc.find("fired"); groups != doc.end() && groups->is_array()) {
        for (const json& group : *groups) {
            if (!group.is_object() || !group.contains("at") || !group.contains("ids")) {
                continue;
            }
            const auto at = timestamp_in(group["at"]);
            if (!at || !group["ids"].is_array()) {
                continue;
            }
            for (const json& id : group["ids"]) {
                if (id.is_string()) {
                    book.fired.insert_or_assign(visible(id.get<std::string>()), Fired{*at, {}});
                }
            }
        }
    }
    if (const auto clear = doc.find("clear_since"); clear != doc.end() && clear->is_object()) {
        for (const auto& [id, since] : clear->items()) {
            const auto it = book.fired.find(visible(id));
            if (it != book.fired.end()) {
                it->second.clear_since = timestamp_in(since);
            }
        }
    }
    if (const auto budget = doc.find("last_budget"); budget != doc.end() && budget->is_object()) {
        const auto limit = decimal_in(*budget, "spend_limit_rub");
        const auto spend = decimal_in(*budget, "spend_rub");
        const auto remaining = decimal_in(*budget, "remaining_rub");
        const auto at = budget->contains("at") ? timestamp_in((*budget)["at"]) : std::nullopt;
        if (limit && spend && remaining && at) {
            try {
                book.record.last_budget = BudgetInfo({.spend_limit_rub = *limit,
                                                      .spend_rub = *spend,
                                                      .remaining_rub = *remaining,
                                                      .window = text_in(*budget, "window", 64)});
                book.record.last_budget_at = at;
            } catch (const std::exception&) {
                // A negative figure: no budget is known.
            }
        }
    }
    if (const auto recent = doc.find("recent"); recent != doc.end() && recent->is_array()) {
        for (const json& item : *recent) {
            if (book.record.recent.size() == MAX_RECENT) {
                break;
            }
            if (!item.is_object() || !item.contains("at")) {
                continue;
            }
            const auto at = timestamp_in(item["at"]);
            const auto severity = severity_in(text_in(item, "severity", 16));
            if (!at || !severity) {
                continue;
            }
            book.record.recent.push_back(Alert{.id = text_in(item, "id", MAX_ID_CHARS * 2),
                                               .severity = *severity,
                                               .text = text_in(item, "text"),
                                               .value = text_in(item, "value", 64),
                                               .at = *at,
                                               .sender = text_in(item, "sender", 16)});
        }
    }
    return book;
}

std::string book_json(const Book& book) {
    // The crossings grouped by the moment they fired: ten thousand keys crossing together
    // cost their ids and one timestamp.
    std::map<std::string, json> groups;
    json clear = json::object();
    for (const auto& [id, fired] : book.fired) {
        auto& ids = groups[fired.at.to_utc().to_string()];
        if (ids.is_null()) {
            ids = json::array();
        }
        ids.push_back(id);
        if (fired.clear_since) {
            clear[id] = fired.clear_since->to_utc().to_string();
        }
    }
    json doc = json::object();
    doc["version"] = 1;
    json fired = json::array();
    for (auto& [at, ids] : groups) {
        fired.push_back(json{{"at", at}, {"ids", std::move(ids)}});
    }
    doc["fired"] = std::move(fired);
    doc["clear_since"] = std::move(clear);
    if (book.record.last_budget && book.record.last_budget_at) {
        const BudgetInfo& b = *book.record.last_budget;
        doc["last_budget"] = json{{"spend_limit_rub", b.spend_limit_rub().to_string()},
                                  {"spend_rub", b.spend_rub().to_string()},
                                  {"remaining_rub", b.remaining_rub().to_string()},
                                  {"window", visible(b.window())},
                                  {"at", book.record.last_budget_at->to_utc().to_string()}};
    }
    json recent = json::array();
    for (const Alert& alert : book.record.recent) {
        recent.push_back(json{{"id", alert.id},
                              {"severity", severity_word(alert.severity)},
                              {"text", alert.text},
                              {"value", alert.value},
                              {"at", alert.at.to_utc().to_string()},
                              {"sender", alert.sender}});
    }
    doc["recent"] = std::move(recent);
    return doc.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// Where the record is really read and written: the file itself, or the target of a link that
// stays inside the data directory. A link leading out of it is not followed: it is replaced.
struct Target {
    fs::path path;
    bool followed_out = false;
};

Target record_target(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(file, ec))) {
        return {file, false};
    }
    const fs::path target = final_target(file);
    const fs::path dir = fs::weakly_canonical(file.parent_path(), ec);
    const fs::path target_dir = fs::weakly_canonical(target.parent_path(), ec);
    if (ec || dir != target_dir) {
        return {file, true};
    }
    return {target, false};
}

Book load_book(const fs::path& file) {
    const Target target = record_target(file);
    if (target.followed_out) {
        return {};
    }
    try {
        SmallFile small = read_small_file(target.path, MAX_RECORD_SIZE);
        if (small.status != SmallFile::Status::Read) {
            return {};
        }
        return parse_book(small.content);
    } catch (const std::exception&) {
        return {};  // unreadable: as if empty, and replaced at the next write
    }
}

void store_book(const fs::path& file, const Book& book) {
    replace_file_whole(record_target(file).path, book_json(book),
                       {.mode = 0600, .exact_mode = true});
}

// The advisory lock on alerts.lock, held while it lives. The file is never replaced (a lock
// on a replaced file would guard nothing) and never followed through a link.
class RecordLock {
  public:
    enum class Result { held, timed_out, failed };

    RecordLock(const fs::path& path, std::chrono::milliseconds wait) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            error_ = errno;
            result_ = Result::failed;
            return;
        }
        // flock, not fcntl: two descriptors of one process exclude each other too. It has no
        // timed wait, so the wait is short sleeps that grow up to 20 ms.
        const auto deadline = std::chrono::steady_clock::now() + wait;
        auto pause = std::chrono::milliseconds(1);
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) {
                error_ = errno;
                result_ = Result::failed;
                return;
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                result_ = Result::timed_out;
                return;
            }
            std::this_thread::sleep_for(
                std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
            pause = std::min(pause * 2, std::chrono::milliseconds(20));
        }
        result_ = Result::held;
    }
    ~RecordLock() {
        if (fd_ >= 0) {
            ::close(fd_);  // and with it the lock
        }
    }
    RecordLock(const RecordLock&) = delete;
    RecordLock& operator=(const RecordLock&) = delete;

    Result result() const { return result_; }
    int error() const { return error_; }

  private:
    int fd_ = -1;
    int error_ = 0;
    Result result_ = Result::failed;
};

std::string cannot_write(const fs::path& path, int error) {
    return "Не удалось записать " + path_text(path) + ": " + system_error_text(error);
}

// Runs `change` on the book under the lock and writes the book back; the error text, or "".
template <class Change>
std::string with_book(const fs::path& file, const fs::path& lock_path,
                      std::chrono::milliseconds wait, bool& timed_out, Change&& change) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) {
        return "Не удалось создать каталог " + path_text(file.parent_path()) + ": " +
               system_error_text(ec.value());
    }
    RecordLock lock(lock_path, wait);
    if (lock.result() == RecordLock::Result::timed_out) {
        timed_out = true;
        return {};
    }
    if (lock.result() == RecordLock::Result::failed) {
        return cannot_write(lock_path, lock.error());
    }
    Book book = load_book(file);
    if (!change(book)) {
        return {};
    }
    try {
        store_book(file, book);
    } catch (const std::system_error& e) {
        return cannot_write(file, e.code().value());
    }
    return {};
}

void add_recent(AlertRecord& record, const std::vector<Alert>& alerts) {
    std::vector<Alert> recent;
    recent.reserve(MAX_RECENT);
    // The new ones in the order given (told at one moment, gravest first), before the old.
    for (auto it = alerts.begin(); it != alerts.end() && recent.size() < MAX_RECENT; ++it) {
        recent.push_back(*it);
    }
    for (Alert& old : record.recent) {
        if (recent.size() == MAX_RECENT) {
            break;
        }
        recent.push_back(std::move(old));
    }
    record.recent = std::move(recent);
}

int rank(AlertSeverity severity) {
    switch (severity) {
        case AlertSeverity::critical:
            return 0;
        case AlertSeverity::warning:
            return 1;
        case AlertSeverity::info:
            return 2;
    }
    return 2;
}

}  // namespace

AlertBook::AlertBook(std::filesystem::path data_dir, std::chrono::milliseconds lock_wait)
    : file_(data_dir / "alerts.json"), lock_(data_dir / "alerts.lock"), lock_wait_(lock_wait) {}

AlertDecision AlertBook::decide(const std::vector<Condition>& conditions,
                                const std::optional<BudgetInfo>& budget, const Timestamp& now,
                                std::string_view sender) {
    AlertDecision decision;
    std::vector<Alert> crossed;
    decision.error = with_book(file_, lock_, lock_wait_, decision.lock_timed_out, [&](Book& book) {
        std::erase_if(book.fired, [&](const auto& entry) {
            return monthly(entry.first) && !same_utc_month(entry.second.at, now);
        });
        // One buffer for every id looked up: most are a clear key's, looked up and let go.
        std::string record_id;
        for (const Condition& c : conditions) {
            // The prefix is cut, not the id: a key's two conditions keep their own ids.
            write_condition_id(record_id, c, MAX_ID_CHARS);
            const std::string_view id = utf8_prefix(record_id, MAX_ID_CHARS * 2);
            const auto it = book.fired.find(id);
            if (c.state == ConditionState::holds) {
                if (it != book.fired.end()) {
                    it->second.clear_since.reset();
                    continue;
                }
                book.fired.emplace(std::string(id), Fired{now, {}});
                crossed.push_back(Alert{.id = std::string(id),
                                        .severity = c.severity,
                                        .text = c.text,
                                        .value = c.value,
                                        .at = now,
                                        .sender = std::string(sender)});
            } else if (c.state == ConditionState::clear && it != book.fired.end()) {
                // Anything but the spike re-arms at once; the spike after an hour below.
                const bool rearm = id != "spike" ||
                                   (it->second.clear_since &&
                                    now.to_sys() - it->second.clear_since->to_sys() >= SPIKE_REARM);
                if (rearm) {
                    book.fired.erase(it);
                } else if (!it->second.clear_since) {
                    it->second.clear_since = now;
                }
            }
        }
        // The gravest first: what the caps leave out is the least of it.
        std::stable_sort(crossed.begin(), crossed.end(), [](const Alert& a, const Alert& b) {
            return rank(a.severity) < rank(b.severity);
        });
        if (crossed.size() > MAX_COMMANDS) {
            decision.more = crossed.size() - MAX_COMMANDS;
            crossed.resize(MAX_COMMANDS);
        }
        add_recent(book.record, crossed);
        if (budget) {
            book.record.last_budget = budget;
            book.record.last_budget_at = now;
        }
        return true;
    });
    if (decision.error.empty() && !decision.lock_timed_out) {
        decision.send = std::move(crossed);
    } else {
        decision.more = 0;
    }
    return decision;
}

void AlertBook::note_sent(const std::vector<Alert>& alerts) {
    bool timed_out = false;
    with_book(file_, lock_, lock_wait_, timed_out, [&](Book& book) {
        add_recent(book.record, alerts);
        return true;
    });
}

AlertRecord AlertBook::read() const {
    return load_book(file_).record;
}

}  // namespace korvanta::services

/*
 * Fills in the derived part of a StatusFigures and renders it as a line of text, a JSON object or
 * Prometheus gauges. derive_status comes first: it computes the forecast, the comparison with last
 * month, the age and staleness from the raw figures, and the renderers and alert_inputs only read
 * the result. Amounts stay exact decimals up to the output, where each format has its own form for
 * a missing figure: the text and the gauges leave it out, the JSON writes null. Names that come
 * from servers pass through label_text or safe_json_string before they are printed.
 */
#include "core/services/status.hpp"

#include <algorithm>
#include <charconv>
#include <set>
#include <utility>

#include "base/text.hpp"
#include "core/services/data_service.hpp"
#include "core/services/forecast.hpp"

namespace korvanta {

namespace {

constexpr std::string_view SEPARATOR = " · ";
constexpr std::int64_t MICROS = 1'000'000;
// In microseconds, like the age it is compared with in derive_status.
constexpr std::int64_t STALE_MINIMUM = 60 * MICROS;

// An amount is a quoted string, so a JSON reader can't round it through a double; a missing one is
// a bare null. A plain Decimal converts to the optional parameter, which lets callers pass either.
std::string json_amount(const std::optional<Decimal>& amount) {
    return amount ? json_string(amount->to_string()) : "null";
}

// An exact amount as a sample value. Readers of the format parse it as a float64, and one
// beyond that range (1E+5991) is an error to some of them: it goes as the infinity of its
// sign, which every reader accepts. Underflow reads as zero everywhere and stays exact.
std::string prometheus_value(const Decimal& amount) {
    std::string text = amount.to_string();
    double value = 0;
    // from_chars reports the same error for a number too large and one too small, and leaves the
    // value alone in both cases. The sign of the decimal exponent tells them apart: 1E+5991
    // becomes +Inf, while 1E-5000 keeps its text.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc::result_out_of_range && amount.parts().exponent > 0) {
        return amount.is_negative() ? "-Inf" : "+Inf";
    }
    return text;
}

// A figure the cloud gives as a double, scaled down exactly (99.6 % -> 0.996, 391.0 ms ->
// 0.391 s) rather than through another rounding of a double.
std::string scaled_value(double value, std::int64_t divisor) {
    // Callers pass 100 to turn a percentage into a ratio and 1000 to turn milliseconds into
    // seconds.
    return prometheus_value(Decimal::from_double(value).divided_by(divisor));
}

// Counts are bare JSON numbers, unlike amounts, which are quoted.
std::string json_count(const std::optional<std::int64_t>& count) {
    return count ? std::to_string(*count) : "null";
}

std::string json_bool(bool value) {
    return value ? "true" : "false";
}

std::string seconds_text(const SysMicros& instant) {
    return Decimal(instant.time_since_epoch().count()).divided_by(MICROS).to_string();
}

// One gauge: its HELP and TYPE lines and its samples.
class Exposition {
  public:
    // Writes the header only. The format wants it once for a name, with that name's samples
    // together after it, so call it once and follow it with every sample of the gauge before
    // starting another.
    void gauge(std::string_view name, std::string_view help) {
        out_ += "# HELP ";
        out_ += name;
        out_ += ' ';
        out_ += prometheus_help(help);
        out_ += "\n# TYPE ";
        out_ += name;
        out_ += " gauge\n";
    }
    // Label values are escaped here, so callers pass them unescaped; escaping earlier would double
    // the backslashes. The value is written as given and must already be valid number text.
    void sample(std::string_view name, const std::string& value,
                const std::vector<std::pair<std::string_view, std::string>>& labels = {}) {
        out_ += name;
        if (!labels.empty()) {
            out_ += '{';
            for (std::size_t i = 0; i < labels.size(); ++i) {
                if (i > 0) {
                    out_ += ',';
                }
                out_ += labels[i].first;
                out_ += "=\"";
                out_ += prometheus_label_value(labels[i].second);
                out_ += '"';
            }
            out_ += '}';
        }
        out_ += ' ';
        out_ += value;
        out_ += '\n';
    }
    void metric(std::string_view name, std::string_view help, const std::string& value) {
        gauge(name, help);
        sample(name, value);
    }
    // A labelled gauge with one sample a row, the rows' label sets each kept once (the first);
    // nothing at all without rows.
    template <class Row, class Labels, class Value>
    void family(std::string_view name, std::string_view help, const std::vector<Row>& rows,
                const Labels& labels_of, const Value& value_of) {
        // Two samples of one name with equal labels would be the same series twice, which the
        // format does not allow. The set compares the whole label list, so rows that differ in one
        // label are both kept.
        std::set<std::vector<std::pair<std::string_view, std::string>>> seen;
        for (const Row& row : rows) {
            auto labels = labels_of(row);
            if (!seen.insert(labels).second) {
                continue;
            }
            // The size is 1 only just after the first row goes in, because repeated rows have
            // already been skipped. The header is thus written once, and not at all for an empty
            // list.
            if (seen.size() == 1) {
                gauge(name, help);
            }
            sample(name, value_of(row), labels);
        }
    }
    const std::string& text() const { return out_; }

  private:
    std::string out_;
};

// Backslash and line feed, and in a label value the double quote, escaped as the exposition
// format wants them.
std::string escape_exposition(std::string_view text, bool in_label) {
    // Works in a single pass over the source text, so a backslash added by an escape is not
    // escaped again. The quote is left alone in help text, which has no quotes around it.
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '"' && in_label) {
            out += "\\\"";
        } else {
            out += c;
        }
    }
    return out;
}

// Text from a server in a label value: everything a terminal would act on made visible (NUL
// as ^@), line feeds kept for the format's own escape.
std::string label_text(std::string_view text) {
    std::string out;
    // Cuts the text at line feeds and cleans each piece on its own, so visible() doesn't get to
    // see the line feeds. For "a\nb" it cleans "a", adds the line feed, then finds no other and
    // returns after "b". Empty text takes one pass and returns empty.
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find('\n', start);
        out += visible(text.substr(start, end == std::string_view::npos ? end : end - start),
                       NulAs::caret);
        if (end == std::string_view::npos) {
            return out;
        }
        out += '\n';
        start = end + 1;
    }
}

std::string json_share(const std::optional<Decimal>& share) {
    return share ? json_string(share->to_string()) : "null";
}

template <class Row>
std::string json_spend_list(const std::vector<Row>& rows) {
    std::string out = "[";
    for (const Row& row : rows) {
        // The string starts as "[", so a length above 1 means a row has already been written and a
        // comma is due. An empty list gives "[]".
        if (out.size() > 1) {
            out += ',';
        }
        // The name comes from the account's data and goes through the safe form. Items and objects
        // share this template because it needs only a name, an amount and a share.
        out += "{\"name\":" + safe_json_string(row.name, NulAs::caret);
        out += ",\"amount_rub\":" + json_amount(row.amount_rub);
        out += ",\"share\":" + json_share(row.share) + "}";
    }
    return out + "]";
}

}  // namespace

std::vector<std::pair<std::string, Decimal>> prometheus_items(const services::Breakdown& today) {
    std::vector<std::pair<std::string, Decimal>> out;
    // Optional rather than zero, so that a remainder that sums to zero still gets its row and no
    // remainder gets none.
    std::optional<Decimal> rest;
    for (const services::ItemSpend& item : today.items) {
        // Names are compared in their printed form, because two raw names that print alike would
        // produce the same label.
        const std::string name = label_text(item.name);
        if (item.kind == services::BreakdownKind::other) {
            rest = rest.value_or(Decimal()) + item.amount_rub;
            continue;
        }
        // Looked up before the limit is tested, so an item already listed keeps adding to its own
        // row even when the list is full.
        const auto same = std::find_if(out.begin(), out.end(),
                                       [&](const auto& row) { return row.first == name; });
        if (same != out.end()) {
            same->second += item.amount_rub;
        } else if (out.size() + 1 < PROMETHEUS_MAX_ITEMS) {
            out.emplace_back(name, item.amount_rub);
        } else {
            rest = rest.value_or(Decimal()) + item.amount_rub;
        }
    }
    if (rest) {
        // An ordinary item may print the same as the remainder's name. The two are then added
        // together, since a second row with that label would be dropped by family() and its amount
        // lost.
        const std::string other = label_text(services::OTHER);
        const auto same = std::find_if(out.begin(), out.end(),
                                       [&](const auto& row) { return row.first == other; });
        if (same != out.end()) {
            same->second += *rest;
        } else {
            out.emplace_back(other, *rest);
        }
    }
    return out;
}

// Needs month_rub, figures_at, month_source, history and budget filled in beforehand, and must run
// again when one of them changes.
void derive_status(StatusFigures& figures, const Timestamp& now, int refresh_interval) {
    const auto forecast = services::pick_forecast(figures.month_rub, figures.figures_at,
                                                  figures.month_source, figures.history);
    figures.forecast_rub = forecast ? std::optional(forecast->value) : std::nullopt;
    // The rule has no empty state, so linear stands in when there is no forecast. Test
    // forecast_rub before reading it, as status_json does.
    figures.forecast_rule = forecast ? forecast->rule : services::ForecastRule::linear;
    figures.forecast_error_pct = forecast ? forecast->error_pct : std::nullopt;
    figures.last_month = services::last_month_to_date(figures.history, figures.figures_at);
    // Reads the forecast_rub set a few lines above, so it has to stay after that assignment.
    figures.limit_forecast_rub = services::limit_forecast(figures.forecast_rub, figures.month_rub,
                                                          figures.figures_at, figures.budget);
    // Kept in microseconds for the staleness test below. With an interval of 300 seconds, figures
    // turn stale past 600 seconds; with one of 20 seconds, an age of 50 is over twice the interval
    // yet under a minute, so they are not stale.
    const std::int64_t age = (now.to_sys() - figures.figures_at.to_sys()).count();
    // Figures dated ahead of the clock give a negative age, which is shown as 0. Otherwise the
    // division drops the fraction: 59.9 seconds count as 59.
    figures.age_seconds = age > 0 ? age / MICROS : 0;
    // Under a minute the line says "только что": such figures are never called old as well,
    // however short the interval.
    figures.stale = age > std::int64_t{2} * refresh_interval * MICROS && age >= STALE_MINIMUM;
}

services::AlertInputs alert_inputs(const StatusFigures& f, const Timestamp& now,
                                   std::vector<HistoryPoint> history) {
    services::AlertInputs in;
    in.now = now;
    in.budget = f.budget;
    // Offline, the forecast stays unset, so the alert rules get no forecast to judge. The budget,
    // the keys and the hour's spend are passed on regardless.
    if (!f.offline) {
        in.forecast = f.limit_forecast_rub;
    }
    in.hour_spend = f.hour_rub;
    in.keys = f.keys;
    if (f.metrics) {
        in.availability_pct = f.metrics->availability_pct();
    }
    // The history comes by value and is moved on, so a caller that no longer needs its own can
    // move it in without a copy.
    in.history = std::move(history);
    return in;
}

// Each step rounds down: 3599 seconds are 59 minutes, 3600 are 1 hour, 86399 are 23 hours and
// 86400 are 1 day. The units are abbreviations, so no plural forms are needed.
std::string age_text(std::int64_t seconds) {
    if (seconds < 60) {
        return "только что";
    }
    if (seconds < 3600) {
        return std::to_string(seconds / 60) + " мин назад";
    }
    if (seconds < 86400) {
        return std::to_string(seconds / 3600) + " ч назад";
    }
    return std::to_string(seconds / 86400) + " дн назад";
}

std::string status_text(const StatusFigures& f) {
    std::vector<std::string> parts{format_rub(f.month_rub)};
    if (f.today_rub) {
        // A day can end up negative when refunds exceed spending; it then gets the wording for a
        // refund instead of a negative amount.
        parts.push_back("сегодня " + (f.today_rub->is_negative()
                                          ? services::refund_text(*f.today_rub)
                                          : format_rub(*f.today_rub)));
    }
    if (f.forecast_rub) {
        parts.push_back("прогноз ≈ " + format_rub(*f.forecast_rub));
    }
    if (f.hour_rub) {
        parts.push_back("за час ≈ " + format_rub(*f.hour_rub));
    }
    if (f.budget) {
        // The warning is judged by limit_forecast_rub, not by the month's forecast printed above,
        // so the two can disagree. The remainder is shown only when it is low, to keep the line
        // short.
        const auto warning = services::budget_warning(*f.budget, f.limit_forecast_rub);
        if (warning.low_remaining) {
            parts.push_back("остаток " + format_rub(f.budget->remaining_rub()));
        }
        if (warning.forecast_over_limit) {
            parts.emplace_back("прогноз превышает лимит");
        }
    }
    // The age is always printed, so even a line with nothing but the month's amount says how old
    // it is.
    parts.push_back(age_text(f.age_seconds));
    if (f.stale) {
        parts.emplace_back("устарело");
    }
    if (f.offline) {
        parts.emplace_back("офлайн");
    }
    std::string out;
    for (const std::string& part : parts) {
        if (!out.empty()) {
            out += SEPARATOR;
        }
        out += part;
    }
    return out + "\n";
}

std::string status_json(const StatusFigures& f) {
    // Every top-level key is written whatever is known, with null for a missing figure, so a
    // reader can rely on the keys being there. The object is put together by hand, so each later
    // piece brings its own leading comma.
    std::string out = "{\"month_rub\":" + json_amount(f.month_rub);
    out += ",\"today_rub\":" + json_amount(f.today_rub);
    out += ",\"forecast_rub\":" + json_amount(f.forecast_rub);
    out += ",\"forecast_rule\":" +
           (f.forecast_rub ? json_string(services::rule_name(f.forecast_rule)) : "null");
    out += ",\"forecast_error_pct\":" + json_count(f.forecast_error_pct);
    // Two levels can be missing here: without a comparison both keys are null, and with one the
    // percentage alone may still be null.
    out += ",\"last_month_to_date_rub\":" +
           json_amount(f.last_month ? std::optional(f.last_month->last_month_rub) : std::nullopt);
    out += ",\"last_month_change_pct\":" +
           json_count(f.last_month ? f.last_month->change_pct : std::nullopt);
    out += ",\"hour_rub\":" + json_amount(f.hour_rub);
    // Converted to UTC, so the text doesn't depend on the zone the figures were stamped in.
    out += ",\"figures_at\":" + json_string(f.figures_at.to_utc().to_string());
    out += ",\"age_seconds\":" + std::to_string(f.age_seconds);
    out += ",\"stale\":" + json_bool(f.stale);
    out += ",\"source\":" + json_string(services::source_text(f.source));
    out += ",\"offline\":" + json_bool(f.offline);
    // Error text may quote a server's answer, so it takes the safe form, while the program's own
    // words above use plain json_string.
    const auto error = services::joined_errors(f.errors);
    out += ",\"error\":" + (error ? safe_json_string(*error, NulAs::caret) : "null");
    out +=
        ",\"by_item\":" + (f.today_breakdown ? json_spend_list(f.today_breakdown->items) : "null");
    out += ",\"by_object\":" +
           (f.today_breakdown ? json_spend_list(f.today_breakdown->objects) : "null");
    out += ",\"budget\":";
    if (f.budget) {
        const BudgetInfo& b = *f.budget;
        // Uses the same arguments as status_text, so the flags here agree with the words there.
        const auto warning = services::budget_warning(b, f.limit_forecast_rub);
        out += "{\"spend_limit_rub\":" + json_amount(b.spend_limit_rub());
        out += ",\"spend_rub\":" + json_amount(b.spend_rub());
        out += ",\"remaining_rub\":" + json_amount(b.remaining_rub());
        out += ",\"window\":" + safe_json_string(b.window(), NulAs::caret);
        out += ",\"low_remaining\":" + json_bool(warning.low_remaining);
        out += ",\"forecast_over_limit\":" + json_bool(warning.forecast_over_limit) + "}";
    } else {
        out += "null";
    }
    return out + "}\n";
}

std::string status_prometheus(const StatusFigures& f) {
    Exposition e;
    // Only the month's amount, the timestamp, the age and the stale and offline flags are written
    // unconditionally. A missing figure has no series at all, because a 0 would read as a real
    // amount.
    e.metric("korvanta_month_spend_rub", "Расходы с начала месяца (UTC), руб.",
             prometheus_value(f.month_rub));
    if (f.today_rub) {
        e.metric("korvanta_today_spend_rub", "Расходы за сегодня (UTC), руб.",
                 prometheus_value(*f.today_rub));
    }
    if (f.forecast_rub) {
        e.metric("korvanta_month_forecast_rub",
                 "Прогноз расходов на конец месяца (линейный или по дням недели), руб.",
                 prometheus_value(*f.forecast_rub));
    }
    if (f.today_breakdown) {
        e.family(
            "korvanta_today_item_spend_rub", "Расходы за сегодня (UTC) по статье биллинга, руб.",
            prometheus_items(*f.today_breakdown),
            [](const std::pair<std::string, Decimal>& row) {
                return std::vector<std::pair<std::string_view, std::string>>{{"item", row.first}};
            },
            [](const std::pair<std::string, Decimal>& row) {
                return prometheus_value(row.second);
            });
    }
    if (f.last_month) {
        e.metric("korvanta_last_month_to_date_spend_rub",
                 "Расходы прошлого месяца к тому же дню и часу (UTC), руб.",
                 prometheus_value(f.last_month->last_month_rub));
    }
    if (f.hour_rub) {
        e.metric("korvanta_last_hour_spend_rub", "Расходы за последний час, руб.",
                 prometheus_value(*f.hour_rub));
    }
    if (f.budget) {
        const BudgetInfo& b = *f.budget;
        // The three budget gauges share one label list, so their series can be matched by window.
        const std::vector<std::pair<std::string_view, std::string>> window = {
            {"window", label_text(b.window())}};
        e.gauge("korvanta_budget_limit_rub", "Лимит бюджета ИИ-роутера (0 — без лимита), руб.");
        e.sample("korvanta_budget_limit_rub", prometheus_value(b.spend_limit_rub()), window);
        e.gauge("korvanta_budget_spend_rub", "Потрачено из бюджета ИИ-роутера, руб.");
        e.sample("korvanta_budget_spend_rub", prometheus_value(b.spend_rub()), window);
        e.gauge("korvanta_budget_remaining_rub", "Остаток бюджета ИИ-роутера, руб.");
        e.sample("korvanta_budget_remaining_rub", prometheus_value(b.remaining_rub()), window);
    }
    if (f.metrics) {
        const Metrics& m = *f.metrics;
        e.metric("korvanta_24h_availability_ratio",
                 "Доступность ИИ-роутера за 24 часа, доля успешных запросов (0–1).",
                 scaled_value(m.availability_pct(), 100));
        e.metric("korvanta_24h_avg_ttft_seconds",
                 "Среднее время до первого токена за 24 часа, секунды.",
                 scaled_value(m.avg_ttft_ms(), 1000));
        // For stored metrics the latency and the request count are left out, and only the
        // availability and the time to the first token are written. The per-model request count
        // below follows the same rule.
        if (!f.metrics_stored) {
            e.metric("korvanta_24h_avg_latency_seconds", "Средняя задержка за 24 часа, секунды.",
                     scaled_value(m.avg_latency_ms(), 1000));
            e.metric("korvanta_24h_requests", "Запросов к ИИ-роутеру за 24 часа.",
                     std::to_string(m.requests()));
        }
    }
    // The id stands in for an empty name. Two models that share a name get equal labels, and
    // family() then keeps only the first.
    const auto model = [](const ModelMetrics& m) {
        return std::vector<std::pair<std::string_view, std::string>>{
            {"model", label_text(m.model_name().empty() ? m.model_id() : m.model_name())}};
    };
    if (!f.metrics_stored) {
        e.family("korvanta_model_24h_requests", "Запросов к модели за 24 часа.", f.models, model,
                 [](const ModelMetrics& m) { return std::to_string(m.requests()); });
    }
    e.family("korvanta_model_24h_availability_ratio",
             "Доступность модели за 24 часа, доля успешных запросов (0–1).", f.models, model,
             [](const ModelMetrics& m) { return scaled_value(m.availability_pct(), 100); });
    if (f.keys) {
        // Both labels identify a key, so keys with the same name stay apart as long as their
        // prefixes differ.
        const auto key = [](const ApiKeyUsage& k) {
            return std::vector<std::pair<std::string_view, std::string>>{
                {"prefix", label_text(k.prefix())}, {"name", label_text(k.name())}};
        };
        e.family("korvanta_key_spend_rub", "Потрачено по API-ключу, руб.", *f.keys, key,
                 [](const ApiKeyUsage& k) { return prometheus_value(k.spend_rub()); });
        e.family("korvanta_key_limit_rub", "Лимит API-ключа (0 — без лимита), руб.", *f.keys, key,
                 [](const ApiKeyUsage& k) { return prometheus_value(k.spend_limit_rub()); });
    }
    // A condition whose state is unknown is left out, because a 0 would claim that it doesn't
    // hold. If all are unknown, the gauge has no header either.
    std::vector<services::Condition> known;
    for (const services::Condition& c : f.conditions) {
        if (c.state != services::ConditionState::unknown) {
            known.push_back(c);
        }
    }
    e.family(
        "korvanta_alert_active", "1, если условие оповещения выполняется сейчас, иначе 0.", known,
        [](const services::Condition& c) {
            return std::vector<std::pair<std::string_view, std::string>>{
                {"id", label_text(services::condition_id(c))},
                {"severity", std::string(services::severity_word(c.severity))}};
        },
        [](const services::Condition& c) {
            return c.state == services::ConditionState::holds ? "1" : "0";
        });
    e.metric("korvanta_data_timestamp_seconds",
             "Когда получены данные о расходах, секунды Unix (UTC).",
             seconds_text(f.figures_at.to_sys()));
    // This is the age derive_status worked out, so it stays fixed in the written text; the
    // timestamp above lets a reader work out the current age.
    e.metric("korvanta_data_age_seconds", "Возраст данных в момент записи, секунды.",
             std::to_string(f.age_seconds));
    e.metric("korvanta_data_stale",
             "1, если данные старше двух интервалов обновления и не моложе минуты.",
             f.stale ? "1" : "0");
    e.metric("korvanta_offline",
             "1, если обновление не получило данных из облака и они взяты из кэша.",
             f.offline ? "1" : "0");
    // Without errors the gauge is absent rather than 0. With them, each error is a sample of value
    // 1 that carries its text in a label.
    if (!f.errors.empty()) {
        e.gauge("korvanta_refresh_error", "Ошибка источника данных при обновлении (по одной).");
        for (const services::SourceError& error : f.errors) {
            // Whatever isn't billing is labelled gateway, so a further error source would need a
            // case of its own here.
            const bool billing = error.source == services::ErrorSource::billing;
            e.sample("korvanta_refresh_error", "1",
                     {{"source", billing ? "billing" : "gateway"},
                      {"message", label_text(error.line())}});
        }
    }
    return e.text();
}

// Escapes only what the format itself reserves. Control characters are made visible earlier, by
// label_text, and the two steps must keep that order.
std::string prometheus_label_value(std::string_view text) {
    return escape_exposition(text, true);
}

std::string prometheus_help(std::string_view text) {
    return escape_exposition(text, false);
}

}  // namespace korvanta

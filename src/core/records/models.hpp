// Usage records and their display forms. A record checks its bounds when it is built
// and cannot be changed afterwards, so no code path holds a record that breaks one.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(CORE);

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/records/decimal.hpp"
#include "core/records/timestamp.hpp"

namespace korvanta {

// A timestamp given either as a value or as ISO 8601 text (read with parse_iso_dt).
using DateTimeValue = std::variant<std::monostate, Timestamp, std::string>;

// Each record's fields are listed once, as X(type, name, default, bound): the list makes the
// record's Fields struct (what a record is built from, by designated initializers), its
// getters and the checks of its bounds. A record keeps the Fields it was built from, checked
// and never changed afterwards. The bound names a check of detail:: below.
#define KORVANTA_RECORD_MEMBER(type, name, init, bound) type name{init};
#define KORVANTA_RECORD_CHECK(type, name, init, bound) detail::bound(name, record, #name);
#define KORVANTA_RECORD_FIELDS(LIST)             \
    LIST(KORVANTA_RECORD_MEMBER)                 \
    void check_bounds(std::string_view record) { \
        LIST(KORVANTA_RECORD_CHECK)              \
    }
#define KORVANTA_RECORD_GETTER(type, name, init, bound) \
    decltype(auto) name() const {                       \
        return detail::stored(fields_.name);            \
    }

namespace detail {

// Each fails with a ValidationError naming the record, the field and the bound.
void at_least_zero(std::int64_t value, std::string_view record, std::string_view field);
void at_least_zero(const Decimal& value, std::string_view record, std::string_view field);
void finite_at_least_zero(double value, std::string_view record, std::string_view field);
void percentage(double value, std::string_view record, std::string_view field);
// A timestamp that must be given; the field holds its Timestamp afterwards.
void required(DateTimeValue& value, std::string_view record, std::string_view field);
inline void unbounded(const auto&, std::string_view, std::string_view) {}
inline void optional_at_least_zero(const std::optional<std::int64_t>& value,
                                   std::string_view record, std::string_view field) {
    if (value) {
        at_least_zero(*value, record, field);
    }
}

template <class T>
const T& stored(const T& value) {
    return value;
}
inline const Timestamp& stored(const DateTimeValue& value) {
    return std::get<Timestamp>(value);
}

template <class Fields>
class Record {
  public:
    bool operator==(const Record&) const = default;

  protected:
    Record(const Fields& fields, std::string_view name) : fields_(fields) {
        fields_.check_bounds(name);
    }
    Fields fields_;
};

}  // namespace detail

#define KORVANTA_TOKEN_USAGE_FIELDS(X)                   \
    X(std::int64_t, input_tokens, 0, at_least_zero)      \
    X(std::int64_t, output_tokens, 0, at_least_zero)     \
    X(std::int64_t, cache_read_tokens, 0, at_least_zero) \
    X(std::int64_t, cache_write_tokens, 0, at_least_zero)

struct TokenUsageFields {
    KORVANTA_RECORD_FIELDS(KORVANTA_TOKEN_USAGE_FIELDS)
    bool operator==(const TokenUsageFields&) const = default;
};

class TokenUsage : public detail::Record<TokenUsageFields> {
  public:
    explicit TokenUsage(const TokenUsageFields& f = {}) : Record(f, "TokenUsage") {}
    KORVANTA_TOKEN_USAGE_FIELDS(KORVANTA_RECORD_GETTER)
    const TokenUsageFields& token_fields() const { return fields_; }
};

// The token counters of a record that has them besides its own figures.
#define KORVANTA_RECORD_TOKEN_VALUE(type, name, init, bound) fields_.name,
#define KORVANTA_RECORD_TOKENS                                             \
    TokenUsageFields token_fields() const {                                \
        return {KORVANTA_TOKEN_USAGE_FIELDS(KORVANTA_RECORD_TOKEN_VALUE)}; \
    }                                                                      \
    TokenUsage tokens() const {                                            \
        return TokenUsage(token_fields());                                 \
    }

#define KORVANTA_CONSUMPTION_FIELDS(X)          \
    KORVANTA_TOKEN_USAGE_FIELDS(X)              \
    X(DateTimeValue, period, , required)        \
    X(Decimal, amount_rub, , at_least_zero)     \
    X(std::int64_t, requests, 0, at_least_zero) \
    X(std::int64_t, tokens_total, 0, at_least_zero)

struct ConsumptionFields {
    KORVANTA_RECORD_FIELDS(KORVANTA_CONSUMPTION_FIELDS)
};

class Consumption : public detail::Record<ConsumptionFields> {
  public:
    explicit Consumption(const ConsumptionFields& f) : Record(f, "Consumption") {}
    KORVANTA_CONSUMPTION_FIELDS(KORVANTA_RECORD_GETTER)
    KORVANTA_RECORD_TOKENS
};

#define KORVANTA_METRICS_FIELDS(X)                       \
    KORVANTA_TOKEN_USAGE_FIELDS(X)                       \
    X(double, availability_pct, 100.0, percentage)       \
    X(double, avg_ttft_ms, 0.0, finite_at_least_zero)    \
    X(double, avg_latency_ms, 0.0, finite_at_least_zero) \
    X(std::int64_t, requests, 0, at_least_zero)

struct MetricsFields {
    KORVANTA_RECORD_FIELDS(KORVANTA_METRICS_FIELDS)
};

class Metrics : public detail::Record<MetricsFields> {
  public:
    explicit Metrics(const MetricsFields& f = {}) : Record(f, "Metrics") {}
    KORVANTA_METRICS_FIELDS(KORVANTA_RECORD_GETTER)
    KORVANTA_RECORD_TOKENS
};

#define KORVANTA_MODEL_METRICS_FIELDS(X)  \
    KORVANTA_METRICS_FIELDS(X)            \
    X(std::string, model_id, , unbounded) \
    X(std::string, model_name, , unbounded)

struct ModelMetricsFields {
    KORVANTA_RECORD_FIELDS(KORVANTA_MODEL_METRICS_FIELDS)
};

class ModelMetrics : public detail::Record<ModelMetricsFields> {
  public:
    explicit ModelMetrics(const ModelMetricsFields& f = {}) : Record(f, "ModelMetrics") {}
    KORVANTA_MODEL_METRICS_FIELDS(KORVANTA_RECORD_GETTER)
    KORVANTA_RECORD_TOKENS
};

#define KORVANTA_API_KEY_USAGE_FIELDS(X)                               \
    X(std::string, name, , unbounded)                                  \
    X(std::string, prefix, , unbounded)                                \
    X(bool, is_active, true, unbounded)                                \
    X(Decimal, spend_limit_rub, , at_least_zero)                       \
    X(Decimal, spend_rub, , at_least_zero)                             \
    X(Decimal, remaining_rub, , at_least_zero)                         \
    X(std::optional<std::int64_t>, requests, , optional_at_least_zero) \
    X(std::optional<Timestamp>, last_used_at, , unbounded)

struct ApiKeyUsageFields {
    KORVANTA_RECORD_FIELDS(KORVANTA_API_KEY_USAGE_FIELDS)
};

class ApiKeyUsage : public detail::Record<ApiKeyUsageFields> {
  public:
    explicit ApiKeyUsage(const ApiKeyUsageFields& f = {}) : Record(f, "ApiKeyUsage") {}
    KORVANTA_API_KEY_USAGE_FIELDS(KORVANTA_RECORD_GETTER)
};

#define KORVANTA_BUDGET_INFO_FIELDS(X)           \
    X(Decimal, spend_limit_rub, , at_least_zero) \
    X(Decimal, spend_rub, , at_least_zero)       \
    X(Decimal, remaining_rub, , at_least_zero)   \
    X(std::string, window, , unbounded)          \
    X(std::optional<Timestamp>, resets_at, , unbounded)

struct BudgetInfoFields {
    KORVANTA_RECORD_FIELDS(KORVANTA_BUDGET_INFO_FIELDS)
};

class BudgetInfo : public detail::Record<BudgetInfoFields> {
  public:
    explicit BudgetInfo(const BudgetInfoFields& f = {}) : Record(f, "BudgetInfo") {}
    KORVANTA_BUDGET_INFO_FIELDS(KORVANTA_RECORD_GETTER)
};

// `tokens` is a value: every point owns its own counters. `tokens_known` is false for a day
// filled in from the billing service, which counts no tokens: its zero counters mean "not
// known", not "none used".
#define KORVANTA_HISTORY_POINT_FIELDS(X)    \
    X(DateTimeValue, timestamp, , required) \
    X(Decimal, amount_rub, , at_least_zero) \
    X(TokenUsage, tokens, , unbounded)      \
    X(bool, tokens_known, true, unbounded)

struct HistoryPointFields {
    KORVANTA_RECORD_FIELDS(KORVANTA_HISTORY_POINT_FIELDS)
};

class HistoryPoint : public detail::Record<HistoryPointFields> {
  public:
    explicit HistoryPoint(const HistoryPointFields& f) : Record(f, "HistoryPoint") {}
    KORVANTA_HISTORY_POINT_FIELDS(KORVANTA_RECORD_GETTER)
};

// Money for display: two fraction digits half to even, groups of three, "2 500,40 ₽".
std::string format_rub(const Decimal& amount);
std::string format_rub(std::int64_t amount);
std::string format_rub(double amount);            // at its shortest round-trip decimal text
std::string format_rub(std::string_view amount);  // throws InvalidValue for a non-number
// A count for display: "9 876 543"; a fraction is cut toward zero.
std::string format_tokens(std::int64_t value);
std::string format_tokens(double value);
// A percentage for display with one fraction digit, correctly rounded: "99,9%".
std::string format_percent(double value);
// Milliseconds for display with one fraction digit and a decimal point: "1234.6".
std::string format_ms(double value);

// The exact forms of figures where the display form above is too wide to show: the value's
// to-scientific-string text, with the rouble sign for money ("1E+5998 ₽"); a count in plain
// digits; milliseconds as their shortest round-trip decimal ("1E+300"), empty when not finite.
std::string format_rub_exact(const Decimal& amount);
std::string format_count_exact(const Decimal& value);
std::string format_ms_exact(double value);

// Digits grouped in threes from the right with single blanks.
std::string group_thousands(std::string_view digits);

}  // namespace korvanta

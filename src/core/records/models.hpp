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

struct TokenUsageFields {
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
    std::int64_t cache_read_tokens = 0;
    std::int64_t cache_write_tokens = 0;
};

class TokenUsage {
  public:
    TokenUsage() = default;
    explicit TokenUsage(const TokenUsageFields& f) : TokenUsage(f, "TokenUsage") {}

    std::int64_t input_tokens() const { return input_tokens_; }
    std::int64_t output_tokens() const { return output_tokens_; }
    std::int64_t cache_read_tokens() const { return cache_read_tokens_; }
    std::int64_t cache_write_tokens() const { return cache_write_tokens_; }
    TokenUsageFields token_fields() const {
        return {input_tokens_, output_tokens_, cache_read_tokens_, cache_write_tokens_};
    }

    bool operator==(const TokenUsage&) const = default;

  protected:
    TokenUsage(const TokenUsageFields& f, std::string_view record);

  private:
    std::int64_t input_tokens_ = 0;
    std::int64_t output_tokens_ = 0;
    std::int64_t cache_read_tokens_ = 0;
    std::int64_t cache_write_tokens_ = 0;
};

struct ConsumptionFields {
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
    std::int64_t cache_read_tokens = 0;
    std::int64_t cache_write_tokens = 0;
    DateTimeValue period{};  // required
    Decimal amount_rub{};
    std::int64_t requests = 0;
    std::int64_t tokens_total = 0;
};

class Consumption : public TokenUsage {
  public:
    explicit Consumption(const ConsumptionFields& f);

    const Timestamp& period() const { return period_; }
    const Decimal& amount_rub() const { return amount_rub_; }
    std::int64_t requests() const { return requests_; }
    std::int64_t tokens_total() const { return tokens_total_; }

  private:
    Timestamp period_;
    Decimal amount_rub_;
    std::int64_t requests_ = 0;
    std::int64_t tokens_total_ = 0;
};

struct MetricsFields {
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
    std::int64_t cache_read_tokens = 0;
    std::int64_t cache_write_tokens = 0;
    double availability_pct = 100.0;
    double avg_ttft_ms = 0.0;
    double avg_latency_ms = 0.0;
    std::int64_t requests = 0;
};

class Metrics : public TokenUsage {
  public:
    Metrics() : Metrics(MetricsFields{}) {}
    explicit Metrics(const MetricsFields& f) : Metrics(f, "Metrics") {}

    double availability_pct() const { return availability_pct_; }
    double avg_ttft_ms() const { return avg_ttft_ms_; }
    double avg_latency_ms() const { return avg_latency_ms_; }
    std::int64_t requests() const { return requests_; }

  protected:
    Metrics(const MetricsFields& f, std::string_view record);

  private:
    double availability_pct_ = 100.0;
    double avg_ttft_ms_ = 0.0;
    double avg_latency_ms_ = 0.0;
    std::int64_t requests_ = 0;
};

struct ModelMetricsFields {
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
    std::int64_t cache_read_tokens = 0;
    std::int64_t cache_write_tokens = 0;
    double availability_pct = 100.0;
    double avg_ttft_ms = 0.0;
    double avg_latency_ms = 0.0;
    std::int64_t requests = 0;
    std::string model_id{};
    std::string model_name{};
};

class ModelMetrics : public Metrics {
  public:
    ModelMetrics() : ModelMetrics(ModelMetricsFields{}) {}
    explicit ModelMetrics(const ModelMetricsFields& f);

    const std::string& model_id() const { return model_id_; }
    const std::string& model_name() const { return model_name_; }

  private:
    std::string model_id_;
    std::string model_name_;
};

struct ApiKeyUsageFields {
    std::string name{};
    std::string prefix{};
    bool is_active = true;
    Decimal spend_limit_rub{};
    Decimal spend_rub{};
    Decimal remaining_rub{};
};

class ApiKeyUsage {
  public:
    ApiKeyUsage() : ApiKeyUsage(ApiKeyUsageFields{}) {}
    explicit ApiKeyUsage(const ApiKeyUsageFields& f);

    const std::string& name() const { return name_; }
    const std::string& prefix() const { return prefix_; }
    bool is_active() const { return is_active_; }
    const Decimal& spend_limit_rub() const { return spend_limit_rub_; }
    const Decimal& spend_rub() const { return spend_rub_; }
    const Decimal& remaining_rub() const { return remaining_rub_; }

  private:
    std::string name_;
    std::string prefix_;
    bool is_active_ = true;
    Decimal spend_limit_rub_;
    Decimal spend_rub_;
    Decimal remaining_rub_;
};

struct BudgetInfoFields {
    Decimal spend_limit_rub{};
    Decimal spend_rub{};
    Decimal remaining_rub{};
    std::string window{};
};

class BudgetInfo {
  public:
    BudgetInfo() : BudgetInfo(BudgetInfoFields{}) {}
    explicit BudgetInfo(const BudgetInfoFields& f);

    const Decimal& spend_limit_rub() const { return spend_limit_rub_; }
    const Decimal& spend_rub() const { return spend_rub_; }
    const Decimal& remaining_rub() const { return remaining_rub_; }
    const std::string& window() const { return window_; }

  private:
    Decimal spend_limit_rub_;
    Decimal spend_rub_;
    Decimal remaining_rub_;
    std::string window_;
};

struct HistoryPointFields {
    DateTimeValue timestamp{};  // required
    Decimal amount_rub{};
    TokenUsage tokens{};  // a value: every point owns its own counters
    // False for a day filled in from the billing service, which counts no tokens: its zero
    // counters mean "not known", not "none used".
    bool tokens_known = true;
};

class HistoryPoint {
  public:
    explicit HistoryPoint(const HistoryPointFields& f);

    const Timestamp& timestamp() const { return timestamp_; }
    const Decimal& amount_rub() const { return amount_rub_; }
    const TokenUsage& tokens() const { return tokens_; }
    bool tokens_known() const { return tokens_known_; }

  private:
    Timestamp timestamp_;
    Decimal amount_rub_;
    TokenUsage tokens_;
    bool tokens_known_ = true;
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

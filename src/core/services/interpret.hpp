// Turns the gateway's JSON documents into usage records. The gateway's members vary in name
// and nesting and are often missing, so reading is tolerant: a blank value (absent, null,
// false, zero, an empty text, array or object) takes the field's default, and only a value
// that is there but cannot be converted, or that breaks a record's bound, is a failure.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(CORE);

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/errors.hpp"
#include "core/records/decimal.hpp"
#include "core/records/models.hpp"
#include "core/records/timestamp.hpp"

namespace korvanta::services {

// A value in a gateway document that cannot be converted to what its field needs, or a
// document of the wrong shape. The message names the field and shows the value, cut short
// and with control characters escaped, since it ends up on the screen.
class InterpretError : public TextError<std::runtime_error> {
  public:
    using TextError::TextError;
};

namespace detail {

using nlohmann::json;

// Nano-roubles in a rouble; amounts are divided by it exactly, under decimal rules.
inline constexpr std::int64_t NANO = 1'000'000'000;

// Absent, null, false, a number equal to zero, or an empty text, array or object.
// A non-empty text is never blank, not even "0".
bool is_blank(const json* value);
bool is_blank(const json& value);

// The member `name` of `object`, or nullptr when `object` is no object or lacks it.
// A null member is returned as it is (it is there, but not present in the sense of pick).
const json* member(const json& object, std::string_view name);

// The value of the first of `names` that `object` has with a non-null value, even when
// that value is blank; the names after it are not looked at. nullptr when none is present.
const json* pick(const json& object, std::span<const std::string_view> names);
inline const json* pick(const json& object, std::initializer_list<std::string_view> names) {
    return pick(object, std::span(names.begin(), names.size()));
}

// The value itself when it is a JSON object, else an empty object.
const json& dict(const json* value);
const json& dict(const json& value);

// Nano-roubles to exact roubles. Never fails: anything without a numeric text form gives
// the exact 0. 854830000000 -> 854.83, "1500000000" -> 1.5, 5 -> 5E-9.
Decimal nano_to_rub(const json* value);
Decimal nano_to_rub(const json& value);

// The conversions of non-blank values; `field` names the value in the failure message.
// A whole number: integers as they are, a fraction cut toward zero, true -> 1, a text of
// digits with an optional sign and blanks around it. Values beyond 64 bits fail.
std::int64_t to_whole(const json& value, std::string_view field);
// A floating-point number: numbers as they are, true -> 1.0, a decimal text with optional
// sign, fraction, exponent and blanks around it. "nan" and "inf" texts fail.
double to_float(const json& value, std::string_view field);
// A text as it is, a whole number as its digits (beyond 64 bits too), a double at its
// shortest round-trip form, a boolean as true/false, null as null, an array or object as
// compact JSON.
std::string to_text(const json& value);

// The value as it shows in a failure message: a text quoted, anything else in its text
// form; cut to 60 characters, control characters escaped, malformed UTF-8 replaced.
std::string describe(const json& value);

// `value` converted, or `fallback` when blank.
std::int64_t whole_or(const json* value, std::int64_t fallback, std::string_view field);
double float_or(const json* value, double fallback, std::string_view field);
std::string text_or_empty(const json* value);

// The four counters of `object` (its own names first, then those inside `tokens`),
// converted but not yet checked against their bounds.
TokenUsageFields token_fields(const json& object);

// The larger of limit - spend and the exact 0; a difference not below 0 keeps its exponent.
Decimal remaining(const Decimal& limit, const Decimal& spend);

}  // namespace detail

TokenUsage parse_tokens(const nlohmann::json& object);
// The router's overview document as the consumption of `period`.
Consumption parse_overview(const nlohmann::json& document, const Timestamp& period);
// The router's 24-hour metrics; absent for an empty document.
std::optional<Metrics> parse_metrics(const nlohmann::json& document);
// One record per element of the document's `by_model`, in order.
std::vector<ModelMetrics> parse_models(const nlohmann::json& document);
// The key list as the gateway client returned it: an array of objects; an empty object or an
// empty text stands for no keys, and anything else fails.
std::vector<ApiKeyUsage> parse_keys(const nlohmann::json& keys);
// The router's budget from the overview document; absent when it has none.
std::optional<BudgetInfo> parse_budget(const nlohmann::json& document);

}  // namespace korvanta::services

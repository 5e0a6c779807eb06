/*
 * Turns parsed JSON into the billing records and the two router wrappers, refusing a value of an
 * unexpected JSON type with a ValidationError. Each `from_json` first checks that its row is an
 * object, then pulls the members through small readers, which look a member up with `member` and
 * build its path from `where`. That path grows with nesting, so a bad quantity inside a
 * consumption row is reported at `ConsumptionItem.metric.quantity`. Members that the readers do
 * not ask for are ignored.
 */
#include "core/api/models_api.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/errors.hpp"
#include "core/json/json_read.hpp"

namespace korvanta {

namespace {

using json = nlohmann::json;

// Being [[noreturn]], it may stand as the last statement of a function that returns a value, as in
// `reference` and `decimal_from_json`. The message carries the type name of the value and not its
// content.
[[noreturn]] void fail(const std::string& where, const std::string& expected, const json& got) {
    throw ValidationError(where + ": ожидается " + expected + ", получено " + json_type_name(got));
}

void require_object(const json& row, const std::string& where) {
    if (!row.is_object()) {
        fail(where, "объект", row);
    }
}

// Null means that the key is absent; a key holding JSON null gives a pointer to that null, and
// each reader decides itself what null means. The pointer leads into `row` and lasts no longer
// than it.
const json* member(const json& row, const char* name) {
    const auto it = row.find(name);
    return it == row.end() ? nullptr : &*it;
}

// An absent member reads as an empty text, but an explicit null is an error here, unlike in
// `optional_text`.
std::string text(const json& row, const char* name, const std::string& where) {
    const json* v = member(row, name);
    if (v == nullptr) {
        return {};
    }
    if (!v->is_string()) {
        fail(where + "." + name, "строка", *v);
    }
    return v->get<std::string>();
}

std::optional<std::string> optional_text(const json& row, const char* name,
                                         const std::string& where) {
    const json* v = member(row, name);
    if (v == nullptr || v->is_null()) {
        return std::nullopt;
    }
    if (!v->is_string()) {
        fail(where + "." + name, "строка или null", *v);
    }
    return v->get<std::string>();
}

// An absent member counts as zero, while a null is passed on to `decimal_from_json` and not taken
// as absent.
Decimal decimal(const json& row, const char* name, const std::string& where) {
    const json* v = member(row, name);
    return v == nullptr ? Decimal() : decimal_from_json(*v, where + "." + name);
}

std::optional<Decimal> optional_decimal(const json& row, const char* name,
                                        const std::string& where) {
    const json* v = member(row, name);
    if (v == nullptr || v->is_null()) {
        return std::nullopt;
    }
    return decimal_from_json(*v, where + "." + name);
}

// A reference member: an object read as `Ref`, a text taken as the id alone, or nothing.
template <class Ref>
std::variant<std::monostate, Ref, std::string> reference(const json& row, const char* name,
                                                         const std::string& where) {
    const json* v = member(row, name);
    if (v == nullptr || v->is_null()) {
        return std::monostate{};
    }
    if (v->is_string()) {
        return v->get<std::string>();
    }
    if (v->is_object()) {
        return Ref::from_json(*v, where + "." + name);
    }
    fail(where + "." + name, "объект, строка или null", *v);
}

// Gives the id whichever shape the reference had: {"id": "p1"} and the bare text "p1" both give
// "p1". An object without an id gives an empty string, not nullopt.
template <class Ref>
std::optional<std::string> reference_id(const std::variant<std::monostate, Ref, std::string>& r) {
    if (const auto* ref = std::get_if<Ref>(&r)) {
        return ref->id;
    }
    if (const auto* id = std::get_if<std::string>(&r)) {
        return *id;
    }
    return std::nullopt;
}

}  // namespace

Decimal decimal_from_json(const json& value, const std::string& where) {
    // Asked before the number branches, so that a whole number kept as exact digits is parsed from
    // those digits and not from a rounded double.
    if (auto digits = big_integer_literal(value)) {
        return Decimal::parse(*digits);
    }
    // nlohmann's `is_number_integer` is true for unsigned numbers too, so this branch has to stand
    // first. 9223372036854775808 is one above the int64 maximum: cast to int64 it would turn
    // negative, so it goes through its text instead.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return Decimal(static_cast<std::int64_t>(u));
        }
        return Decimal::parse(std::to_string(u));
    }
    if (value.is_number_integer()) {
        return Decimal(value.get<std::int64_t>());
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (!std::isfinite(d)) {
            throw ValidationError(where + ": число вне допустимого диапазона");
        }
        return Decimal::from_double(d);
    }
    if (value.is_string()) {
        try {
            return Decimal::parse(value.get<std::string>());
        } catch (const InvalidValue&) {
            throw ValidationError(where + ": строка не является конечным десятичным числом");
        }
    }
    fail(where, "число или числовая строка", value);
}

MetricInfo MetricInfo::from_json(const json& row, const std::string& where) {
    require_object(row, where);
    MetricInfo m;
    m.id = text(row, "id", where);
    m.name = text(row, "name", where);
    m.unit = text(row, "unit", where);
    m.quantity = optional_decimal(row, "quantity", where);
    m.locale = optional_text(row, "locale", where);
    m.region = optional_text(row, "region", where);
    return m;
}

ProjectRef ProjectRef::from_json(const json& row, const std::string& where) {
    require_object(row, where);
    return ProjectRef{.id = text(row, "id", where), .name = text(row, "name", where)};
}

ObjectRef ObjectRef::from_json(const json& row, const std::string& where) {
    require_object(row, where);
    ObjectRef o;
    o.id = text(row, "id", where);
    o.name = text(row, "name", where);
    o.parent_id = optional_text(row, "parent_id", where);
    o.parent_name = optional_text(row, "parent_name", where);
    o.type = optional_text(row, "type", where);
    o.type_name = optional_text(row, "type_name", where);
    return o;
}

ConsumptionItem ConsumptionItem::from_json(const json& row, const std::string& where) {
    require_object(row, where);
    ConsumptionItem item;
    item.account_id = text(row, "account_id", where);
    item.period = text(row, "period", where);
    item.provider_key = text(row, "provider_key", where);
    if (const json* m = member(row, "metric"); m != nullptr && !m->is_null()) {
        if (!m->is_object()) {
            fail(where + ".metric", "объект или null", *m);
        }
        item.metric = MetricInfo::from_json(*m, where + ".metric");
    }
    item.value = decimal(row, "value", where);
    item.project = reference<ProjectRef>(row, "project", where);
    item.object = reference<ObjectRef>(row, "object", where);
    item.balance = optional_decimal(row, "balance", where);
    item.provision_start = optional_text(row, "provision_start", where);
    item.provision_end = optional_text(row, "provision_end", where);
    return item;
}

std::optional<std::string> ConsumptionItem::project_id() const {
    return reference_id(project);
}

std::optional<std::string> ConsumptionItem::object_id() const {
    return reference_id(object);
}

// `raw` is checked and not `document`, which no longer holds the value after the move. A throw
// here means that no RouterOverview comes into being, so a constructed one starts with an object.
RouterOverview::RouterOverview(json document) : raw(std::move(document)) {
    if (!raw.is_object()) {
        fail("RouterOverview.raw", "объект", raw);
    }
}

RouterMetrics::RouterMetrics(json document) : raw(std::move(document)) {
    if (!raw.is_object()) {
        fail("RouterMetrics.raw", "объект", raw);
    }
}

}  // namespace korvanta

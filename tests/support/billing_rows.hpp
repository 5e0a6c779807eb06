// Billing's consumption rows as the service writes them, with what each row measures
// (`metric`) and what was billed (`object`), for tests of the breakdown.
#pragma once

#include <nlohmann/json.hpp>

#include <utility>

namespace korvanta::test {

inline nlohmann::json metric(const char* id, const char* name, const char* unit,
                             nlohmann::json quantity) {
    return {{"id", id}, {"name", name}, {"unit", unit}, {"quantity", std::move(quantity)}};
}

// `type_name` is left out when null.
inline nlohmann::json object(const char* id, const char* name, const char* type,
                             nlohmann::json type_name = nullptr) {
    nlohmann::json o{{"id", id}, {"name", name}, {"type", type}};
    if (!type_name.is_null()) {
        o["type_name"] = std::move(type_name);
    }
    return o;
}

// One row of `period`; a null metric or object is left out.
inline nlohmann::json consumption_row(const char* period, nlohmann::json value,
                                      nlohmann::json metric_ref, nlohmann::json object_ref) {
    nlohmann::json r{{"period", period}, {"value", std::move(value)}};
    if (!metric_ref.is_null()) {
        r["metric"] = std::move(metric_ref);
    }
    if (!object_ref.is_null()) {
        r["object"] = std::move(object_ref);
    }
    return r;
}

}  // namespace korvanta::test

// Records of the billing service's consumption rows and the wrappers of the gateway's
// documents. Rows are read strictly: a member of the wrong JSON type fails the whole read.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(CORE);

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <variant>

#include "core/records/decimal.hpp"

namespace korvanta {

struct MetricInfo {
    std::string id;
    std::string name;
    std::string unit;
    std::optional<Decimal> quantity;
    std::optional<std::string> locale;
    std::optional<std::string> region;

    // Throws ValidationError naming the field (prefixed by `where`) that has the wrong type.
    static MetricInfo from_json(const nlohmann::json& row, const std::string& where = "MetricInfo");
};

struct ProjectRef {
    std::string id;
    std::string name;

    static ProjectRef from_json(const nlohmann::json& row, const std::string& where = "ProjectRef");
};

struct ObjectRef {
    std::string id;
    std::string name;
    std::optional<std::string> parent_id;
    std::optional<std::string> parent_name;
    std::optional<std::string> type;
    std::optional<std::string> type_name;

    static ObjectRef from_json(const nlohmann::json& row, const std::string& where = "ObjectRef");
};

struct ConsumptionItem {
    std::string account_id;
    std::string period;
    std::string provider_key;
    std::optional<MetricInfo> metric;
    Decimal value;  // kopecks
    // A reference object, the referenced id alone, or nothing.
    std::variant<std::monostate, ProjectRef, std::string> project;
    std::variant<std::monostate, ObjectRef, std::string> object;
    std::optional<Decimal> balance;
    std::optional<std::string> provision_start;
    std::optional<std::string> provision_end;

    std::optional<std::string> project_id() const;
    std::optional<std::string> object_id() const;

    static ConsumptionItem from_json(const nlohmann::json& row,
                                     const std::string& where = "ConsumptionItem");
};

// An exact decimal from a JSON number or a numeric text: a whole number exactly (beyond
// 64 bits too, when read with exact integers), a number with a fraction or an exponent at the
// shortest text of its double. Anything else, or a non-finite text, throws ValidationError
// "{where}: ...".
Decimal decimal_from_json(const nlohmann::json& value, const std::string& where);

// The whole overview document of a router; only a JSON object is accepted.
struct RouterOverview {
    nlohmann::json raw = nlohmann::json::object();

    RouterOverview() = default;
    explicit RouterOverview(nlohmann::json document);
};

// The whole 24-hour metrics document of a router; only a JSON object is accepted.
struct RouterMetrics {
    nlohmann::json raw = nlohmann::json::object();

    RouterMetrics() = default;
    explicit RouterMetrics(nlohmann::json document);
};

}  // namespace korvanta

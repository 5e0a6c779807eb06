// The figures a screen shows, read from JSON written as the records are: each member named as
// the field it fills, money as a decimal text or number, times as ISO 8601 texts. A member the
// record does not have is refused, so that a misspelt one cannot silently leave a figure out.
#pragma once

#include <nlohmann/json.hpp>

#include <vector>

#include "core/records/models.hpp"
#include "core/services/data_service.hpp"

namespace korvanta::test {

services::DashboardData dashboard_data_from_json(const nlohmann::json& value);
Consumption consumption_from_json(const nlohmann::json& value);
Metrics metrics_from_json(const nlohmann::json& value);
ModelMetrics model_metrics_from_json(const nlohmann::json& value);
ApiKeyUsage api_key_from_json(const nlohmann::json& value);
BudgetInfo budget_from_json(const nlohmann::json& value);
HistoryPoint history_point_from_json(const nlohmann::json& value);
std::vector<ApiKeyUsage> api_keys_from_json(const nlohmann::json& value);

}  // namespace korvanta::test

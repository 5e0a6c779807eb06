// The dashboard's requests and their answers as JSON, as they pass between the dashboard and
// the child process that makes them (refresh_child.hpp). Every member is written, an absent
// one as null. The readers are strict: each member there and of its kind, nothing else, the
// records within their bounds; anything else throws InvalidValue, so that a cut or foreign
// message never turns into figures.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(CORE);

#include <nlohmann/json.hpp>

#include <filesystem>
#include <vector>

#include "core/config/config.hpp"
#include "core/services/data_service.hpp"

namespace korvanta::services::wire {

nlohmann::json to_json(const DashboardData& data);
DashboardData dashboard_from_json(const nlohmann::json& json);

nlohmann::json to_json(const Breakdown& breakdown);
Breakdown breakdown_from_json(const nlohmann::json& json);

nlohmann::json to_json(const ModelCatalogue& catalogue);
ModelCatalogue catalogue_from_json(const nlohmann::json& json);

nlohmann::json to_json(const std::vector<ApiKeyUsage>& keys);
std::vector<ApiKeyUsage> keys_from_json(const nlohmann::json& json);

// The settings with where each came from (a URL's trust depends on it).
nlohmann::json to_json(const Settings& settings);
Settings settings_from_json(const nlohmann::json& json);

nlohmann::json to_json(const Credentials& credentials);
Credentials credentials_from_json(const nlohmann::json& json);

nlohmann::json to_json(const UpkeepMemory& memory);
UpkeepMemory upkeep_from_json(const nlohmann::json& json);

// One request for the child: what it asks for and everything the request reads.
enum class RequestKind { refresh, month, catalogue };

struct Request {
    RequestKind kind = RequestKind::refresh;
    RefreshInputs inputs;
    std::filesystem::path store;  // the store's file, absolute
    UpkeepMemory upkeep;
    std::vector<ApiKeyUsage> keys;  // the month's objects are named after them
};

nlohmann::json to_json(const Request& request);
Request request_from_json(const nlohmann::json& json);

// What the child reads before its request: what it can do ahead of it, nothing of the
// account in it (the store's file, absolute).
nlohmann::json preparation_to_json(const std::filesystem::path& store);
std::filesystem::path preparation_from_json(const nlohmann::json& json);

}  // namespace korvanta::services::wire

// The gateway's model catalogue: what each model offers (its display name, context length,
// status and prices), read tolerantly, for the model detail screen.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(CORE);

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/records/decimal.hpp"

namespace korvanta::services {

// One model of the catalogue. Every field is absent where the list leaves it out, or gives a
// value that cannot stand for it (a negative price, a context length that is no positive whole
// number, a name that is no text).
struct CatalogueEntry {
    std::optional<std::string> name{};
    std::optional<std::int64_t> context_length{};
    std::optional<std::string> status{};
    std::optional<Decimal> input_rub_per_1k{};  // roubles per 1,000 input tokens, exact
    std::optional<Decimal> output_rub_per_1k{};

    bool operator==(const CatalogueEntry&) const = default;
};

// By the model's id, as the metrics rows name the model.
using ModelCatalogue = std::map<std::string, CatalogueEntry, std::less<>>;

// The list the gateway gives for its models (what stands under `data`). Never fails: an
// element that is no object or has no id is skipped, and the first of two with the same id
// counts. Anything but an array is an empty catalogue.
ModelCatalogue parse_model_catalogue(const nlohmann::json& list);

// A price per 1,000 tokens for display: as format_rub writes money, but with every fraction
// digit the price has beyond the cents, so a price below a kopeck never reads "0,00 ₽".
std::string price_text(const Decimal& rub);

}  // namespace korvanta::services

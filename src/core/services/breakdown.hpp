// Where the money goes: a period's billing rows summed per billing item (what a row measures)
// and per billed object (a key, a router), each with its share of the period's total.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(CORE);

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/api/models_api.hpp"
#include "core/records/decimal.hpp"
#include "core/records/models.hpp"
#include "core/records/timestamp.hpp"

namespace korvanta::api {
class BillingClient;
}

namespace korvanta::services {

// The rows that name no item or no object, and the distinct ones beyond the cap, summed.
inline constexpr std::string_view NO_ITEM = "Без статьи";
inline constexpr std::string_view NO_OBJECT = "Без объекта";
inline constexpr std::string_view OTHER = "Прочее";
// Distinct items (and distinct objects) kept apart; the rest go to OTHER, so a flood of
// ids in one answer costs no more memory than this many rows.
inline constexpr std::size_t BREAKDOWN_MAX_DISTINCT = 10'000;

// What a row of the breakdown stands for.
enum class BreakdownKind {
    named,  // one item or object of the answer
    none,   // the rows without one
    other,  // the distinct ones beyond the cap
};

struct ItemSpend {
    BreakdownKind kind = BreakdownKind::named;
    std::string id;    // the metric's id; empty unless named
    std::string name;  // the metric's name (its id when it has none), or NO_ITEM / OTHER
    // The summed quantity in `unit`; absent when a row gave none or the rows' units differ.
    std::optional<Decimal> quantity;
    std::string unit;
    Decimal amount_rub;
    std::optional<Decimal> share;  // of the period's total, 0-1; absent when it is not above 0
};

struct ObjectSpend {
    BreakdownKind kind = BreakdownKind::named;
    std::string id;
    // The key's name as the keys screen shows it when the object is one of the router's
    // keys; else the object's name (its id when it has none), or NO_OBJECT / OTHER.
    std::string name;
    std::string type;  // as billing names it: type_name, else type
    Decimal amount_rub;
    std::optional<Decimal> share;
};

// Both lists sorted by amount, largest first.
struct Breakdown {
    Decimal total_rub;
    std::vector<ItemSpend> items;
    std::vector<ObjectSpend> objects;
    bool items_capped = false;  // some distinct items were summed into OTHER
    bool objects_capped = false;
};

// Sums rows as they are read: memory grows with distinct ids (up to the cap), not rows.
class BreakdownBuilder {
  public:
    void add(const ConsumptionItem& row);
    // The total of the rows added, in kopecks.
    const Decimal& total_kopecks() const { return total_; }
    // Objects that are one of `keys` take the key's name: the object's id starts with the
    // key's non-empty prefix, or its name equals the key's name; the first key listed wins.
    Breakdown finish(const std::vector<ApiKeyUsage>& keys) const;

  private:
    struct Item {
        std::string name;
        std::string unit;
        Decimal quantity;
        bool quantity_known = true;
        Decimal kopecks;
    };
    struct Object {
        std::string id;
        std::string name;
        std::string type;
        Decimal kopecks;
    };
    // Looked up by the row's own id, with no copy of it made unless it is new.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept {
            return std::hash<std::string_view>{}(text);
        }
    };
    template <class V>
    using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

    Decimal total_;
    TextMap<Item> items_;
    std::vector<std::string> item_order_;  // first seen first, for equal amounts
    Decimal no_item_;
    bool any_no_item_ = false;
    Decimal other_items_;
    bool items_capped_ = false;
    TextMap<Object> objects_;
    std::vector<std::string> object_order_;
    Decimal no_object_;
    bool any_no_object_ = false;
    Decimal other_objects_;
    bool objects_capped_ = false;
};

// The month's breakdown: one consumption read from the month's first day (UTC) to `now`,
// grouped by month, read row by row as today's rows are. Throws as that read does.
Breakdown month_breakdown(api::BillingClient& client, const Timestamp& now,
                          const std::vector<ApiKeyUsage>& keys);

}  // namespace korvanta::services

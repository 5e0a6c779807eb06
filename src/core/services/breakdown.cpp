/*
 * Adds up billing rows in kopecks, one running sum per billing item and one per billed object, and
 * turns the sums into sorted rouble rows with shares. Rows go through add one at a time; finish
 * then reads the sums without changing them, so the list of keys is needed only at the end. Each
 * row counts once in the total, once on the item side and once on the object side, whether under
 * its own entry, as nameless or in the overflow sum. Both lists therefore split the same total.
 * month_breakdown runs the whole sequence for the current UTC month.
 */
#include "core/services/breakdown.hpp"

#include <algorithm>
#include <variant>

#include "core/api/billing.hpp"
#include "core/services/data_service.hpp"

namespace korvanta::services {

namespace {

// A member with an empty id is told apart by its name, in a key no id can take.
std::string name_key(const std::string& name) {
    // The count form of the constructor is needed: the literal "\0" would be read as an empty C
    // string and the marker lost. finish looks for this leading zero byte to give such a member
    // its empty id back.
    return std::string(1, '\0') + name;
}

// Both figures are in kopecks, so the ratio needs no conversion: 2500 of 10000 gives 0.25. A zero
// total cannot be divided by, and a negative one (refunds above spend) would turn the signs of the
// shares round.
std::optional<Decimal> share_of(const Decimal& kopecks, const Decimal& total) {
    if (total.is_negative() || total.is_zero()) {
        return std::nullopt;
    }
    return kopecks.divided_by(total);
}

// The key an object is, by the keys screen's own list: the index of the first that matches.
std::optional<std::size_t> matching_key(const std::string& id, const std::string& name,
                                        const std::vector<ApiKeyUsage>& keys) {
    // The order of the keys decides, not the kind of match: an earlier key that matches by name
    // wins over a later one that matches by prefix.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const ApiKeyUsage& key = keys[i];
        // An empty prefix or name would match everything or every nameless object.
        if ((!key.prefix().empty() && id.starts_with(key.prefix())) ||
            (!key.name().empty() && name == key.name())) {
            return i;
        }
    }
    return std::nullopt;
}

// Stability matters: rows of equal amount stay in the order they were appended, which is first
// seen first, then the nameless sum, then the overflow sum. Those two sums are placed by amount
// like any other row, not kept at the end.
template <class Row>
void sort_by_amount(std::vector<Row>& rows) {
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row& a, const Row& b) { return a.amount_rub > b.amount_rub; });
}

}  // namespace

void BreakdownBuilder::add(const ConsumptionItem& row) {
    total_ += row.value;

    const MetricInfo* metric = row.metric ? &*row.metric : nullptr;
    if (metric == nullptr || (metric->id.empty() && metric->name.empty())) {
        no_item_ += row.value;
        any_no_item_ = true;
    } else {
        // Declared outside the branch because the view below may point into it and is used until
        // the entry is stored.
        std::string nameless;
        if (metric->id.empty()) {
            nameless = name_key(metric->name);
        }
        const std::string_view key = metric->id.empty() ? nameless : metric->id;
        auto it = items_.find(key);
        // The cap turns away only new keys. With 10,000 items held, a row for a known item still
        // adds to it, while a row for an unseen one goes to the overflow sum.
        if (it == items_.end() && items_.size() >= BREAKDOWN_MAX_DISTINCT) {
            other_items_ += row.value;
            items_capped_ = true;
        } else {
            if (it == items_.end()) {
                it = items_
                         .emplace(std::string(key),
                                  Item{.name = metric->name.empty() ? metric->id : metric->name,
                                       .unit = metric->unit,
                                       .quantity = {},
                                       .quantity_known = true,
                                       .kopecks = {}})
                         .first;
                // The hash map has no order of its own, so the order of arrival is kept beside it,
                // one entry per map key.
                item_order_.emplace_back(key);
            }
            Item& item = it->second;
            item.kopecks += row.value;
            // One row without a quantity, or in another unit than the first row's, makes the sum
            // meaningless, so the flag drops for good. The money is still added above.
            if (!metric->quantity || metric->unit != item.unit) {
                item.quantity_known = false;
            } else if (item.quantity_known) {
                item.quantity += *metric->quantity;
            }
        }
    }

    // Gives the references below something lasting to bind to when the row has no id or name, so
    // that no string is copied per row.
    static const std::string none;
    const ObjectRef* ref = std::get_if<ObjectRef>(&row.object);
    const std::string* only_id = std::get_if<std::string>(&row.object);
    const std::string& id = ref != nullptr ? ref->id : only_id != nullptr ? *only_id : none;
    const std::string& name = ref != nullptr ? ref->name : none;
    // Leaving early here, or at the cap below, loses nothing: the total and the item side have
    // already taken the row.
    if (id.empty() && name.empty()) {
        no_object_ += row.value;
        any_no_object_ = true;
        return;
    }
    std::string nameless;
    if (id.empty()) {
        nameless = name_key(name);
    }
    const std::string_view key = id.empty() ? nameless : id;
    auto it = objects_.find(key);
    if (it == objects_.end()) {
        if (objects_.size() >= BREAKDOWN_MAX_DISTINCT) {
            other_objects_ += row.value;
            objects_capped_ = true;
            return;
        }
        std::string type;
        // Type and name come from the row that first brings the object; later rows add only their
        // amount. A bare id carries no type.
        if (ref != nullptr) {
            type = ref->type_name && !ref->type_name->empty() ? *ref->type_name
                                                              : ref->type.value_or("");
        }
        it = objects_
                 .emplace(std::string(key),
                          Object{.id = id, .name = name, .type = std::move(type), .kopecks = {}})
                 .first;
        object_order_.emplace_back(key);
    }
    it->second.kopecks += row.value;
}

Breakdown BreakdownBuilder::finish(const std::vector<ApiKeyUsage>& keys) const {
    Breakdown out;
    out.total_rub = total_.divided_by(100);
    out.items_capped = items_capped_;
    out.objects_capped = objects_capped_;

    // Two more than the named ones, for the nameless and overflow rows.
    out.items.reserve(items_.size() + 2);
    for (const std::string& key : item_order_) {
        const Item& item = items_.at(key);
        out.items.push_back({
            .kind = BreakdownKind::named,
            .id = key.starts_with('\0') ? std::string() : key,
            .name = item.name,
            .quantity = item.quantity_known ? std::optional(item.quantity) : std::nullopt,
            .unit = item.unit,
            .amount_rub = item.kopecks.divided_by(100),
            .share = share_of(item.kopecks, total_),
        });
    }
    // Carries no quantity or unit, since the rows summed here may measure different things.
    const auto summed_item = [&](BreakdownKind kind, std::string_view name, const Decimal& k) {
        out.items.push_back({.kind = kind,
                             .id = {},
                             .name = std::string(name),
                             .quantity = std::nullopt,
                             .unit = {},
                             .amount_rub = k.divided_by(100),
                             .share = share_of(k, total_)});
    };
    // The flag is tested rather than the amount, so that rows cancelling out to zero still show.
    if (any_no_item_) {
        summed_item(BreakdownKind::none, NO_ITEM, no_item_);
    }
    if (items_capped_) {
        summed_item(BreakdownKind::other, OTHER, other_items_);
    }
    sort_by_amount(out.items);

    // Objects that turn out to be the same key (one by its prefix, one by its name) are one.
    std::vector<Object> merged;
    // Runs parallel to merged: the same position holds the index of the key that row stands for,
    // or nothing. Both must grow together.
    std::vector<std::optional<std::size_t>> merged_key;
    merged.reserve(object_order_.size());
    for (const std::string& key : object_order_) {
        const Object& object = objects_.at(key);
        const auto which = matching_key(object.id, object.name, keys);
        if (which) {
            // Reached only with a key found, so objects that match no key are never merged with
            // each other.
            const auto same = std::find(merged_key.begin(), merged_key.end(), which);
            if (same != merged_key.end()) {
                // The row seen first keeps its id and type. If it holds 300 kopecks and a second
                // object of the same key 200, one row of 5 roubles results.
                merged[std::size_t(same - merged_key.begin())].kopecks += object.kopecks;
                continue;
            }
        }
        Object named = object;
        if (which) {
            named.name = keys[*which].name().empty() ? keys[*which].prefix() : keys[*which].name();
        } else if (named.name.empty()) {
            named.name = named.id;
        }
        merged.push_back(std::move(named));
        merged_key.push_back(which);
    }
    out.objects.reserve(merged.size() + 2);
    for (const Object& object : merged) {
        out.objects.push_back({.kind = BreakdownKind::named,
                               .id = object.id,
                               .name = object.name,
                               .type = object.type,
                               .amount_rub = object.kopecks.divided_by(100),
                               .share = share_of(object.kopecks, total_)});
    }
    const auto summed_object = [&](BreakdownKind kind, std::string_view name, const Decimal& k) {
        out.objects.push_back({.kind = kind,
                               .id = {},
                               .name = std::string(name),
                               .type = {},
                               .amount_rub = k.divided_by(100),
                               .share = share_of(k, total_)});
    };
    if (any_no_object_) {
        summed_object(BreakdownKind::none, NO_OBJECT, no_object_);
    }
    if (objects_capped_) {
        summed_object(BreakdownKind::other, OTHER, other_objects_);
    }
    sort_by_amount(out.objects);
    return out;
}

Breakdown month_breakdown(api::BillingClient& client, const Timestamp& now,
                          const std::vector<ApiKeyUsage>& keys) {
    // The month is chosen after conversion to UTC: 1 March 01:30 at +03:00 is still 28 February,
    // so February is read. The end of the range uses the same converted time.
    const Timestamp utc = now.to_utc();
    const Timestamp month_start(utc.year(), utc.month(), 1, 0, 0, 0, 0, 0);
    BreakdownBuilder builder;
    // If the read throws midway, the builder is dropped with its partial sums and no breakdown is
    // returned.
    client.each_consumption_row(month_start.date_string(), billing_end_text(utc), "ru", "metric",
                                "month", [&](const ConsumptionItem& row) { builder.add(row); });
    return builder.finish(keys);
}

}  // namespace korvanta::services

/*
 * Converts dashboards, catalogues, settings, credentials and requests to JSON values and back.
 * Writers lean on the overloaded put functions and readers on the matching take functions, so
 * optionals, decimals and times have one form throughout. A reader wraps its object in Members,
 * asks for the members by name, fills a local value and calls done() before returning it; a
 * refusal leaves by exception, so no half-read value gets out. Some records have their pairs
 * generated from field macros; the rest are written by hand, and there a member added to the
 * writer must be added to the reader too, or done() refuses the message.
 */
#include "core/services/refresh_wire.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

#include "core/errors.hpp"

namespace korvanta::services::wire {

namespace {

using nlohmann::json;

// Being noreturn, it may stand as the last statement of a function that returns a value, as in
// put_enum and take_enum, without a dummy return after it.
[[noreturn]] void refuse(std::string_view what) {
    throw InvalidValue("неверное сообщение: " + std::string(what));
}

// An object read member by member; done() refuses a member that nobody asked for.
class Members {
  public:
    // Keeps a reference to the object and a view of the label, copying neither, so both must
    // outlive the reader. The type is checked here because find() and size() below are only
    // meaningful for an object.
    Members(const json& object, std::string_view what) : object_(object), what_(what) {
        if (!object.is_object()) {
            refuse(what_);
        }
    }
    // A missing member is refused with its path, such as "Breakdown.items". That is different from
    // a member that is present and null, which is returned like any other and left to the caller
    // to judge.
    const json& operator[](std::string_view name) {
        const auto it = object_.find(name);
        if (it == object_.end()) {
            refuse(std::string(what_) + "." + std::string(name));
        }
        // Counts lookups, not distinct names, so a reader must ask for a name once and keep the
        // reference if it needs the value again. Asking twice for one member would hide one
        // unknown member from done().
        ++taken_;
        return *it;
    }
    // Every counted lookup found a member, and keys in a JSON object are unique, so equal counts
    // mean nothing is left over. With six members asked for and seven in the object, 6 != 7 and
    // the message is refused. Call it after the last lookup; earlier it would refuse a good
    // message.
    void done() const {
        if (taken_ != object_.size()) {
            refuse(what_);
        }
    }

  private:
    const json& object_;
    std::string_view what_;
    std::size_t taken_ = 0;
};

// The put overloads are chosen by the static type of the argument. A string literal passed here
// would convert to bool rather than to std::string, so literals go straight into the JSON lists
// instead.
json put(std::int64_t value) {
    return value;
}
json put(double value) {
    return value;
}
json put(bool value) {
    return value;
}
json put(const std::string& value) {
    return value;
}
// Written as text, since a JSON number would usually pass through a double and lose digits of an
// exact amount.
json put(const Decimal& value) {
    return value.to_string();
}
json put(const Timestamp& value) {
    return value.to_string();
}
template <class T>
json put(const std::optional<T>& value) {
    // Absence is an explicit null, not a left-out member, because Members refuses a name it can't
    // find.
    return value ? put(*value) : json(nullptr);
}

// The unsigned case comes first because the library stores non-negative parsed integers as
// unsigned and is_number_integer() is true for them too. Without the limit check
// 9223372036854775808, one past the int64 maximum, would come out negative. A number with a
// fraction part, even 1.0, is a float to the library and is refused.
void take(const json& in, std::int64_t& out) {
    if (in.is_number_unsigned()) {
        if (in.get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            refuse("целое вне пределов");
        }
    } else if (!in.is_number_integer()) {
        refuse("ожидалось целое");
    }
    out = in.get<std::int64_t>();
}
// Accepts integers too, so 5 reads as 5.0. The library dumps a NaN or an infinity as null, which
// is not a number and is refused here.
void take(const json& in, double& out) {
    if (!in.is_number()) {
        refuse("ожидалось число");
    }
    out = in.get<double>();
}
void take(const json& in, bool& out) {
    if (!in.is_boolean()) {
        refuse("ожидалось true или false");
    }
    out = in.get<bool>();
}
void take(const json& in, std::string& out) {
    if (!in.is_string()) {
        refuse("ожидался текст");
    }
    out = in.get<std::string>();
}
// Goes through the text reader first, so an amount sent as a bare JSON number is refused before
// any parsing. This mirrors the put overload, which writes a string.
void take(const json& in, Decimal& out) {
    std::string text;
    take(in, text);
    out = Decimal::parse(text);
}
void take(const json& in, Timestamp& out) {
    std::string text;
    take(in, text);
    out = parse_iso_dt(text);
}
// Reads through the Timestamp overload, so both time types accept exactly the same text.
void take(const json& in, DateTimeValue& out) {
    Timestamp at;
    take(in, at);
    out = at;
}
template <class T>
void take(const json& in, std::optional<T>& out) {
    // Null clears whatever the target held before. Otherwise the value is read into a local first,
    // so a refusal inside the inner take leaves the target as it was.
    if (in.is_null()) {
        out.reset();
        return;
    }
    T value{};
    take(in, value);
    out = std::move(value);
}

template <class T>
T taken(const json& in) {
    // Wraps take for places that need an expression, such as an initializer or a callback to
    // take_list. T must be default constructible, because take fills an existing object.
    T value{};
    take(in, value);
    return value;
}

// An enumeration by the names of its values.
template <class E, std::size_t N>
json put_enum(E value, const std::array<std::pair<E, std::string_view>, N>& names) {
    // A linear search over a table of two or three rows. A value without a row is refused on
    // writing already, so a new enumerator needs its name added before it can be sent.
    for (const auto& [e, name] : names) {
        if (e == value) {
            return name;
        }
    }
    refuse("неизвестное значение");
}
template <class E, std::size_t N>
E take_enum(const json& in, const std::array<std::pair<E, std::string_view>, N>& names) {
    // The match is exact and case-sensitive: "Live" is not "live".
    const std::string text = taken<std::string>(in);
    for (const auto& [e, name] : names) {
        if (name == text) {
            return e;
        }
    }
    refuse("неизвестное значение");
}

template <class T, class Put>
json put_list(const std::vector<T>& items, Put put_item) {
    // Starts as an array because a default json is null: an empty list must be written as [] for
    // take_list to accept it.
    json out = json::array();
    for (const T& item : items) {
        out.push_back(put_item(item));
    }
    return out;
}
template <class T, class Take>
std::vector<T> take_list(const json& in, Take take_item) {
    // Null is not an empty list here; only an array passes. The order of the items is kept, and a
    // refusal by the item reader ends the whole list.
    if (!in.is_array()) {
        refuse("ожидался список");
    }
    std::vector<T> out;
    out.reserve(in.size());
    for (const json& item : in) {
        out.push_back(take_item(item));
    }
    return out;
}

// The names in these tables are what goes into the message, so renaming one changes the format for
// both sides. The array size must equal the number of rows: a larger one would leave a blank row,
// and take_enum would then accept an empty string as the enumerator with value zero.
constexpr std::array<std::pair<ErrorSource, std::string_view>, 2> ERROR_SOURCES{
    {{ErrorSource::billing, "billing"}, {ErrorSource::gateway, "gateway"}}};
constexpr std::array<std::pair<FiguresSource, std::string_view>, 2> FIGURES_SOURCES{
    {{FiguresSource::live, "live"}, {FiguresSource::cache, "cache"}}};
constexpr std::array<std::pair<BreakdownKind, std::string_view>, 3> BREAKDOWN_KINDS{
    {{BreakdownKind::named, "named"},
     {BreakdownKind::none, "none"},
     {BreakdownKind::other, "other"}}};
constexpr std::array<std::pair<RequestKind, std::string_view>, 3> REQUEST_KINDS{
    {{RequestKind::refresh, "refresh"},
     {RequestKind::month, "month"},
     {RequestKind::catalogue, "catalogue"}}};
constexpr std::array<std::pair<ForecastRule, std::string_view>, 2> FORECAST_RULES{
    {{ForecastRule::linear, "linear"}, {ForecastRule::weekday, "weekday"}}};

// Expanded once for each field of a record. The field's own name becomes the JSON key and the
// accessor called, so renaming a field renames its member in the message; type, init and bound are
// not used here.
#define KORVANTA_WIRE_PUT(type, name, init, bound) out[#name] = put(record.name());
// Relies on the locals `in` and `fields` of the generated reader. The overload of take follows
// from the field's declared type, so a field of a new type needs a put and a take of its own
// above.
#define KORVANTA_WIRE_TAKE(type, name, init, bound) take(in[#name], fields.name);
// A record's fields, each under its own name; read back through the record's bounds.
#define KORVANTA_WIRE_RECORD(Record, FIELDS)                                     \
    [[maybe_unused]] json put_##Record(const Record& record) {                   \
        json out = json::object();                                               \
        FIELDS(KORVANTA_WIRE_PUT)                                                \
        return out;                                                              \
    }                                                                            \
    [[maybe_unused]] void take(const json& object, std::optional<Record>& out) { \
        if (object.is_null()) {                                                  \
            out.reset();                                                         \
            return;                                                              \
        }                                                                        \
        Members in(object, #Record);                                             \
        Record##Fields fields{};                                                 \
        FIELDS(KORVANTA_WIRE_TAKE)                                               \
        in.done();                                                               \
        out.emplace(fields);                                                     \
    }                                                                            \
    [[maybe_unused]] json put(const std::optional<Record>& record) {             \
        return record ? put_##Record(*record) : json(nullptr);                   \
    }                                                                            \
    [[maybe_unused]] Record take_##Record(const json& object) {                  \
        std::optional<Record> out;                                               \
        if (object.is_null()) {                                                  \
            refuse(#Record);                                                     \
        }                                                                        \
        take(object, out);                                                       \
        return std::move(*out);                                                  \
    }

// Each line generates four functions: a writer, a reader of a possibly null record, its optional
// writer and a reader that refuses null. The record is built from its fields only after done(), so
// the constructor sees a complete set. The non-template overloads win over the generic optional
// ones, which would need a default constructible record.
KORVANTA_WIRE_RECORD(Consumption, KORVANTA_CONSUMPTION_FIELDS)
KORVANTA_WIRE_RECORD(Metrics, KORVANTA_METRICS_FIELDS)
KORVANTA_WIRE_RECORD(ModelMetrics, KORVANTA_MODEL_METRICS_FIELDS)
KORVANTA_WIRE_RECORD(ApiKeyUsage, KORVANTA_API_KEY_USAGE_FIELDS)
KORVANTA_WIRE_RECORD(BudgetInfo, KORVANTA_BUDGET_INFO_FIELDS)

#undef KORVANTA_WIRE_RECORD
#undef KORVANTA_WIRE_TAKE
#undef KORVANTA_WIRE_PUT

json put_item(const ItemSpend& item) {
    // A braced list whose elements are all pairs beginning with a string becomes a JSON object.
    // Plain strings go in directly, while amounts and optionals need put to get their agreed form.
    return {{"kind", put_enum(item.kind, BREAKDOWN_KINDS)},
            {"id", item.id},
            {"name", item.name},
            {"quantity", put(item.quantity)},
            {"unit", item.unit},
            {"amount_rub", put(item.amount_rub)},
            {"share", put(item.share)}};
}
ItemSpend take_item(const json& object) {
    Members in(object, "ItemSpend");
    ItemSpend out;
    // The kind travels by name, so reordering BreakdownKind does not change the message.
    out.kind = take_enum(in["kind"], BREAKDOWN_KINDS);
    take(in["id"], out.id);
    take(in["name"], out.name);
    take(in["quantity"], out.quantity);
    take(in["unit"], out.unit);
    take(in["amount_rub"], out.amount_rub);
    take(in["share"], out.share);
    in.done();
    return out;
}

json put_object(const ObjectSpend& object) {
    // Has a "type" where an item has a quantity and a unit. The two shapes are therefore not
    // interchangeable: each reader refuses the other's object.
    return {{"kind", put_enum(object.kind, BREAKDOWN_KINDS)},
            {"id", object.id},
            {"name", object.name},
            {"type", object.type},
            {"amount_rub", put(object.amount_rub)},
            {"share", put(object.share)}};
}
ObjectSpend take_object(const json& object) {
    Members in(object, "ObjectSpend");
    ObjectSpend out;
    out.kind = take_enum(in["kind"], BREAKDOWN_KINDS);
    take(in["id"], out.id);
    take(in["name"], out.name);
    take(in["type"], out.type);
    take(in["amount_rub"], out.amount_rub);
    take(in["share"], out.share);
    in.done();
    return out;
}

// Reuses the public writer, so a breakdown inside a dashboard has the same shape as one sent
// alone.
json put(const std::optional<Breakdown>& breakdown) {
    return breakdown ? to_json(*breakdown) : json(nullptr);
}

json put(const std::optional<Forecast>& forecast) {
    if (!forecast) {
        return nullptr;
    }
    return {{"rule", put_enum(forecast->rule, FORECAST_RULES)},
            {"value", put(forecast->value)},
            {"error_pct", put(forecast->error_pct)}};
}
// The whole forecast is read and checked before it is assigned, so a refusal leaves the target
// untouched. Null means no forecast, which is not the same as a forecast of zero.
void take(const json& object, std::optional<Forecast>& out) {
    if (object.is_null()) {
        out.reset();
        return;
    }
    Members in(object, "Forecast");
    Forecast forecast;
    forecast.rule = take_enum(in["rule"], FORECAST_RULES);
    take(in["value"], forecast.value);
    take(in["error_pct"], forecast.error_pct);
    in.done();
    out = forecast;
}

json put(const std::optional<LastMonthFigure>& figure) {
    if (!figure) {
        return nullptr;
    }
    return {{"last_month_rub", put(figure->last_month_rub)},
            {"this_month_rub", put(figure->this_month_rub)},
            {"change_pct", put(figure->change_pct)}};
}
// Works as the Forecast reader does: null clears, and anything else must be the complete object.
void take(const json& object, std::optional<LastMonthFigure>& out) {
    if (object.is_null()) {
        out.reset();
        return;
    }
    Members in(object, "LastMonthFigure");
    LastMonthFigure figure;
    take(in["last_month_rub"], figure.last_month_rub);
    take(in["this_month_rub"], figure.this_month_rub);
    take(in["change_pct"], figure.change_pct);
    in.done();
    out = figure;
}

json put_setting(const SettingValue& value) {
    // Writes the bare value with no mark of which alternative it was. The reader therefore has to
    // learn the kind from the setting's default.
    return std::visit([](const auto& v) { return json(v); }, value);
}

// A value of the same kind as `like`, the setting's default.
SettingValue take_setting(const json& in, const SettingValue& like) {
    if (std::holds_alternative<std::string>(like)) {
        return taken<std::string>(in);
    }
    // Reads as int64 first and then narrows. 3000000000 fits the first type but not a 32-bit int,
    // and the cast alone would turn it into another number.
    const auto small = [](const json& number) {
        const std::int64_t value = taken<std::int64_t>(number);
        if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
            refuse("целое вне пределов");
        }
        return static_cast<int>(value);
    };
    if (std::holds_alternative<int>(like)) {
        return small(in);
    }
    // What remains after text and a single integer is a list of integers, each held to the same
    // limits. A new alternative in SettingValue needs a branch before this line.
    return take_list<int>(in, small);
}

}  // namespace

// Takes the figures as they are and derives nothing. Its member names must match those asked for
// in dashboard_from_json one for one.
json to_json(const DashboardData& data) {
    return {{"month_consumption", put(data.month_consumption)},
            {"today_amount_rub", put(data.today_amount_rub)},
            {"today_breakdown", put(data.today_breakdown)},
            {"metrics", put(data.metrics)},
            {"models", put_list(data.models, put_ModelMetrics)},
            {"keys", to_json(data.keys)},
            {"budget", put(data.budget)},
            {"offline", data.offline},
            {"updated_at", put(data.updated_at)},
            {"errors", put_list(data.errors,
                                [](const SourceError& error) {
                                    return json{{"source", put_enum(error.source, ERROR_SOURCES)},
                                                {"text", error.text}};
                                })},
            {"source", put_enum(data.source, FIGURES_SOURCES)},
            {"hour_spend", put(data.hour_spend)},
            {"account_month_rub", put(data.account_month_rub)},
            {"router_name", data.router_name},
            {"forecast", put(data.forecast)},
            {"last_month", put(data.last_month)}};
}

DashboardData dashboard_from_json(const json& object) {
    Members in(object, "DashboardData");
    DashboardData data;
    take(in["month_consumption"], data.month_consumption);
    take(in["today_amount_rub"], data.today_amount_rub);
    // The member is asked for in the initializer, before the null test, so it is counted either
    // way. Asking for it only when present would make done() refuse a dashboard without a
    // breakdown.
    if (const json& breakdown = in["today_breakdown"]; !breakdown.is_null()) {
        data.today_breakdown = breakdown_from_json(breakdown);
    }
    take(in["metrics"], data.metrics);
    data.models = take_list<ModelMetrics>(in["models"], take_ModelMetrics);
    data.keys = keys_from_json(in["keys"]);
    take(in["budget"], data.budget);
    take(in["offline"], data.offline);
    take(in["updated_at"], data.updated_at);
    // Each error is a nested object with its own Members, so an unknown member inside one is
    // refused as well as one at the top.
    data.errors = take_list<SourceError>(in["errors"], [](const json& error) {
        Members e(error, "SourceError");
        SourceError out{.source = take_enum(e["source"], ERROR_SOURCES),
                        .text = taken<std::string>(e["text"])};
        e.done();
        return out;
    });
    data.source = take_enum(in["source"], FIGURES_SOURCES);
    take(in["hour_spend"], data.hour_spend);
    take(in["account_month_rub"], data.account_month_rub);
    take(in["router_name"], data.router_name);
    take(in["forecast"], data.forecast);
    take(in["last_month"], data.last_month);
    // Comes after the last lookup; a new dashboard member has to be read above this line.
    in.done();
    return data;
}

json to_json(const Breakdown& breakdown) {
    return {{"total_rub", put(breakdown.total_rub)},
            {"items", put_list(breakdown.items, put_item)},
            {"objects", put_list(breakdown.objects, put_object)},
            {"items_capped", breakdown.items_capped},
            {"objects_capped", breakdown.objects_capped}};
}

// The total and the two lists are read as sent. No check is made that the items add up to the
// total.
Breakdown breakdown_from_json(const json& object) {
    Members in(object, "Breakdown");
    Breakdown out;
    take(in["total_rub"], out.total_rub);
    out.items = take_list<ItemSpend>(in["items"], take_item);
    out.objects = take_list<ObjectSpend>(in["objects"], take_object);
    take(in["items_capped"], out.items_capped);
    take(in["objects_capped"], out.objects_capped);
    in.done();
    return out;
}

json to_json(const ModelCatalogue& catalogue) {
    json out = json::array();
    // The map becomes a list, with the key moved into each object as "id". An empty catalogue
    // gives [].
    for (const auto& [id, entry] : catalogue) {
        out.push_back({{"id", id},
                       {"name", put(entry.name)},
                       {"context_length", put(entry.context_length)},
                       {"status", put(entry.status)},
                       {"input_rub_per_1k", put(entry.input_rub_per_1k)},
                       {"output_rub_per_1k", put(entry.output_rub_per_1k)}});
    }
    return out;
}

ModelCatalogue catalogue_from_json(const json& list) {
    ModelCatalogue out;
    // take_list serves here to refuse anything but an array and copies the items as they are. The
    // copies live until the loop ends, so the reference held by Members stays valid through each
    // pass.
    for (const json& object : take_list<json>(list, [](const json& item) { return item; })) {
        Members in(object, "CatalogueEntry");
        CatalogueEntry entry;
        const auto id = taken<std::string>(in["id"]);
        take(in["name"], entry.name);
        take(in["context_length"], entry.context_length);
        take(in["status"], entry.status);
        take(in["input_rub_per_1k"], entry.input_rub_per_1k);
        take(in["output_rub_per_1k"], entry.output_rub_per_1k);
        in.done();
        // emplace keeps the first entry when the id exists and reports it through second. Two
        // objects with the id "a" are thus refused, rather than the later one being dropped
        // silently.
        if (!out.emplace(id, std::move(entry)).second) {
            refuse("модель дважды");
        }
    }
    return out;
}

// Gives a bare array, not an object, and serves both the dashboard and the request.
json to_json(const std::vector<ApiKeyUsage>& keys) {
    return put_list(keys, put_ApiKeyUsage);
}

std::vector<ApiKeyUsage> keys_from_json(const json& list) {
    return take_list<ApiKeyUsage>(list, take_ApiKeyUsage);
}

json to_json(const Settings& settings) {
    json values = json::object();
    // The settings table drives both directions, so a new row is sent and read without a change
    // here, provided its value is a kind that put_setting and take_setting handle.
    for (const SettingRow& row : settings_table()) {
        values[std::string(row.key)] = put_setting(row.get(settings));
    }
    json sources = json::object();
    for (const auto& [key, source] : settings.origin.sources) {
        // The source goes as the number of its enumerator, unlike the other enumerations, which go
        // by name. Renumbering SettingSource would change what a message means.
        sources[key] = static_cast<int>(source);
    }
    json dropped = nullptr;
    if (const auto& d = settings.origin.dropped_environment) {
        dropped = {{"name", d->name}, {"reason", d->reason}};
    }
    return {{"values", std::move(values)},
            {"sources", std::move(sources)},
            {"trusted_hosts", settings.origin.trusted_hosts},
            {"dropped_environment", std::move(dropped)}};
}

Settings settings_from_json(const json& object) {
    Members in(object, "Settings");
    Settings out;
    Members values(in["values"], "Settings.values");
    for (const SettingRow& row : settings_table()) {
        // row.get(out) still gives the default at this point, because this row has not been set
        // yet, and that default tells take_setting which kind to expect. A key of the table
        // missing from the message is refused, and values.done() refuses one unknown to the table.
        row.set(out, take_setting(values[row.key], row.get(out)));
    }
    values.done();
    const json& sources = in["sources"];
    // The keys of this object are data, not fixed names, so Members can't be used and the type is
    // checked by hand. The keys are not compared with the settings table.
    if (!sources.is_object()) {
        refuse("Settings.sources");
    }
    for (const auto& [key, source] : sources.items()) {
        // The range is checked before the cast, so a number outside Default to Environment never
        // becomes a SettingSource. An enumerator added outside that span would be refused until
        // the bounds here are moved.
        const std::int64_t n = taken<std::int64_t>(source);
        if (n < static_cast<int>(SettingSource::Default) ||
            n > static_cast<int>(SettingSource::Environment)) {
            refuse("Settings.sources");
        }
        out.origin.sources.emplace(key, static_cast<SettingSource>(n));
    }
    out.origin.trusted_hosts = take_list<std::string>(in["trusted_hosts"], taken<std::string>);
    // Null leaves the variable unset. Otherwise both name and reason are required.
    if (const json& dropped = in["dropped_environment"]; !dropped.is_null()) {
        Members d(dropped, "Settings.dropped_environment");
        out.origin.dropped_environment =
            DroppedVariable{taken<std::string>(d["name"]), taken<std::string>(d["reason"])};
        d.done();
    }
    in.done();
    return out;
}

// The password and the token are ordinary strings in the result, so a dump of it contains them in
// full.
json to_json(const Credentials& credentials) {
    return {{"service_user", credentials.service_user},
            {"password", credentials.password},
            {"project_id", credentials.project_id},
            {"domain_id", credentials.domain_id},
            {"static_token", credentials.static_token}};
}

Credentials credentials_from_json(const json& object) {
    Members in(object, "Credentials");
    Credentials out;
    take(in["service_user"], out.service_user);
    take(in["password"], out.password);
    take(in["project_id"], out.project_id);
    take(in["domain_id"], out.domain_id);
    take(in["static_token"], out.static_token);
    in.done();
    return out;
}

json to_json(const UpkeepMemory& memory) {
    return {{"last_backfill", put(memory.last_backfill)},
            {"backfill_pending", memory.backfill_pending},
            {"prune_pending", memory.prune_pending}};
}

// Both flags must be real booleans: 0 and 1 are refused.
UpkeepMemory upkeep_from_json(const json& object) {
    Members in(object, "UpkeepMemory");
    UpkeepMemory out;
    take(in["last_backfill"], out.last_backfill);
    take(in["backfill_pending"], out.backfill_pending);
    take(in["prune_pending"], out.prune_pending);
    in.done();
    return out;
}

// Nests the documents of the other writers, so a change to the settings, credentials, upkeep or
// keys format changes the request as well.
json to_json(const Request& request) {
    return {{"kind", put_enum(request.kind, REQUEST_KINDS)},
            {"settings", to_json(request.inputs.settings)},
            {"credentials", to_json(request.inputs.credentials)},
            {"store", request.store.string()},
            {"upkeep", to_json(request.upkeep)},
            {"keys", to_json(request.keys)}};
}

Request request_from_json(const json& object) {
    Members in(object, "Request");
    Request out;
    out.kind = take_enum(in["kind"], REQUEST_KINDS);
    // Each nested reader checks its own part fully, so the done() below only has to account for
    // the six members of the request itself.
    out.inputs.settings = settings_from_json(in["settings"]);
    out.inputs.credentials = credentials_from_json(in["credentials"]);
    out.store = taken<std::string>(in["store"]);
    out.upkeep = upkeep_from_json(in["upkeep"]);
    out.keys = keys_from_json(in["keys"]);
    in.done();
    return out;
}

json preparation_to_json(const std::filesystem::path& store) {
    return {{"store", store.string()}};
}

// Reads the path as text and does not check that it is absolute or that the file exists.
std::filesystem::path preparation_from_json(const json& object) {
    Members in(object, "Preparation");
    std::filesystem::path store = taken<std::string>(in["store"]);
    in.done();
    return store;
}

}  // namespace korvanta::services::wire

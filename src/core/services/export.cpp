#include "core/services/export.hpp"

#include <array>
#include <charconv>
#include <cstdint>

#include "base/text.hpp"
#include "core/files/fileio.hpp"
#include "core/store/storage.hpp"

namespace korvanta {

namespace fs = std::filesystem;

namespace {

// The six values of a point, in the order of the history table's columns.
constexpr std::string_view CSV_HEADER =
    "timestamp,amount_rub,input_tokens,output_tokens,cache_read_tokens,cache_write_tokens\r\n";

// Room for a point of usual figures (a timestamp with its offset, an amount of a dozen
// digits, counts of up to ten digits); a larger one only makes the text grow.
constexpr std::size_t JSON_POINT_BOUND = 232;
constexpr std::size_t CSV_POINT_BOUND = 96;

void append_integer(std::string& out, std::int64_t value) {
    std::array<char, 24> digits{};
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
    out.append(digits.data(), end);
}

// Laid out by hand: the layout is fixed to the byte, and building a document tree for
// ten years of points costs several times more than writing the text. The layout is the
// common two-blank indented form of JSON writers.
void append_json_point(std::string& out, const HistoryPoint& p) {
    const TokenUsage& t = p.tokens();
    // The timestamp and the amount come from the records' own formatting (digits and
    // punctuation), which json_string would give back unchanged.
    out += "  {\n    \"timestamp\": \"";
    out += p.timestamp().to_string();
    out += "\",\n    \"amount_rub\": \"";
    out += p.amount_rub().to_string();
    out += "\",\n    \"input_tokens\": ";
    append_integer(out, t.input_tokens());
    out += ",\n    \"output_tokens\": ";
    append_integer(out, t.output_tokens());
    out += ",\n    \"cache_read_tokens\": ";
    append_integer(out, t.cache_read_tokens());
    out += ",\n    \"cache_write_tokens\": ";
    append_integer(out, t.cache_write_tokens());
    out += "\n  }";
}

void append_csv_point(std::string& out, const HistoryPoint& p) {
    const TokenUsage& t = p.tokens();
    out += csv_field(p.timestamp().to_string());
    out += ',';
    out += csv_field(p.amount_rub().to_string());
    for (const std::int64_t count :
         {t.input_tokens(), t.output_tokens(), t.cache_read_tokens(), t.cache_write_tokens()}) {
        out += ',';
        append_integer(out, count);
    }
    out += "\r\n";
}

// Writes the points that `each` hands over one at a time, as history_json lays them out.
template <typename Each>
std::string json_of(Each&& each, std::size_t expected) {
    std::string out;
    out.reserve(expected * JSON_POINT_BOUND + 4);
    out += "[\n";
    bool first = true;
    each([&](const HistoryPoint& p) {
        if (!first) {
            out += ",\n";
        }
        first = false;
        append_json_point(out, p);
    });
    if (first) {
        return "[]";
    }
    out += "\n]";
    return out;
}

template <typename Each>
std::string csv_of(Each&& each, std::size_t expected) {
    std::string out;
    out.reserve(CSV_HEADER.size() + expected * CSV_POINT_BOUND);
    out += CSV_HEADER;
    each([&](const HistoryPoint& p) { append_csv_point(out, p); });
    return out;
}

// The points of the export straight from the store, none of them kept once written.
auto stored_points(Storage& store) {
    return [&store](const auto& visit) { store.each_history_point(EXPORT_DAYS, visit); };
}

auto listed_points(const std::vector<HistoryPoint>& points) {
    return [&points](const auto& visit) {
        for (const HistoryPoint& p : points) {
            visit(p);
        }
    };
}

}  // namespace

std::string history_json(const std::vector<HistoryPoint>& points) {
    return json_of(listed_points(points), points.size());
}

std::string csv_field(std::string_view value) {
    if (value.find_first_of(",\"\r\n") == std::string_view::npos) {
        return std::string(value);
    }
    std::string out = "\"";
    for (const char c : value) {
        if (c == '"') {
            out += '"';
        }
        out += c;
    }
    out += '"';
    return out;
}

std::string history_csv(const std::vector<HistoryPoint>& points) {
    return csv_of(listed_points(points), points.size());
}

// Reserved for a point a day: pages reserved and never written are never touched, so
// the bound costs nothing, and one buffer of the final size is never copied while it grows.
void export_json(Storage& store, const fs::path& path) {
    write_output_file(path, json_of(stored_points(store), EXPORT_DAYS), store.path());
}

void export_csv(Storage& store, const fs::path& path) {
    write_output_file(path, csv_of(stored_points(store), EXPORT_DAYS), store.path());
}

}  // namespace korvanta

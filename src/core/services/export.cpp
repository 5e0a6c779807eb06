#include "core/services/export.hpp"

#include "base/text.hpp"
#include "core/files/fileio.hpp"
#include "core/store/storage.hpp"

namespace korvanta {

namespace fs = std::filesystem;

namespace {

// The six values of a point, in the order of the history table's columns.
constexpr std::string_view CSV_HEADER =
    "timestamp,amount_rub,input_tokens,output_tokens,cache_read_tokens,cache_write_tokens\r\n";

}  // namespace

// Laid out by hand: the layout is fixed to the byte, and building a document tree for
// ten years of points costs several times more than writing the text. The layout is the
// common two-blank indented form of JSON writers.
std::string history_json(const std::vector<HistoryPoint>& points) {
    if (points.empty()) {
        return "[]";
    }
    std::string out = "[\n";
    out.reserve(points.size() * 220);
    for (std::size_t i = 0; i < points.size(); ++i) {
        const HistoryPoint& p = points[i];
        const TokenUsage& t = p.tokens();
        out += "  {\n    \"timestamp\": ";
        out += json_string(p.timestamp().to_string());
        out += ",\n    \"amount_rub\": ";
        out += json_string(p.amount_rub().to_string());
        out += ",\n    \"input_tokens\": " + std::to_string(t.input_tokens());
        out += ",\n    \"output_tokens\": " + std::to_string(t.output_tokens());
        out += ",\n    \"cache_read_tokens\": " + std::to_string(t.cache_read_tokens());
        out += ",\n    \"cache_write_tokens\": " + std::to_string(t.cache_write_tokens());
        out += i + 1 < points.size() ? "\n  },\n" : "\n  }\n";
    }
    out += "]";
    return out;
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
    std::string out(CSV_HEADER);
    for (const HistoryPoint& p : points) {
        const TokenUsage& t = p.tokens();
        out += csv_field(p.timestamp().to_string());
        out += ',';
        out += csv_field(p.amount_rub().to_string());
        for (const std::int64_t count :
             {t.input_tokens(), t.output_tokens(), t.cache_read_tokens(), t.cache_write_tokens()}) {
            out += ',';
            out += std::to_string(count);
        }
        out += "\r\n";
    }
    return out;
}

void export_json(Storage& store, const fs::path& path) {
    write_output_file(path, history_json(store.get_history(EXPORT_DAYS)), store.path());
}

void export_csv(Storage& store, const fs::path& path) {
    write_output_file(path, history_csv(store.get_history(EXPORT_DAYS)), store.path());
}

}  // namespace korvanta

#include "core/services/export.hpp"

#include <cstdint>
#include <cstring>
#include <memory>

#include "base/text.hpp"
#include "core/files/fileio.hpp"
#include "core/records/digits.hpp"
#include "core/store/storage.hpp"

namespace korvanta {

namespace fs = std::filesystem;

namespace {

// The six values of a point, in the order of the history table's columns.
constexpr std::string_view CSV_HEADER =
    "timestamp,amount_rub,input_tokens,output_tokens,cache_read_tokens,cache_write_tokens\r\n";

// Laid out by hand: the layout is fixed to the byte, and building a document tree for
// ten years of points costs several times more than writing the text. The layout is the
// common two-blank indented form of JSON writers.
constexpr std::string_view JSON_OPEN = "[\n";
constexpr std::string_view JSON_BETWEEN = ",\n";
constexpr std::string_view JSON_CLOSE = "\n]";
constexpr std::string_view JSON_EMPTY = "[]";
constexpr std::string_view JSON_TIMESTAMP = "  {\n    \"timestamp\": \"";
constexpr std::string_view JSON_AMOUNT = "\",\n    \"amount_rub\": \"";
constexpr std::string_view JSON_INPUT = "\",\n    \"input_tokens\": ";
constexpr std::string_view JSON_OUTPUT = ",\n    \"output_tokens\": ";
constexpr std::string_view JSON_CACHE_READ = ",\n    \"cache_read_tokens\": ";
constexpr std::string_view JSON_CACHE_WRITE = ",\n    \"cache_write_tokens\": ";
constexpr std::string_view JSON_END = "\n  }";

// "-9223372036854775808"
constexpr std::size_t COUNT_BOUND = 20;

// The most one point takes in either format, separators included.
constexpr std::size_t POINT_BOUND =
    JSON_BETWEEN.size() + JSON_TIMESTAMP.size() + Timestamp::TEXT_BOUND + JSON_AMOUNT.size() +
    Decimal::TEXT_BOUND + JSON_INPUT.size() + JSON_OUTPUT.size() + JSON_CACHE_READ.size() +
    JSON_CACHE_WRITE.size() + 4 * COUNT_BOUND + JSON_END.size() + JSON_CLOSE.size();
static_assert(POINT_BOUND >= CSV_HEADER.size() && POINT_BOUND >= JSON_EMPTY.size());

// Pieces of 64 KiB: few writes, and a buffer that stays in the cache instead of one page
// fault after another for the whole text.
constexpr std::size_t PIECE_BYTES = std::size_t{64} * 1024;

// Points laid out in one buffer, handed on in pieces whenever the next point might not fit.
class Layout {
  public:
    explicit Layout(const TextPut& put)
        : put_(put), buffer_(std::make_unique_for_overwrite<char[]>(PIECE_BYTES)) {}
    Layout(const Layout&) = delete;
    Layout& operator=(const Layout&) = delete;

    // Room for one point of any size.
    void make_room() {
        if (PIECE_BYTES - static_cast<std::size_t>(at_ - buffer_.get()) < POINT_BOUND) {
            flush();
        }
    }
    void text(std::string_view s) {
        std::memcpy(at_, s.data(), s.size());
        at_ += s.size();
    }
    void text(char c) { *at_++ = c; }
    void count(std::int64_t value) { at_ = digits::put_signed(at_, value); }
    // The records' own text forms: digits and punctuation, which neither format escapes.
    void time(const Timestamp& t) { at_ = t.write(at_); }
    void amount(const Decimal& d) { at_ = d.write(at_); }

    void flush() {
        if (at_ != buffer_.get()) {
            put_({buffer_.get(), static_cast<std::size_t>(at_ - buffer_.get())});
            at_ = buffer_.get();
        }
    }

  private:
    const TextPut& put_;
    std::unique_ptr<char[]> buffer_;
    char* at_ = buffer_.get();
};

void json_point(Layout& out, const HistoryPoint& p) {
    const TokenUsage& t = p.tokens();
    out.text(JSON_TIMESTAMP);
    out.time(p.timestamp());
    out.text(JSON_AMOUNT);
    out.amount(p.amount_rub());
    out.text(JSON_INPUT);
    out.count(t.input_tokens());
    out.text(JSON_OUTPUT);
    out.count(t.output_tokens());
    out.text(JSON_CACHE_READ);
    out.count(t.cache_read_tokens());
    out.text(JSON_CACHE_WRITE);
    out.count(t.cache_write_tokens());
    out.text(JSON_END);
}

void csv_point(Layout& out, const HistoryPoint& p) {
    const TokenUsage& t = p.tokens();
    out.time(p.timestamp());
    out.text(',');
    out.amount(p.amount_rub());
    for (const std::int64_t count :
         {t.input_tokens(), t.output_tokens(), t.cache_read_tokens(), t.cache_write_tokens()}) {
        out.text(',');
        out.count(count);
    }
    out.text("\r\n");
}

// Writes the points that `each` hands over one at a time, as history_json lays them out.
template <typename Each>
void json_of(Each&& each, const TextPut& put) {
    Layout out(put);
    bool first = true;
    each([&](const HistoryPoint& p) {
        out.make_room();
        out.text(first ? JSON_OPEN : JSON_BETWEEN);
        first = false;
        json_point(out, p);
    });
    out.make_room();
    out.text(first ? JSON_EMPTY : JSON_CLOSE);
    out.flush();
}

template <typename Each>
void csv_of(Each&& each, const TextPut& put) {
    Layout out(put);
    out.make_room();
    out.text(CSV_HEADER);
    each([&](const HistoryPoint& p) {
        out.make_room();
        csv_point(out, p);
    });
    out.flush();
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

template <typename Write>
std::string whole_text(Write&& write) {
    std::string text;
    write([&](std::string_view piece) { text += piece; });
    return text;
}

}  // namespace

std::string history_json(const std::vector<HistoryPoint>& points) {
    return whole_text([&](const TextPut& put) { json_of(listed_points(points), put); });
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
    return whole_text([&](const TextPut& put) { csv_of(listed_points(points), put); });
}

// The text goes to the file in pieces as the store hands the points over: a bad stored
// point ends the export with the old file in place.
void export_json(Storage& store, const fs::path& path) {
    write_output_file(
        path, [&](const TextPut& put) { json_of(stored_points(store), put); }, store.path());
}

void export_csv(Storage& store, const fs::path& path) {
    write_output_file(
        path, [&](const TextPut& put) { csv_of(stored_points(store), put); }, store.path());
}

}  // namespace korvanta

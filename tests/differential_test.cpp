// Differential tests: thousands of generated inputs, answered once by the program's own code
// and once by an independent implementation of the same rule (Python's decimal, datetime,
// json, csv and tomllib modules, and the sqlite3 command-line tool), through
// tests/oracle/oracle.py. One Python process answers a whole batch. The generator is seeded,
// so a failure repeats; set KORVANTA_DIFFERENTIAL_SEED to try other inputs.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "core/config/config.hpp"
#include "core/errors.hpp"
#include "core/files/fileio.hpp"
#include "core/records/decimal.hpp"
#include "core/records/models.hpp"
#include "core/records/timestamp.hpp"
#include "core/services/export.hpp"
#include "core/store/storage.hpp"
#include "support/pty.hpp"
#include "support/tempdir.hpp"

namespace korvanta {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path PYTHON = "/usr/bin/python3";
const fs::path SQLITE3 = "/usr/bin/sqlite3";

std::uint64_t seed() {
    if (const char* text = std::getenv("KORVANTA_DIFFERENTIAL_SEED"); text && *text) {
        return std::strtoull(text, nullptr, 0);
    }
    return 20261215;
}

// Deterministic on every platform: mt19937_64 gives the same sequence everywhere, and the helpers
// below use no standard distribution (whose algorithms differ between libraries).
class Rng {
  public:
    explicit Rng(std::uint64_t seed) : gen_(seed) {}
    std::uint64_t next() { return gen_(); }
    // 0 <= result < n
    std::uint64_t below(std::uint64_t n) { return next() % n; }
    std::int64_t between(std::int64_t lo, std::int64_t hi) {
        return lo + static_cast<std::int64_t>(below(static_cast<std::uint64_t>(hi - lo) + 1));
    }
    bool chance(int percent) { return below(100) < static_cast<std::uint64_t>(percent); }
    template <class T>
    const T& pick(const std::vector<T>& items) {
        return items[below(items.size())];
    }
    // Uniform in [0, 1).
    double unit() { return std::ldexp(static_cast<double>(next() >> 11), -53); }

  private:
    std::mt19937_64 gen_;
};

std::string hex_float(double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%a", value);
    return buf;
}

std::string hex_bytes(std::string_view text) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// A double from any finite bit pattern: every exponent, subnormals and both zeros.
double any_finite_double(Rng& r) {
    for (;;) {
        const std::uint64_t bits = r.next();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        if (std::isfinite(value)) {
            return value;
        }
    }
}

// Pieces of awkward text that Python either prints as they are or escapes as control
// characters: quotes, backslashes, separators, line ends, C0, DEL and C1 controls, a NUL,
// Cyrillic, wide, combining and astral characters, markup and escape look-alikes.
// clang-format off
const std::vector<std::string> PLAIN_PIECES = {
    "a", "Z", "z", "T", "2025-03-07", "model", "gpt-4o", "llama-3.1-70b", " ", ",", ";", "\"",
    "'", "\\", "\r", "\n", "\r\n", "\t", std::string(1, '\0'), "\x01", "\x1b[31m", "\x7f",
    "\xc2\x85", "\xc2\x9b", "\xc2\x9f", "модель", "₽", "e\xcc\x81", "中文", "\xf0\x9f\x98\x80",
    "#", "=", "[", "]", "{", "}", ":", "$", "%s", "[bold]x[/]", "\"\"", "a\"b", "=1+2",
    "key = \"v\"", "\\u0041", "\\x41", "'''", "\"\"\""};
// clang-format on
// Characters Python counts as unprintable beyond those: bidi override, byte-order mark,
// line separator, the last code point.
const std::vector<std::string> UNPRINTABLE_PIECES = {"\xe2\x80\xae", "\xef\xbb\xbf", "\xe2\x80\xa8",
                                                     "\xf4\x8f\xbf\xbf"};

// The text with one character dropped, doubled, swapped with the next or replaced by one
// of `alphabet`.
std::string one_character_off(Rng& r, std::string s, std::string_view alphabet) {
    if (s.empty()) {
        return s;
    }
    const std::size_t at = r.below(s.size());
    switch (r.below(4)) {
        case 0:
            s.erase(at, 1);
            break;
        case 1:
            s.insert(at, 1, s[at]);
            break;
        case 2:
            if (at + 1 < s.size()) {
                std::swap(s[at], s[at + 1]);
            }
            break;
        default:
            s[at] = alphabet[r.below(alphabet.size())];
    }
    return s;
}

// ---------------------------------------------------------------- the oracle

// Inputs for the oracle beside our own answers, case by case.
struct Batch {
    std::vector<json> cases;
    std::vector<json> ours;
    void add(json input, json answer) {
        cases.push_back(std::move(input));
        ours.push_back(std::move(answer));
    }
};

class Differential : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!fs::exists(PYTHON)) {
            GTEST_SKIP() << PYTHON << " is missing: no independent implementation to compare with";
        }
    }

    // Writes the cases one JSON array a line, runs the oracle once over all of them and
    // returns its answers, one a line. An oracle that fails fails the test.
    std::vector<json> ask(const std::string& mode, const std::vector<json>& cases) {
        const fs::path in = dir_.path() / (mode + "-cases.jsonl");
        const fs::path out = dir_.path() / (mode + "-answers.jsonl");
        {
            std::ofstream file(in, std::ios::binary);
            for (const json& c : cases) {
                file << c.dump(-1, ' ', true) << '\n';
            }
        }
        test::RunOptions options;
        options.timeout = std::chrono::seconds(120);
        const test::RunResult run = test::run_program(
            {PYTHON.string(), (fs::path(KORVANTA_SOURCE_DIR) / "tests/oracle/oracle.py").string(),
             mode, in.string(), out.string()},
            {{"LANG", "C.UTF-8"}, {"PATH", "/usr/bin:/bin"}}, options);
        std::vector<json> answers;
        if (run.exit_code != 0) {
            ADD_FAILURE() << "the oracle failed (" << mode << ", seed " << seed() << "):\n"
                          << run.err;
            return answers;
        }
        std::ifstream file(out, std::ios::binary);
        for (std::string line; std::getline(file, line);) {
            answers.push_back(json::parse(line));
        }
        return answers;
    }

    // Case by case: our answer against the oracle's. Reports how many differ, with the seed
    // and the first few differing inputs.
    void expect_same(std::string_view what, const Batch& batch, const std::vector<json>& theirs) {
        const std::vector<json>& cases = batch.cases;
        const std::vector<json>& ours = batch.ours;
        ASSERT_EQ(theirs.size(), cases.size()) << what << ": the oracle answered a different count";
        std::size_t differing = 0;
        std::ostringstream shown;
        for (std::size_t i = 0; i < cases.size(); ++i) {
            if (ours[i] == theirs[i]) {
                continue;
            }
            if (++differing <= 5) {
                shown << "\n  input  " << cases[i].dump() << "\n  ours   " << ours[i].dump()
                      << "\n  python " << theirs[i].dump();
            }
        }
        EXPECT_EQ(differing, 0u) << what << ": " << differing << " of " << cases.size()
                                 << " cases differ (seed " << seed() << "); first:" << shown.str();
    }

    // Answers of the file readers: "ok", or what the oracle found instead.
    void expect_all_ok(std::string_view what, const std::vector<json>& verdicts,
                       std::size_t expected_count) {
        ASSERT_EQ(verdicts.size(), expected_count) << what;
        std::size_t bad = 0;
        std::ostringstream shown;
        for (std::size_t i = 0; i < verdicts.size(); ++i) {
            if (verdicts[i] == "ok") {
                continue;
            }
            if (++bad <= 5) {
                shown << "\n  #" << i << ": " << verdicts[i].get<std::string>();
            }
        }
        EXPECT_EQ(bad, 0u) << what << ": " << bad << " of " << verdicts.size()
                           << " read back wrong (seed " << seed() << "):" << shown.str();
    }

    const fs::path& dir() const { return dir_.path(); }

  private:
    test::TempDir dir_;
};

// ---------------------------------------------------------------- Decimal

// Texts at the edges: zeros with exponents and signs, the 34-digit limit, the exponent
// range of decimal128 with its subnormals and clamping, the money scales.
const std::vector<std::string> DECIMAL_EDGES = {"0",
                                                "-0",
                                                "0.00",
                                                "-0.00",
                                                "0E+5",
                                                "-0E-3",
                                                "0E-6176",
                                                "1",
                                                "-1",
                                                "854.83",
                                                "85483",
                                                "1000.0",
                                                "100",
                                                "5E-9",
                                                "1E-9",
                                                "1.23E-7",
                                                "0.000001",
                                                "0.0000001",
                                                "1E+1",
                                                "10.0",
                                                "0.125",
                                                "0.135",
                                                "2.675",
                                                "999.995",
                                                "-0.004",
                                                "-0.005",
                                                "0.005",
                                                "0.015",
                                                "0.025",
                                                "9999999999999999999999999999999999",
                                                "12345678901234567890123456789012345",
                                                "99999999999999999999999999999999995",
                                                "1E+32",
                                                "1E+31",
                                                "99999999999999999999999999999999.995",
                                                "1E+6144",
                                                "9.999999999999999999999999999999999E+6144",
                                                "1E+6145",
                                                "1E+6111",
                                                "1E-6176",
                                                "1E-6177",
                                                "5E-6177",
                                                "6E-6177",
                                                "1E-6143",
                                                "1E-6200",
                                                "1E+99999",
                                                "1e0000001",
                                                "0.1e-0000009",
                                                ".5",
                                                "5.",
                                                "+7",
                                                " 12.50 ",
                                                "\t-3\n"};

// A decimal text: up to 45 digits, leading zeros, a point anywhere, an exponent.
std::string random_decimal(Rng& r, bool negative_too = true) {
    if (r.chance(8)) {
        std::string edge = r.pick(DECIMAL_EDGES);
        if (!negative_too && edge.find('-') != std::string::npos) {
            edge.erase(edge.find('-'), 1);
        }
        return edge;
    }
    static const std::vector<int> lengths = {1, 2, 3, 4, 6, 8, 12, 17, 20, 28, 33, 34, 35, 40, 45};
    const int n = r.pick(lengths);
    std::string digits;
    for (int i = 0; i < n; ++i) {
        digits += static_cast<char>('0' + r.below(10));
    }
    if (r.chance(70) && digits.size() > 1 && digits[0] == '0') {
        digits[0] = static_cast<char>('1' + r.below(9));
    }
    std::string out;
    if (negative_too && r.chance(30)) {
        out += '-';
    } else if (r.chance(4)) {
        out += '+';
    }
    if (r.chance(55)) {
        const std::size_t point = r.below(digits.size() + 1);
        out += digits.substr(0, point) + "." + digits.substr(point);
        if (out.back() == '.' && r.chance(50)) {
            out.pop_back();
        }
    } else {
        out += digits;
    }
    if (r.chance(30)) {
        out += r.chance(50) ? 'E' : 'e';
        const std::int64_t exp = r.chance(90) ? r.between(-40, 40) : r.between(-6200, 6200);
        if (exp >= 0 && r.chance(50)) {
            out += '+';
        }
        out += std::to_string(exp);
    }
    return out;
}

// Kopecks and nano-roubles as the services send them: whole numbers up to 10^18.
std::string random_whole_amount(Rng& r) {
    static const std::vector<std::uint64_t> scales = {100,
                                                      10'000,
                                                      1'000'000,
                                                      1'000'000'000ULL,
                                                      1'000'000'000'000ULL,
                                                      1'000'000'000'000'000'000ULL};
    return std::to_string(r.below(r.pick(scales)));
}

// Something that may or may not be a decimal: random characters of the decimal alphabet, or
// a decimal text with one character dropped, doubled or replaced.
std::string random_decimalish(Rng& r) {
    static const std::string alphabet = "0123456789+-.eE \t";
    std::string s;
    if (r.chance(40)) {
        const auto n = r.below(9);
        for (std::uint64_t i = 0; i < n; ++i) {
            s += alphabet[r.below(alphabet.size())];
        }
        return s;
    }
    return one_character_off(r, random_decimal(r), alphabet);
}

json attempt(const std::function<std::string()>& f) {
    try {
        return f();
    } catch (const InvalidValue&) {
        return "error";
    }
}

TEST_F(Differential, DecimalAgreesWithPythonsDecimalAt34DigitsHalfEven) {
    Rng r(seed());
    Batch batch;
    const auto parsed = [](const std::string& s) { return Decimal::parse(s); };
    // Keeps the arithmetic inside the finite range: sums near 1E+6144 overflow, which both
    // sides report, but as different non-numbers (money never gets there).
    const auto usable = [&](const std::string& s) {
        try {
            parsed(s);
        } catch (const InvalidValue&) {
            return false;
        }
        return s.find("E+614") == std::string::npos && s.find("e+614") == std::string::npos;
    };
    // A valid operand (texts our parser rejects are skipped here: the parse cases compare
    // the rejections themselves).
    const auto operand = [&] {
        for (;;) {
            std::string s = r.chance(20) ? random_whole_amount(r) : random_decimal(r);
            if (usable(s)) {
                return s;
            }
        }
    };
    const auto sum_and_difference = [&](const std::string& a, const std::string& b) {
        batch.add({"add", a, b}, (parsed(a) + parsed(b)).to_string());
        batch.add({"sub", a, b}, (parsed(a) - parsed(b)).to_string());
    };
    const auto scaled = [&](const std::string& a) {
        // Kopecks and nano-roubles to roubles.
        batch.add({"div", a, 100}, parsed(a).divided_by(100).to_string());
        batch.add({"div", a, 1'000'000'000}, parsed(a).divided_by(1'000'000'000).to_string());
        // Cents fit 34 digits only below 1E+32; above it the quantum cannot be reached.
        const Decimal::Parts p = parsed(a).parts();
        if (p.digits.size() + static_cast<std::size_t>(std::max(0, p.exponent + 2)) <= 34) {
            batch.add({"quantize", a}, parsed(a).quantize_cents().to_string());
        }
        batch.add({"rub", a}, format_rub(parsed(a)));
    };

    for (const std::string& s : DECIMAL_EDGES) {
        batch.add({"parse", s}, attempt([&] { return parsed(s).to_string(); }));
    }
    for (int i = 0; i < 3000; ++i) {
        const std::string s = i % 3 == 0 ? random_decimalish(r) : random_decimal(r);
        batch.add({"parse", s}, attempt([&] { return parsed(s).to_string(); }));
        // The text form reads back as the same number with the same exponent.
        if (batch.ours.back() != "error") {
            const std::string text = batch.ours.back();
            batch.add({"parse", text}, attempt([&] { return parsed(text).to_string(); }));
        }
    }
    // Every pair of edges, then random operands.
    for (const std::string& a : DECIMAL_EDGES) {
        if (!usable(a)) {
            continue;
        }
        scaled(a);
        for (const std::string& b : DECIMAL_EDGES) {
            if (usable(b)) {
                sum_and_difference(a, b);
            }
        }
    }
    for (int i = 0; i < 2000; ++i) {
        sum_and_difference(operand(), operand());
    }
    for (int i = 0; i < 2000; ++i) {
        scaled(operand());
    }
    const std::vector<double> double_edges = {0.0,
                                              -0.0,
                                              2.675,
                                              0.1,
                                              1e16,
                                              9999999999999998.0,
                                              1e-4,
                                              9.999999999999999e-05,
                                              1e-5,
                                              1.5e9,
                                              100.0,
                                              5e-324,
                                              1.7976931348623157e308,
                                              -1e22,
                                              1.7516121228711887e20,
                                              123456789012345680.0};
    std::vector<double> doubles = double_edges;
    for (int i = 0; i < 3000; ++i) {
        if (i % 3 == 0) {
            doubles.push_back(any_finite_double(r));
        } else if (i % 3 == 1) {
            doubles.push_back(static_cast<double>(r.below(100'000'000)) / 100.0);
        } else {
            doubles.push_back(r.unit() * std::pow(10.0, static_cast<double>(r.between(-8, 20))));
        }
    }
    for (const double x : doubles) {
        batch.add({"double_text", hex_float(x)}, Decimal::double_text(x));
        batch.add({"from_double", hex_float(x)}, Decimal::from_double(x).to_string());
        batch.add({"rub_double", hex_float(x)}, format_rub(x));
    }
    expect_same("Decimal", batch, ask("decimal", batch.cases));
}

// ---------------------------------------------------------------- timestamps

int days_in_month(int y, int m) {
    using namespace std::chrono;
    return static_cast<int>(
        unsigned(year_month_day_last{year{y} / month{static_cast<unsigned>(m)} / last}.day()));
}

std::string two(std::int64_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02" PRId64, v);
    return buf;
}

struct IsoText {
    std::string text;
    bool has_time = false;
};

// A timestamp text in one of the forms the program reads: date; "T" or blank; HH, HH:MM,
// HH:MM:SS or HH:MM:SS.f (1 to 9 digits); no offset, Z, or +HH:MM, +HH, +HHMM, +HH:MM:SS,
// +HHMMSS, and the seconds forms with a zero fraction.
std::string random_iso(Rng& r) {
    char buf[32];
    const int y = static_cast<int>(r.chance(85) ? r.between(1970, 2100) : r.between(1, 9999));
    const int m = static_cast<int>(r.between(1, 12));
    const int d =
        static_cast<int>(r.chance(20) ? days_in_month(y, m) : r.between(1, days_in_month(y, m)));
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
    std::string s = buf;
    if (r.chance(10)) {
        return s;
    }
    s += r.chance(85) ? 'T' : ' ';
    s += two(r.between(0, 23));
    const auto form = r.below(4);
    if (form >= 1) {
        s += ":" + two(r.between(0, 59));
    }
    if (form >= 2) {
        s += ":" + two(r.between(0, 59));
    }
    if (form == 3) {
        s += '.';
        const auto n = r.between(1, 9);
        for (std::int64_t i = 0; i < n; ++i) {
            s += static_cast<char>('0' + r.below(10));
        }
    }
    switch (r.below(9)) {
        case 0:
        case 1:
            break;  // no offset
        case 2:
            s += 'Z';
            break;
        default: {
            const char sign = r.chance(50) ? '+' : '-';
            const std::string hh = two(r.between(0, 23)),
                              mm = two(r.chance(60) ? 0 : r.between(0, 59)),
                              ss = two(r.chance(70) ? 0 : r.between(0, 59));
            static const std::vector<std::string> zero_fractions = {".0", ".000", ".000000"};
            switch (r.below(6)) {
                case 0:
                    s += sign + hh + ":" + mm;
                    break;
                case 1:
                    s += sign + hh;
                    break;
                case 2:
                    s += sign + hh + mm;
                    break;
                case 3:
                    s += sign + hh + ":" + mm + ":" + ss;
                    break;
                case 4:
                    s += sign + hh + mm + ss;
                    break;
                default:
                    s += sign + hh + ":" + mm + ":" + ss + r.pick(zero_fractions);
            }
        }
    }
    return s;
}

// A text of our forms with one field given an impossible value, or a form both readers
// refuse (small z, two Z, a point without digits). Left out, since Python reads them where
// the program refuses them on purpose: offset minutes or seconds of 60 and more (Python reads
// -05:92 as -06:32), and a date followed by Z (Python takes the "+" of "+00:00" for the
// separator and "00:00" for the time, giving midnight without offset).
std::string random_bad_iso(Rng& r) {
    const int y = static_cast<int>(r.between(1970, 2100));
    const int m = static_cast<int>(r.between(1, 12));
    char buf[64];
    // Fields out of range four times in ten.
    const auto kind = r.below(10);
    switch (kind < 3 ? kind : kind < 7 ? 3 : kind - 3) {
        case 0:
            std::snprintf(buf, sizeof buf, "%04d-%02d-01", y,
                          r.chance(50) ? 0 : static_cast<int>(r.between(13, 99)));
            break;
        case 1:
            std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m,
                          r.chance(50) ? 0
                                       : days_in_month(y, m) + static_cast<int>(r.between(
                                                                   1, 68 - days_in_month(y, m))));
            break;
        case 2:
            std::snprintf(
                buf, sizeof buf, "%04d-02-29T12:00",
                static_cast<int>(r.pick(std::vector<std::int64_t>{1900, 2023, 2025, 2100})));
            break;
        case 3: {
            // An hour, minute or second out of its range, or an offset of a day or more.
            struct Field {
                const char* format;
                int lo;
            };
            static const std::vector<Field> fields = {{"%04d-%02d-01T%02d:00", 24},
                                                      {"%04d-%02d-01T10:%02d", 60},
                                                      {"%04d-%02d-01T10:00:%02d", 60},
                                                      {"%04d-%02d-01T10:00:00+%02d:00", 24}};
            const Field& f = r.pick(fields);
            std::snprintf(buf, sizeof buf, f.format, y, m, static_cast<int>(r.between(f.lo, 99)));
            break;
        }
        case 4:
            std::snprintf(buf, sizeof buf, "0000-%02d-01", m);
            break;
        case 5:
            return r.pick(std::vector<std::string>{
                "2025-03-07T14:05:09z", "ZZ", "2025-03-07T14:05:09ZZ", "2025-03-07T14:05:09+03:00Z",
                "2025-03-07T14:05:09.", "2025-03-07T", "2025-03-07T14:05:09+03:0", "", "Z",
                "2025-03-07T14:05:09+"});
        default: {
            // A field one digit short, or blanks around the text.
            std::snprintf(buf, sizeof buf, "%04d-%02d-01T%02d:%02d:%02d", y, m,
                          static_cast<int>(r.between(0, 23)), static_cast<int>(r.between(0, 59)),
                          static_cast<int>(r.between(0, 59)));
            std::string s = buf;
            switch (r.below(5)) {
                case 0:
                    return s.substr(0, 12);
                case 1:
                    return s.substr(0, 15);
                case 2:
                    return s.substr(0, 18);
                case 3:
                    return r.chance(50) ? " " + s : s + " ";
                default:
                    return s + (r.chance(50) ? "+" : "-") + std::to_string(r.between(0, 9));
            }
        }
    }
    return buf;
}

// A text of our forms, one character off.
std::string mutated_iso(Rng& r) {
    return one_character_off(r, random_iso(r), "0123456789-:T .+Zz,W");
}

json parse_answer(const std::string& text) {
    try {
        const Timestamp t = parse_iso_dt(text);
        json utc = nullptr;
        if (t.has_offset()) {
            utc = attempt([&] { return t.to_utc().to_string(); });
        }
        return json::array({t.to_string(), utc});
    } catch (const InvalidValue&) {
        return "error";
    }
}

TEST_F(Differential, TimestampsAgreeWithPythonsDatetime) {
    Rng r(seed());
    Batch batch;
    // Both directions on the forms we read and on impossible values: the same reading, or
    // both refuse. The edges: the calendar's ends, where the UTC instant leaves it.
    for (const std::string s :
         {"0001-01-01T00:00:00+00:01", "0001-01-01T00:00:00-00:01", "9999-12-31T23:59:59-00:01",
          "9999-12-31T23:59:59.999999+23:59", "2024-02-29", "2000-02-29T24:00", "1900-02-29",
          "2025-03-07T14:05:09.1234569", "2025-03-07T14:05:09-00:00"}) {
        batch.add({"parse", s}, parse_answer(s));
    }
    for (int i = 0; i < 3000; ++i) {
        const std::string s = random_iso(r);
        batch.add({"parse", s}, parse_answer(s));
    }
    for (int i = 0; i < 1000; ++i) {
        const std::string s = random_bad_iso(r);
        batch.add({"parse", s}, parse_answer(s));
    }
    // The text form of any civil time and offset, and of any instant seen in any offset.
    for (int i = 0; i < 2000; ++i) {
        const int y = static_cast<int>(r.between(1, 9999)), m = static_cast<int>(r.between(1, 12));
        const int d = static_cast<int>(r.between(1, days_in_month(y, m)));
        const int h = static_cast<int>(r.between(0, 23)), mi = static_cast<int>(r.between(0, 59));
        const int s = static_cast<int>(r.between(0, 59));
        const int us = static_cast<int>(r.chance(30) ? 0 : r.between(0, 999'999));
        std::optional<int> offset;
        if (r.chance(80)) {
            offset = static_cast<int>(r.chance(50) ? r.between(-1439, 1439) * 60
                                                   : r.between(-86399, 86399));
        }
        batch.add({"fields", y, m, d, h, mi, s, us, offset ? json(*offset) : json(nullptr)},
                  Timestamp(y, m, d, h, mi, s, us, offset).to_string());
    }
    constexpr std::int64_t FIRST = -62'135'596'800'000'000;  // 0001-01-01 in µs since 1970
    constexpr std::int64_t LAST = 253'402'300'799'999'999;   // 9999-12-31T23:59:59.999999
    for (int i = 0; i < 2000; ++i) {
        const std::int64_t micros = i < 4 ? (i % 2 ? LAST : FIRST) : r.between(FIRST, LAST);
        const int offset = static_cast<int>(r.chance(30) ? 0 : r.between(-86399, 86399));
        batch.add({"from_sys", micros, offset}, attempt([&] {
                      return Timestamp::from_sys(SysMicros(std::chrono::microseconds(micros)),
                                                 offset)
                          .to_string();
                  }));
    }
    // The message of a rejected text quotes it as a Python literal. Compared on texts whose
    // characters Python prints as they are or escapes as control characters: Python also
    // escapes the other characters it counts as unprintable (U+00A0, U+2028, bidi controls,
    // U+FEFF, unassigned code points) as \x, \u or \U, where the program escapes control
    // characters only and leaves the rest to the screen's own filtering.

    for (int i = 0; i < 1500; ++i) {
        std::string s;
        for (auto n = r.between(1, 6); n > 0; --n) {
            s += r.pick(PLAIN_PIECES);
        }
        try {
            parse_iso_dt(s);
        } catch (const InvalidValue& e) {
            batch.add({"message", s}, e.what());
        }
    }
    expect_same("parse_iso_dt and the text form", batch, ask("timestamp", batch.cases));

    // Texts near our forms, one character off. Whatever we read, Python reads the same way;
    // the reverse does not hold, since Python also reads ISO variants the program leaves
    // out (basic format, week dates, a comma before the fraction, any separator, fractional
    // offset seconds), so those count only as a figure.
    Batch near;
    for (int i = 0; i < 3000; ++i) {
        const std::string s = mutated_iso(r);
        near.add({"parse", s}, parse_answer(s));
    }
    const std::vector<json> near_theirs = ask("timestamp", near.cases);
    ASSERT_EQ(near_theirs.size(), near.cases.size());
    Batch accepted;
    std::vector<json> accepted_theirs;
    for (std::size_t i = 0; i < near.cases.size(); ++i) {
        if (near.ours[i] != "error") {
            accepted.add(near.cases[i], near.ours[i]);
            accepted_theirs.push_back(near_theirs[i]);
        }
    }
    EXPECT_GT(accepted.cases.size(), 300u);
    expect_same("parse_iso_dt on texts one character off", accepted, accepted_theirs);
}

// ---------------------------------------------------------------- one fraction digit

TEST_F(Differential, PercentAndMillisecondsRoundLikePythonsPercentOneF) {
    Rng r(seed());
    std::vector<double> values = {0.0,
                                  -0.0,
                                  100.0,
                                  99.95,
                                  99.87,
                                  0.35,
                                  0.25,
                                  0.75,
                                  0.05,
                                  0.15,
                                  1234.56,
                                  5e-324,
                                  1e300,
                                  9.95,
                                  2.5,
                                  1e16,
                                  0.04999999999999999};
    for (int i = 0; i < 4000; ++i) {
        switch (i % 5) {
            case 0:  // a percentage as a service sends it
                values.push_back(r.unit() * 100.0);
                break;
            case 1:  // two or three decimals: often just beside a tie
                values.push_back(static_cast<double>(r.below(1'000'000)) /
                                 (r.chance(50) ? 100.0 : 1000.0));
                break;
            case 2:  // exact binary ties: n + 0.25, n + 0.75
                values.push_back(static_cast<double>(r.below(1'000'000)) +
                                 (r.chance(50) ? 0.25 : 0.75));
                break;
            case 3:  // milliseconds
                values.push_back(r.unit() * std::pow(10.0, static_cast<double>(r.between(0, 9))));
                break;
            default:
                // Any finite double. The records refuse non-finite values (and negative ones
                // for milliseconds), so NaN and infinities never reach the display; glibc
                // writes a negative NaN as "-nan" where Python writes "nan".
                values.push_back(any_finite_double(r));
        }
    }
    Batch ms, percent;
    for (const double x : values) {
        ms.add({hex_float(x)}, format_ms(x));
        percent.add({hex_float(x)}, format_percent(x));
    }
    const std::vector<json> theirs = ask("onedigit", ms.cases);
    expect_same("format_ms", ms, theirs);
    // The percentage is the same digits with a decimal comma and "%".
    std::vector<json> theirs_percent;
    for (const json& t : theirs) {
        std::string s = t.get<std::string>();
        std::replace(s.begin(), s.end(), '.', ',');
        theirs_percent.push_back(s + "%");
    }
    expect_same("format_percent", percent, theirs_percent);
}

// ---------------------------------------------------------------- texts in files

// Texts as servers and users might send them: quotes, commas, line ends, control and
// bidi characters, Cyrillic, wide and combining characters, a NUL, markup look-alikes.
std::string awkward_text(Rng& r) {
    static const std::vector<std::string> pieces = [] {
        std::vector<std::string> all = PLAIN_PIECES;
        all.insert(all.end(), UNPRINTABLE_PIECES.begin(), UNPRINTABLE_PIECES.end());
        return all;
    }();
    std::string s;
    const auto n = r.below(9);
    for (std::uint64_t i = 0; i < n; ++i) {
        s += r.pick(pieces);
    }
    return s;
}

TEST_F(Differential, CsvFieldsAndJsonStringsReadBackByPython) {
    Rng r(seed());
    std::vector<std::string> texts = {"", ",", "\"", "\r\n", "\n", "\r", " ", std::string(1, '\0')};
    for (int i = 0; i < 2000; ++i) {
        texts.push_back(awkward_text(r));
    }
    std::string csv;
    std::string json_text = "[";
    std::vector<json> cases = {
        json::array({(dir() / "texts.json").string(), (dir() / "texts.csv").string()})};
    for (std::size_t i = 0; i < texts.size(); ++i) {
        csv += csv_field(std::to_string(i)) + "," + csv_field(texts[i]) + "," +
               csv_field(texts[i]) + "\r\n";
        json_text += (i ? ",\n" : "") + json_string(texts[i]);
        cases.push_back({hex_bytes(texts[i])});
    }
    json_text += "]";
    test::write_file(dir() / "texts.csv", csv);
    test::write_file(dir() / "texts.json", json_text);
    expect_all_ok("csv_field and json_string", ask("texts", cases), texts.size());
}

// A timestamp: its civil fields in some offset, as [y, mo, d, h, mi, s, us, offset].
json random_instant(Rng& r, const Timestamp& around, int days_before, int days_after,
                    bool utc_only = false) {
    using namespace std::chrono;
    const std::int64_t span = static_cast<std::int64_t>(days_before + days_after) * 86'400'000'000;
    const auto at = around.to_sys() - days{days_before} + microseconds{r.between(0, span)};
    // Quarter hours up to 14 hours either side of UTC.
    constexpr std::int64_t QUARTERS = std::int64_t{14} * 4;
    const int offset =
        static_cast<int>(utc_only || r.chance(50) ? 0 : r.between(-QUARTERS, QUARTERS) * 900);
    const Timestamp t = Timestamp::from_sys(r.chance(20) ? floor<seconds>(at) : at, offset);
    return {t.year(),   t.month(),  t.day(),         t.hour(),
            t.minute(), t.second(), t.microsecond(), offset};
}

Timestamp instant_of(const json& f) {
    return Timestamp(f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7].get<int>());
}

std::int64_t random_count(Rng& r) {
    switch (r.below(4)) {
        case 0:
            return 0;
        case 1:
            return INT64_MAX - static_cast<std::int64_t>(r.below(3));
        default:
            return static_cast<std::int64_t>(r.below(static_cast<std::uint64_t>(INT64_MAX)) >>
                                             r.below(60));
    }
}

// A non-negative amount the store accepts.
std::string random_amount(Rng& r) {
    for (;;) {
        std::string s = r.chance(30) ? random_whole_amount(r) : random_decimal(r, false);
        try {
            Decimal::parse(s);
            return s;
        } catch (const InvalidValue&) {
        }
    }
}

// History points at distinct instants around `now` (most of them in the exported ten years),
// each as [civil fields (8), amount, four counts], oldest first. The store keeps every
// timestamp in UTC; points of any offset go in, UTC ones come out.
std::vector<std::pair<HistoryPoint, json>> random_points(Rng& r, const Timestamp& now,
                                                         std::size_t n, bool utc_only) {
    std::vector<std::pair<HistoryPoint, json>> points;
    std::set<std::int64_t> seen;
    while (points.size() < n) {
        json fields = random_instant(r, now, 3649, 5, utc_only);
        const Timestamp t = instant_of(fields);
        if (!seen.insert(t.to_sys().time_since_epoch().count()).second) {
            continue;
        }
        fields.push_back(random_amount(r));
        for (int k = 0; k < 4; ++k) {
            fields.push_back(random_count(r));
        }
        points.emplace_back(
            HistoryPoint({.timestamp = t,
                          .amount_rub = Decimal::parse(fields[8].get<std::string>()),
                          .tokens = TokenUsage({fields[9], fields[10], fields[11], fields[12]})}),
            std::move(fields));
    }
    std::sort(points.begin(), points.end(), [](const auto& a, const auto& b) {
        return a.first.timestamp() < b.first.timestamp();
    });
    return points;
}

TEST_F(Differential, ExportFilesReadBackByPythonsJsonAndCsv) {
    Rng r(seed());
    const Timestamp now(2026, 12, 15, 12, 34, 56, 789'012);
    const auto ask_about = [&](const fs::path& json_file, const fs::path& csv_file,
                               const std::vector<std::pair<HistoryPoint, json>>& points) {
        std::vector<json> cases = {json::array({json_file.string(), csv_file.string()})};
        for (const auto& p : points) {
            cases.push_back(p.second);
        }
        expect_all_ok("export of " + std::to_string(points.size()) + " points",
                      ask("export", cases), points.size());
    };

    // The two layouts over many points, written as the export writes them.
    const auto many = random_points(r, now, 2000, true);
    std::vector<HistoryPoint> values;
    for (const auto& p : many) {
        values.push_back(p.first);
    }
    write_output_file(dir() / "many.json", history_json(values), dir() / "export.db");
    write_output_file(dir() / "many.csv", history_csv(values), dir() / "export.db");
    ask_about(dir() / "many.json", dir() / "many.csv", many);

    // And the whole way from the store (every write is a synced transaction: fewer points).
    const auto stored = random_points(r, now, 60, false);
    Storage store(dir() / "export.db", [&] { return now; });
    for (const auto& p : stored) {
        store.save_history(p.first);
    }
    export_json(store, dir() / "history.json");
    export_csv(store, dir() / "history.csv");
    ask_about(dir() / "history.json", dir() / "history.csv", stored);
}

TEST_F(Differential, ConfigFilesReadBackByTomllibAndJson) {
    Rng r(seed());
    const MapEnvironment env{{"HOME", dir().string()},
                             {"XDG_CONFIG_HOME", (dir() / "xdg").string()}};
    const Settings defaults;
    std::vector<json> cases = {{defaults.api_base_url, defaults.identity_url,
                                defaults.refresh_interval, defaults.router_id, defaults.region}};
    const auto text = [&](const std::string& fallback) {
        return r.chance(25) ? fallback : awkward_text(r);
    };
    constexpr int FILES = 100;  // each save writes and syncs two files
    for (int i = 0; i < FILES; ++i) {
        Settings s;
        s.api_base_url = text(defaults.api_base_url);
        s.identity_url = text(defaults.identity_url);
        s.refresh_interval = r.chance(25)   ? defaults.refresh_interval
                             : r.chance(80) ? static_cast<int>(r.between(10, 86'400))
                                            : static_cast<int>(r.between(INT_MIN, INT_MAX));
        s.router_id = text(defaults.router_id);
        s.region = text(defaults.region);
        Credentials c{awkward_text(r), awkward_text(r), awkward_text(r), awkward_text(r),
                      awkward_text(r)};
        save_settings(s, env);
        save_credentials(c, env);
        const fs::path toml = dir() / ("config-" + std::to_string(i) + ".toml");
        const fs::path creds = dir() / ("credentials-" + std::to_string(i) + ".json");
        fs::copy_file(config_dir(env) / "config.toml", toml);
        fs::copy_file(config_dir(env) / "credentials.json", creds);
        cases.push_back({toml.string(), creds.string(), hex_bytes(s.api_base_url),
                         hex_bytes(s.identity_url), s.refresh_interval, hex_bytes(s.router_id),
                         hex_bytes(s.region), hex_bytes(c.service_user), hex_bytes(c.password),
                         hex_bytes(c.project_id), hex_bytes(c.domain_id),
                         hex_bytes(c.static_token)});
    }
    expect_all_ok("config.toml and credentials.json", ask("config", cases), FILES);
}

// The wizard as a user meets it: the built program, nine answers on standard input (taken
// exactly as typed, blanks and control characters included), and the two files it writes.
TEST_F(Differential, WizardAnswersReadBackByTomllibAndJson) {
    Rng r(seed());
    const Settings defaults;
    std::vector<json> cases = {{defaults.api_base_url, defaults.identity_url,
                                defaults.refresh_interval, defaults.router_id, defaults.region}};
    const auto answer = [&] {
        // A line end would end the answer, and an empty one keeps the current value.
        for (;;) {
            std::string t = awkward_text(r);
            if (!t.empty() && t.find_first_of("\r\n") == std::string::npos) {
                return t;
            }
        }
    };
    constexpr int RUNS = 5;
    for (int i = 0; i < RUNS; ++i) {
        const test::TempHome home;
        const std::string api = answer(), router = answer(), region = answer(), user = answer(),
                          domain = answer(), project = answer(), password = answer(),
                          token = answer();
        const int interval = static_cast<int>(r.between(10, 100'000));
        test::RunOptions options;
        options.cwd = home.work();
        options.input = api + "\n " + std::to_string(interval) + " \n" + router + "\n" + region +
                        "\n" + user + "\n" + domain + "\n" + project + "\n" + password + "\n" +
                        token + "\n";
        const test::RunResult run =
            test::run_program({KORVANTA_BINARY, "config"}, home.env(), options);
        ASSERT_EQ(run.exit_code, 0) << run.err;
        const fs::path toml = dir() / ("wizard-" + std::to_string(i) + ".toml");
        const fs::path creds = dir() / ("wizard-" + std::to_string(i) + ".json");
        fs::copy_file(home.config_dir() / "config.toml", toml);
        fs::copy_file(home.config_dir() / "credentials.json", creds);
        cases.push_back({toml.string(), creds.string(), hex_bytes(api),
                         hex_bytes(defaults.identity_url), interval, hex_bytes(router),
                         hex_bytes(region), hex_bytes(user), hex_bytes(password),
                         hex_bytes(project), hex_bytes(domain), hex_bytes(token)});
    }
    expect_all_ok("the wizard's config.toml and credentials.json", ask("config", cases), RUNS);
}

TEST_F(Differential, CacheDbReadBySqlite3CommandLineTool) {
    ASSERT_TRUE(fs::exists(SQLITE3))
        << SQLITE3 << " is missing: install Debian's sqlite3 (./dev does)";
    Rng r(seed());
    const Timestamp start(2026, 12, 15, 8, 0, 0);
    std::int64_t tick = 0;
    Storage store(dir() / "cache.db", [&] {
        return Timestamp::from_sys(start.to_sys() + std::chrono::microseconds(++tick * 1'234'567));
    });
    // Percentages and milliseconds as the services send them, where the command-line tool
    // prints a REAL exactly (at extreme exponents it falls back to 15 digits).
    const auto percent = [&] {
        return r.chance(10) ? static_cast<double>(r.pick(std::vector<std::int64_t>{0, 100}))
                            : r.unit() * 100.0;
    };
    const auto millis = [&] {
        return r.chance(10) ? 0.0 : r.unit() * std::pow(10.0, static_cast<double>(r.between(0, 7)));
    };
    // A stored row as [tag, civil fields (8), amount, four counts], with a new amount and counts.
    struct Dated {
        json row;
        Decimal amount;
        TokenUsageFields tokens;
    };
    const auto dated = [&](const char* tag, const json& fields) {
        const std::string amount = random_amount(r);
        const TokenUsageFields t{random_count(r), random_count(r), random_count(r),
                                 random_count(r)};
        json row = json::array({tag});
        row.insert(row.end(), fields.begin(), fields.end());
        row.push_back(amount);
        for (const auto v :
             {t.input_tokens, t.output_tokens, t.cache_read_tokens, t.cache_write_tokens}) {
            row.push_back(v);
        }
        return Dated{std::move(row), Decimal::parse(amount), t};
    };
    std::vector<json> cases = {json::array({SQLITE3.string(), (dir() / "cache.db").string()})};
    std::vector<json> history;
    std::size_t rows = 0;
    // Every write is a synced transaction: a few hundred rows, most of them in model batches.
    for (int i = 0; i < 150; ++i) {
        const auto roll = r.below(10);
        switch (roll < 2 ? 0 : roll < 4 ? 1 : roll < 7 ? 2 : 3) {
            case 0: {
                json fields = random_instant(r, start, 400, 40);
                Dated c = dated("C", fields);
                const TokenUsageFields& t = c.tokens;
                store.save_consumption(Consumption({.input_tokens = t.input_tokens,
                                                    .output_tokens = t.output_tokens,
                                                    .cache_read_tokens = t.cache_read_tokens,
                                                    .cache_write_tokens = t.cache_write_tokens,
                                                    .period = instant_of(fields),
                                                    .amount_rub = c.amount,
                                                    .requests = random_count(r),
                                                    .tokens_total = random_count(r)}));
                cases.push_back(std::move(c.row));
                ++rows;
                break;
            }
            case 1: {
                const MetricsFields f{random_count(r), random_count(r), random_count(r),
                                      random_count(r), percent(),       millis(),
                                      millis(),        random_count(r)};
                store.save_metrics(Metrics(f));
                cases.push_back({"M", hex_float(f.availability_pct), hex_float(f.avg_ttft_ms),
                                 f.input_tokens, f.output_tokens, f.cache_read_tokens,
                                 f.cache_write_tokens});
                ++rows;
                break;
            }
            case 2: {
                std::vector<ModelMetrics> models;
                json batch = json::array({"B"});
                const auto n = r.between(1, 8);
                for (std::int64_t k = 0; k < n; ++k) {
                    ModelMetricsFields f{random_count(r), random_count(r), random_count(r),
                                         random_count(r), percent(),       millis(),
                                         millis(),        random_count(r), awkward_text(r),
                                         awkward_text(r)};
                    models.emplace_back(f);
                    batch.push_back({hex_bytes(f.model_id), hex_bytes(f.model_name),
                                     hex_float(f.availability_pct), hex_float(f.avg_ttft_ms),
                                     f.input_tokens, f.output_tokens, f.cache_read_tokens,
                                     f.cache_write_tokens});
                }
                store.save_model_metrics(models);
                cases.push_back(std::move(batch));
                ++rows;
                break;
            }
            default: {
                // Now and then the same instant again: the later point replaces the row.
                json fields;
                if (!history.empty() && r.chance(15)) {
                    const json& earlier = history[r.below(history.size())];
                    fields = json(std::vector<json>(earlier.begin() + 1, earlier.begin() + 9));
                } else {
                    fields = random_instant(r, start, 400, 40);
                }
                Dated h = dated("H", fields);
                store.save_history(HistoryPoint({.timestamp = instant_of(fields),
                                                 .amount_rub = h.amount,
                                                 .tokens = TokenUsage(h.tokens)}));
                history.push_back(h.row);
                cases.push_back(std::move(h.row));
            }
        }
    }
    store.close();
    std::set<std::int64_t> instants;
    for (const json& h : history) {
        instants.insert(instant_of(json(std::vector<json>(h.begin() + 1, h.begin() + 9)))
                            .to_sys()
                            .time_since_epoch()
                            .count());
    }
    // The layout, one answer per snapshot row or batch, one per history row.
    expect_all_ok("cache.db", ask("sqlite", cases), 1 + rows + instants.size());
}

}  // namespace
}  // namespace korvanta

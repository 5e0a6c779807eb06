/*
 * Checks how the gateway's JSON becomes usage records. The first tests cover the small converters:
 * what counts as blank, which of several member names wins, and how numbers, texts and other kinds
 * are read or refused. The later ones feed whole documents to the parse functions, which build on
 * the same rules and add defaults, fallbacks and bounds. Failures are compared by their full
 * message, because the order in which faults are reported is part of the behaviour. A document
 * with several faults must name the expected one.
 */
#include "core/services/interpret.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "core/errors.hpp"
#include "core/json/json_read.hpp"

namespace korvanta::services {
namespace {

using nlohmann::json;

// The document carries no period of its own; the caller's value goes into the Consumption
// unchanged, down to the second.
const Timestamp PERIOD(2025, 3, 7, 14, 5, 9);

// A JSON text read the way the gateway client reads documents: whole numbers kept exact.
json exact(std::string_view text) {
    // A plain nlohmann parse turns integers beyond 64 bits into doubles and loses digits. Tests on
    // long numbers therefore need this reader and not a JSON literal.
    return read_json(text, "test", {.exact_integers = true});
}

// The message of the failure `run` ends with, or "(no failure)".
std::string failure(const std::function<void()>& run) {
    // Both error types are reduced to their message, so a test does not say which one was thrown.
    // Any other exception passes through and fails the test.
    try {
        run();
    } catch (const InterpretError& e) {
        return e.what();
    } catch (const ValidationError& e) {
        return e.what();
    }
    return "(no failure)";
}

// Blank decides when a fallback or default takes over, so the edge between blank and present
// matters to the parsers tested below.
TEST(Blank, ZeroFalseEmptyAndMissingAreBlankButTextZeroIsNot) {
    for (const json& v : {json(nullptr), json(false), json(0), json(0u), json(0.0), json(-0.0),
                          json(""), json::array(), json::object()}) {
        EXPECT_TRUE(detail::is_blank(v)) << v.dump();
    }
    // A bare nullptr, which pick returns when it finds nothing, counts as blank as well.
    EXPECT_TRUE(detail::is_blank(nullptr));
    // Text is judged by its length, not its meaning, so "0" and a single space are present. A
    // container is present as soon as it has one element, even if that element is zero or null.
    for (const json& v : {json("0"), json(" "), json(true), json(-1), json(0.001), json::array({0}),
                          json::object({{"a", nullptr}})}) {
        EXPECT_FALSE(detail::is_blank(v)) << v.dump();
    }
}

TEST(Pick, FirstPresentMemberWinsEvenWhenBlank) {
    // Null members are passed over and the first other value wins: a is null, so b is taken
    // although it is 0, and c is not reached.
    const json obj = {{"a", nullptr}, {"b", 0}, {"c", 5}};
    EXPECT_EQ(*detail::pick(obj, {"a", "b", "c"}), json(0));
    EXPECT_EQ(*detail::pick(obj, {"x", "c"}), json(5));
    // A member that is null and one that is absent give the same result, a null pointer, as does a
    // value that is no object at all.
    EXPECT_EQ(detail::pick(obj, {"a", "x"}), nullptr);
    EXPECT_EQ(detail::pick(json::array({1}), {"a"}), nullptr);
    // Whatever is not an object becomes an empty one, so lookups can go on without a check of the
    // kind first.
    EXPECT_EQ(detail::dict(json("text")), json::object());
    EXPECT_EQ(detail::dict(obj), obj);
}

TEST(NanoToRub, ExactDecimalOfEveryNumericFormAndZeroOtherwise) {
    // The amount is divided by 10^9 in decimal arithmetic, so 5 becomes 5E-9 and the largest
    // unsigned 64-bit value keeps all its digits. What cannot be read gives 0 instead of a
    // failure, and so does true, though to_whole reads it as 1.
    const std::vector<std::pair<json, std::string>> cases = {
        {854830000000, "854.83"},
        {"1500000000", "1.5"},
        {1.5e9, "1.5"},  // read as 1500000000.0
        {1e9, "1.0"},    // the double keeps its fraction digit
        {5, "5E-9"},
        {-1000000000, "-1"},
        {" 2.5e9 ", "2.5"},
        {18446744073709551615u, "18446744073.709551615"},
        {"abc", "0"},
        {"", "0"},
        {"nan", "0"},
        {"1e999999999", "0"},
        {true, "0"},
        {json::object({{"a", 1}}), "0"},
        {json::array({1}), "0"},
        {nullptr, "0"},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(detail::nano_to_rub(value).to_string(), expected) << value.dump();
    }
    EXPECT_EQ(detail::nano_to_rub(nullptr).to_string(), "0");
    // Whole numbers beyond 64 bits, as the gateway's documents are read, stay exact.
    EXPECT_EQ(detail::nano_to_rub(exact("123456789012345678901")).to_string(),
              "123456789012.345678901");
    // 23 digits with a sign: the point moves nine places to the left and no digit is rounded away.
    EXPECT_EQ(detail::nano_to_rub(exact("-98765432109876543210987")).to_string(),
              "-98765432109876.543210987");
}

TEST(Conversions, WholeNumbers) {
    // Numbers with a fraction are cut towards zero, so -12.9 gives -12 and -0.5 gives 0. Texts may
    // have blanks around them and a sign in front. Both ends of the 64-bit range are still
    // accepted.
    const std::vector<std::pair<json, std::int64_t>> accepted = {
        {12, 12},
        {"12", 12},
        {" -12\t", -12},
        {"+7", 7},
        {12.9, 12},
        {-12.9, -12},
        {-0.5, 0},
        {true, 1},
        {4.9, 4},
        {"0", 0},
        {9223372036854775807u, INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
    };
    for (const auto& [value, expected] : accepted) {
        EXPECT_EQ(detail::to_whole(value, "f"), expected) << value.dump();
    }
    // Two kinds of failure are told apart: no whole number at all, and a whole number outside 64
    // bits, such as 9223372036854775808, one above the maximum. A fraction is refused in a text,
    // "12.5", though the number 12.9 is accepted above. Texts are shown in single quotes and other
    // values as JSON.
    const std::vector<std::pair<json, std::string>> rejected = {
        {"12.5", "f: не целое число: '12.5'"},
        {"abc", "f: не целое число: 'abc'"},
        {"1 2", "f: не целое число: '1 2'"},
        {"- 5", "f: не целое число: '- 5'"},
        {"1_000", "f: не целое число: '1_000'"},
        {"+-7", "f: не целое число: '+-7'"},
        {json::array({1}), "f: не целое число: [1]"},
        {json::object({{"a", 1}}), "f: не целое число: {\"a\":1}"},
        {9223372036854775808u, "f: число вне допустимого диапазона: 9223372036854775808"},
        {"9223372036854775808", "f: число вне допустимого диапазона: '9223372036854775808'"},
        {1e19, "f: число вне допустимого диапазона: 1e+19"},
        {INFINITY, "f: число вне допустимого диапазона: inf"},
    };
    for (const auto& [value, expected] : rejected) {
        EXPECT_EQ(failure([&] { detail::to_whole(value, "f"); }), expected) << value.dump();
    }
    // The integer kept exact by the reader must reach the range check with all its digits, since
    // the message repeats them.
    EXPECT_EQ(failure([] { detail::to_whole(exact("123456789012345678901"), "f"); }),
              "f: число вне допустимого диапазона: 123456789012345678901");
}

TEST(Conversions, FloatingPointNumbers) {
    // A point may lack digits on one side, as in +.5 and 5., and a magnitude too small for a
    // double reads as zero.
    const std::vector<std::pair<json, double>> accepted = {
        {99.5, 99.5}, {"99.5", 99.5}, {" -1.5e2 ", -150.0}, {"+.5", 0.5},
        {"5.", 5.0},  {7, 7.0},       {true, 1.0},          {"1e-400", 0.0},
    };
    for (const auto& [value, expected] : accepted) {
        EXPECT_EQ(detail::to_float(value, "f"), expected) << value.dump();
    }
    // The words nan and inf and hexadecimal are refused, although the C library's strtod would
    // take them. 1e400 has a correct form but is too large, so it gets the range message.
    const std::vector<std::pair<json, std::string>> rejected = {
        {"abc", "f: не число: 'abc'"},
        {"nan", "f: не число: 'nan'"},
        {"inf", "f: не число: 'inf'"},
        {"0x10", "f: не число: '0x10'"},
        {"1e", "f: не число: '1e'"},
        {".", "f: не число: '.'"},
        {"1e400", "f: число вне допустимого диапазона: '1e400'"},
        {json::array({1.5}), "f: не число: [1.5]"},
    };
    for (const auto& [value, expected] : rejected) {
        EXPECT_EQ(failure([&] { detail::to_float(value, "f"); }), expected) << value.dump();
    }
    // The exact integer is rounded to the nearest double, the same one the compiler picks for the
    // literal.
    EXPECT_EQ(detail::to_float(exact("123456789012345678901"), "f"), 123456789012345678901.0);
    EXPECT_EQ(detail::to_float(exact("1" + std::string(300, '0')), "f"), 1e300);
}

TEST(Conversions, TextFormsOfNonTexts) {
    // A text is returned without quotes, other values in compact JSON form. A double keeps its .0,
    // and an integer longer than 64 bits keeps its digits even inside an array.
    EXPECT_EQ(detail::to_text("m1"), "m1");
    EXPECT_EQ(detail::to_text(42), "42");
    EXPECT_EQ(detail::to_text(1.5e9), "1500000000.0");
    EXPECT_EQ(detail::to_text(true), "true");
    EXPECT_EQ(detail::to_text(json::array({"a", 1})), "[\"a\",1]");
    EXPECT_EQ(detail::to_text(exact("123456789012345678901")), "123456789012345678901");
    EXPECT_EQ(detail::to_text(exact("[123456789012345678901]")), "[123456789012345678901]");
}

// Values from the server end up on the screen inside failure messages.
TEST(Conversions, FailureMessagesShowValuesShortAndHarmless) {
    const std::string long_text(100, '7');
    // The text of 101 characters is cut after 60, and the ellipsis stands outside the closing
    // quote to show that something is missing.
    EXPECT_EQ(failure([&] { detail::to_float(json(long_text + "x"), "f"); }),
              "f: не число: '" + std::string(60, '7') + "'…");
    // An escape byte printed raw could recolour the terminal, and a line break could split the
    // message; both are shown as visible escapes.
    EXPECT_EQ(failure([] { detail::to_float(json("\x1b[31mred\n"), "f"); }),
              "f: не число: '\\x1b[31mred\\n'");
    EXPECT_EQ(failure([] {
                  // U+009B, written here as its two UTF-8 bytes, starts a terminal sequence by
                  // itself. The literal is in two pieces because a hex escape takes in all the hex
                  // digits after it, and the 2 would join the 9b.
                  detail::to_float(json("\xc2\x9b"
                                        "2J"),
                                   "f");
              }),
              "f: не число: '\\x9b2J'");
    // A lone 0xff is not valid UTF-8, so the replacement character takes its place in the message.
    EXPECT_EQ(failure([] { detail::to_float(json("a\xff"), "f"); }), "f: не число: 'a\uFFFD'");
    // Texts nested in an array go through the same escaping, here for 0x7f and the control
    // character U+0085.
    EXPECT_EQ(failure([] { detail::to_float(json::array({"\x7f\xc2\x85"}), "f"); }),
              "f: не число: [\"\\x7f\\x85\"]");
    // A blank is a visible character and stays one.
    EXPECT_EQ(failure([] { detail::to_float(json::array({"a b"}), "f"); }),
              "f: не число: [\"a b\"]");
    // Cut by characters, never inside one.
    std::string cyrillic;
    // Each letter takes two bytes in UTF-8, so 70 of them are 140 bytes, well past the limit.
    for (int i = 0; i < 70; ++i) {
        cyrillic += "я";
    }
    const std::string shown = failure([&] { detail::to_whole(json(cyrillic), "f"); });
    // The message must end in a whole letter, the quote and the ellipsis. If the cut split a
    // letter, this ending would not be found and the positions would differ.
    EXPECT_EQ(shown.find("я'…"), shown.size() - std::string("я'…").size());
}

TEST(ParseTokens, TopLevelNamesThenNestedTokens) {
    struct Case {
        json object;
        std::int64_t input;
    };
    // The top level is searched first, and the nested tokens are read if the value found there is
    // blank. A 0 thus gives way to the nested 7, yet it hides the other top-level name input, as
    // the second case shows. The text "0" is not blank and stops the search at 0. Null is skipped,
    // so input is then used.
    const std::vector<Case> cases = {
        {{{"input_tokens", 0}, {"tokens", {{"input", 7}}}}, 7},
        {{{"input_tokens", 0}, {"input", 5}}, 0},
        {{{"input_tokens", nullptr}, {"input", 5}}, 5},
        {{{"input_tokens", "0"}, {"tokens", {{"input", 7}}}}, 0},
        {{{"input_tokens", false}, {"tokens", {{"input", nullptr}, {"input_tokens", 3}}}}, 3},
        {{{"tokens_in", "12"}}, 12},
        {{{"input_tokens", 12.9}}, 12},
        {{{"input_tokens", true}}, 1},
        {{{"tokens", 99}}, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_tokens(c.object).input_tokens(), c.input) << c.object.dump();
    }
    // Each count is looked up by itself, so one record can mix camelCase names, nested names and
    // texts. The zero in cacheReadTokens is blank and yields to the nested cached_input.
    const TokenUsage all =
        parse_tokens({{"outputTokens", 2},
                      {"cacheReadTokens", 0},
                      {"tokens", {{"cached_input", 3}, {"cache_write_tokens", "4"}}}});
    EXPECT_EQ(all,
              TokenUsage({.output_tokens = 2, .cache_read_tokens = 3, .cache_write_tokens = 4}));

    EXPECT_EQ(failure([] {
                  parse_tokens({{"input_tokens", "12.5"}});
              }),
              "input_tokens: не целое число: '12.5'");
    // -3 converts without trouble; it is the bound of the TokenUsage record that refuses it, hence
    // the different form of the message.
    EXPECT_EQ(failure([] {
                  parse_tokens({{"input_tokens", -3}});
              }),
              "TokenUsage.input_tokens: должно быть >= 0, получено -3");
}

TEST(ParseOverview, FillsConsumptionFromTotals) {
    // Requests come as text, one token count stands directly in the totals and another in the
    // nested object, all in one document.
    const json doc = {{"totals",
                       {{"cost_rub_nano", 854830000000},
                        {"requests", "42"},
                        {"tokens_total", {{"total", 1500}}},
                        {"input", 1000},
                        {"tokens", {{"output", 500}}}}}};
    const Consumption c = parse_overview(doc, PERIOD);
    EXPECT_EQ(c.period(), PERIOD);
    EXPECT_EQ(c.amount_rub().to_string(), "854.83");
    EXPECT_EQ(c.requests(), 42);
    EXPECT_EQ(c.tokens_total(), 1500);
    EXPECT_EQ(c.input_tokens(), 1000);
    EXPECT_EQ(c.output_tokens(), 500);

    // Without totals the result is a record of zeros and not a failure.
    const Consumption empty = parse_overview(json::object(), PERIOD);
    EXPECT_EQ(empty.amount_rub().to_string(), "0");
    EXPECT_EQ(empty.requests() + empty.tokens_total() + empty.input_tokens(), 0);
    // The total is read from a member inside tokens_total, so a bare number there counts as
    // missing and gives 0.
    EXPECT_EQ(parse_overview({{"totals", {{"tokens_total", 77}}}}, PERIOD).tokens_total(), 0);
    EXPECT_EQ(parse_overview({{"totals", {{"cost_rub_nano", 5}}}}, PERIOD).amount_rub().to_string(),
              "5E-9");
}

TEST(ParseOverview, ReportsConversionFailuresBeforeBoundsInFieldOrder) {
    // All conversions run before any bound is checked, which is why an input of -1 goes
    // unmentioned while a later field fails to convert. Among conversions, output comes before
    // requests and requests before tokens_total. Among bounds, the cache count is reported before
    // the amount.
    const std::vector<std::pair<json, std::string>> cases = {
        {{{"input", -1}, {"output", "x"}, {"requests", "y"}}, "output_tokens: не целое число: 'x'"},
        {{{"input", -1}, {"requests", "y"}, {"tokens_total", {{"total", "z"}}}},
         "requests: не целое число: 'y'"},
        {{{"requests", -1}, {"tokens_total", {{"total", "z"}}}},
         "tokens_total: не целое число: 'z'"},
        {{{"cache_write", -2}, {"cost_rub_nano", -1000000000}},
         "Consumption.cache_write_tokens: должно быть >= 0, получено -2"},
        {{{"cost_rub_nano", -1000000000}}, "Consumption.amount_rub: должно быть >= 0, получено -1"},
    };
    for (const auto& [totals, expected] : cases) {
        EXPECT_EQ(failure([&] {
                      parse_overview({{"totals", totals}}, PERIOD);
                  }),
                  expected)
            << totals.dump();
    }
}

TEST(ParseMetrics, SourceDefaultsAndConversions) {
    // An empty document means that there are no metrics, while an empty global object in the next
    // step still gives a record, filled with defaults.
    EXPECT_FALSE(parse_metrics(json::object()).has_value());

    const auto defaults = parse_metrics({{"global", json::object()}});
    ASSERT_TRUE(defaults.has_value());
    // Without a success rate, availability is taken as 100 and not 0.
    EXPECT_EQ(defaults->availability_pct(), 100.0);
    EXPECT_EQ(defaults->avg_ttft_ms(), 0.0);
    EXPECT_EQ(defaults->requests(), 0);

    // Latencies arrive in seconds and are kept in milliseconds, so 0.25 becomes 250. The 999
    // requests outside global are ignored once global is used.
    const auto global = parse_metrics({{"global",
                                        {{"success_rate_pct", "99.5"},
                                         {"avg_ttft_seconds", 0.25},
                                         {"avg_latency_seconds", "1.5"},
                                         {"requests", 10},
                                         {"tokens", {{"input", 3}}}}},
                                       {"requests", 999}});
    ASSERT_TRUE(global.has_value());
    EXPECT_EQ(global->availability_pct(), 99.5);
    EXPECT_EQ(global->avg_ttft_ms(), 250.0);
    EXPECT_EQ(global->avg_latency_ms(), 1500.0);
    EXPECT_EQ(global->requests(), 10);
    EXPECT_EQ(global->input_tokens(), 3);

    // A `global` that is no object or empty leaves the document itself as the source.
    const auto whole = parse_metrics({{"global", "x"}, {"success_rate_pct", 0}, {"requests", 4}});
    ASSERT_TRUE(whole.has_value());
    // The success rate of 0 is blank, so the default of 100 takes its place.
    EXPECT_EQ(whole->availability_pct(), 100.0);
    EXPECT_EQ(whole->requests(), 4);
}

TEST(ParseMetrics, FailuresInFieldOrder) {
    // Conversions go in the order tokens, availability, time to first token, latency, requests,
    // and bounds follow after them. A rate of 200 therefore loses to the text "slow". Messages
    // name the record's field and its unit: -0.5 seconds is reported as -500 for avg_ttft_ms.
    const std::vector<std::pair<json, std::string>> cases = {
        {{{"success_rate_pct", 100.5}},
         "Metrics.availability_pct: должно быть от 0 до 100, получено 100.5"},
        {{{"input", "?"}, {"success_rate_pct", "bad"}}, "input_tokens: не целое число: '?'"},
        {{{"success_rate_pct", 200}, {"avg_ttft_seconds", "slow"}},
         "avg_ttft_ms: не число: 'slow'"},
        {{{"avg_latency_seconds", "slow"}, {"requests", "many"}},
         "avg_latency_ms: не число: 'slow'"},
        {{{"avg_ttft_seconds", -1}, {"requests", "many"}}, "requests: не целое число: 'many'"},
        {{{"avg_ttft_seconds", -0.5}},
         "Metrics.avg_ttft_ms: должно быть конечным числом >= 0, получено -500"},
    };
    for (const auto& [doc, expected] : cases) {
        EXPECT_EQ(failure([&] { parse_metrics(doc); }), expected) << doc.dump();
    }
}

TEST(ParseModels, OneRecordPerElementWithDefaultsForNonObjects) {
    EXPECT_TRUE(parse_models(json::object()).empty());
    EXPECT_TRUE(parse_models({{"by_model", {{"model", "m1"}}}}).empty());  // not an array
    // Per-model figures come from the document's own `by_model`, never from `global`'s.
    EXPECT_TRUE(parse_models({{"global", {{"by_model", json::array({1})}}}}).empty());

    // Four elements of different quality: a proper object, a bare text, a null name and a numeric
    // name. Each yields a record, so positions in the result match those in the document.
    const json doc = {{"by_model",
                       {{{"model", "m1"}, {"requests", 10}},
                        "x",
                        {{"model", nullptr}},
                        {{"model", 7}, {"success_rate_pct", "99"}, {"avg_latency_seconds", 2}}}}};
    const auto models = parse_models(doc);
    // The size is asserted because the indexing below would otherwise run past the end.
    ASSERT_EQ(models.size(), 4u);
    EXPECT_EQ(models[0].model_id(), "m1");
    EXPECT_EQ(models[0].model_name(), "m1");
    EXPECT_EQ(models[0].requests(), 10);
    EXPECT_EQ(models[0].availability_pct(), 100.0);
    EXPECT_EQ(models[0].avg_ttft_ms(), 0.0);
    // The text and the object with a null name end up alike: an empty id, no requests and full
    // availability.
    for (std::size_t i : {1u, 2u}) {
        EXPECT_EQ(models[i].model_id(), "");
        EXPECT_EQ(models[i].requests(), 0);
        EXPECT_EQ(models[i].availability_pct(), 100.0);
    }
    // The number 7 becomes its text form, the same way to_text writes it.
    EXPECT_EQ(models[3].model_id(), "7");
    EXPECT_EQ(models[3].availability_pct(), 99.0);
    EXPECT_EQ(models[3].avg_latency_ms(), 2000.0);
    EXPECT_EQ(models[3].input_tokens(), 0);
}

TEST(ParseModels, FirstBadElementIsReported) {
    // The middle element has a negative count and a bad time. The bad time is reported, since
    // conversions come before bounds, and the third element is not reached.
    const json doc = {
        {"by_model",
         {{{"model", "ok"}}, {{"requests", -1}, {"avg_ttft_seconds", "x"}}, {{"requests", "y"}}}}};
    EXPECT_EQ(failure([&] { parse_models(doc); }), "by_model[1].avg_ttft_ms: не число: 'x'");
    // Each element is finished, bounds included, before the next one is read, so the first one's
    // -1 wins over the second one's "y". The bound message comes from the record and has no index.
    const json bound = {{"by_model", {{{"requests", -1}}, {{"requests", "y"}}}}};
    EXPECT_EQ(failure([&] { parse_models(bound); }),
              "ModelMetrics.requests: должно быть >= 0, получено -1");
}

TEST(ParseKeys, LimitSpendAndRemaining) {
    // Spend is taken from the budget's current usage where it is given, so the first key has 1.2
    // and not the 9 nano-roubles under usage. The second key's current usage is empty and falls
    // back to the 1 rouble there. What remains is the limit less the spend, 5 - 1.2 = 3.8, and
    // does not go below zero.
    const json keys = {
        {{"name", "prod"},
         {"prefix", "sk-1"},
         {"budget",
          {{"spend_limit_rub_nano", 5000000000},
           {"current_usage", {{"spend_rub_nano", 1200000000}}}}},
         {"usage", {{"spend_rub_nano", 9}}}},
        {{"budget", {{"spend_limit_rub_nano", 5000000000}, {"current_usage", json::object()}}},
         {"usage", {{"spend_rub_nano", "1000000000"}}}},
        {{"budget", {{"spend_limit_rub_nano", 1000000000}}},
         {"usage", {{"spend_rub_nano", 3000000000}}}},
        {{"usage", {{"spend_rub_nano", 3000000000}}}},
        {{"budget", {{"spend_limit_rub_nano", 2.5e9}}}},
        // The cloud's -0.0: kept as sent, but no sign on what is left.
        {{"budget", {{"spend_limit_rub_nano", -0.0}}}},
    };
    const auto parsed = parse_keys(keys);
    // Guards the indexing below; the count also shows that a key without a name or a budget is
    // kept.
    ASSERT_EQ(parsed.size(), 6u);
    EXPECT_EQ(parsed[0].name(), "prod");
    EXPECT_EQ(parsed[0].prefix(), "sk-1");
    EXPECT_EQ(parsed[0].spend_limit_rub().to_string(), "5");
    EXPECT_EQ(parsed[0].spend_rub().to_string(), "1.2");
    EXPECT_EQ(parsed[0].remaining_rub().to_string(), "3.8");
    EXPECT_EQ(parsed[1].spend_rub().to_string(), "1");
    EXPECT_EQ(parsed[1].remaining_rub().to_string(), "4");
    EXPECT_EQ(parsed[2].remaining_rub().to_string(), "0");  // spend above limit
    EXPECT_EQ(parsed[3].remaining_rub().to_string(), "0");  // no limit at all
    EXPECT_EQ(parsed[4].remaining_rub().to_string(), "2.5");
    EXPECT_EQ(parsed[5].spend_limit_rub().to_string(), "-0.0");
    EXPECT_EQ(parsed[5].remaining_rub().to_string(), "0.0");
}

TEST(ParseKeys, ActiveFlagIsTruthinessOfAPresentMember) {
    // A missing flag means active, but a present null means inactive. Any non-empty text is true,
    // so "no" and "false" both leave the key active.
    const std::vector<std::pair<json, bool>> cases = {
        {json::object(), true},          {{{"is_active", nullptr}}, false},
        {{{"is_active", false}}, false}, {{{"is_active", 0}}, false},
        {{{"is_active", ""}}, false},    {{{"is_active", json::array()}}, false},
        {{{"is_active", "no"}}, true},   {{{"is_active", "false"}}, true},
        {{{"is_active", 1}}, true},
    };
    for (const auto& [key, active] : cases) {
        EXPECT_EQ(parse_keys(json::array({key}))[0].is_active(), active) << key.dump();
    }
}

TEST(ParseKeys, ShapeOfTheList) {
    // These three empty forms are read as a list with no keys; other values that are not arrays
    // fail below.
    for (const json& none : {json::array(), json::object(), json("")}) {
        EXPECT_TRUE(parse_keys(none).empty()) << none.dump();
    }
    // A value of the wrong kind is repeated in the message, a text in quotes and the rest as JSON.
    // A wrong element is named by its index, counted from zero.
    const std::vector<std::pair<json, std::string>> cases = {
        // Blank, but no list: only an empty object or text stands for "no keys".
        {json(nullptr), "keys: ожидался список ключей, получено null"},
        {json(false), "keys: ожидался список ключей, получено false"},
        {json(0), "keys: ожидался список ключей, получено 0"},
        {json(0.0), "keys: ожидался список ключей, получено 0.0"},
        {json(true), "keys: ожидался список ключей, получено true"},
        {json("abc"), "keys: ожидался список ключей, получено 'abc'"},
        {json::object({{"a", 1}}), "keys: ожидался список ключей, получено {\"a\":1}"},
        {json::array({json::object(), "x"}), "keys[1]: ожидался объект, получено 'x'"},
        // Element by element: the first key's bound fails before the second is looked at.
        {json::array({{{"budget", {{"spend_limit_rub_nano", -5}}}}, 7}),
         "ApiKeyUsage.spend_limit_rub: должно быть >= 0, получено -5E-9"},
    };
    for (const auto& [keys, expected] : cases) {
        EXPECT_EQ(failure([&] { parse_keys(keys); }), expected) << keys.dump();
    }
}

TEST(ParseBudget, PresentOnlyForANonEmptyBudgetObject) {
    // A missing budget, an empty object and a value that is no object all mean that there is no
    // budget.
    EXPECT_FALSE(parse_budget(json::object()).has_value());
    EXPECT_FALSE(parse_budget({{"budget", json::object()}}).has_value());
    EXPECT_FALSE(parse_budget({{"budget", "30d"}}).has_value());

    // One member is enough for a budget to exist, and the missing amounts are then zero.
    const auto window_only = parse_budget({{"budget", {{"window", "30d"}}}});
    ASSERT_TRUE(window_only.has_value());
    EXPECT_EQ(window_only->window(), "30d");
    EXPECT_EQ(window_only->spend_limit_rub().to_string(), "0");
    EXPECT_EQ(window_only->remaining_rub().to_string(), "0");

    // An amount sent as a double is read like a whole one, and a numeric window becomes text.
    const auto full = parse_budget({{"budget",
                                     {{"spend_limit_rub_nano", 10000000000},
                                      {"spend_rub_nano", 2500000000.0},
                                      {"window", 30}}}});
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->spend_limit_rub().to_string(), "10");
    EXPECT_EQ(full->spend_rub().to_string(), "2.5");
    EXPECT_EQ(full->remaining_rub().to_string(), "7.5");
    EXPECT_EQ(full->window(), "30");
}

TEST(Conversions, ANumberTooLargeForADoubleFailsEvenWithItsDigitsBeforeThePoint) {
    // Where the magnitude lies in the digits rather than the exponent, it is still too large;
    // only a too small magnitude reads as zero.
    const std::string zeros(320, '0');
    const std::string range = "f: число вне допустимого диапазона: ";
    // The largest double is about 1.8 × 10^308, so a 1 with 320 zeros is out of range. An exponent
    // of -10 brings it down to 10^310, which is still too large.
    for (const json& value : {json("1" + zeros), json("1" + zeros + ".5"),
                              json("1" + zeros + "e-10"), json("-9" + zeros)}) {
        // rfind from position 0 tests for a prefix; the value after it is left out of the
        // comparison because messages shorten long texts.
        EXPECT_EQ(failure([&] { detail::to_float(value, "f"); }).rfind(range, 0), 0u)
            << value.dump().substr(0, 20);
    }
    EXPECT_EQ(detail::to_float(json("0." + zeros + zeros + "1"), "f"), 0.0);
    // The first digit sits at place 321 after the point, so the value is 10^-321 × 10^600 =
    // 10^279. Judging by the exponent alone would refuse a number that fits.
    EXPECT_EQ(detail::to_float(json("0." + zeros + "1e600"), "f"), 1e279);
}

// Beyond the tables the key list is read by: whatever does not read is unknown, and never
// fails the list.
TEST(ParseKeys, RequestsAndLastUseWherePresent) {
    const struct {
        json key;
        // Absent means unknown, which differs from a known count of 0. Null, a word and a negative
        // number all end up absent, while other fields of a key would fail the list for a negative
        // value.
        std::optional<std::int64_t> requests;
        // Compared as text, so the offset counts too: a time sent at +03:00 keeps it, and Z is
        // written as +00:00.
        std::optional<std::string> last_used;
    } cases[] = {
        {{{"usage", {{"requests", 1234}}}, {"last_used_at", "2027-01-03T11:59:18Z"}},
         1234,
         "2027-01-03T11:59:18+00:00"},
        {{{"usage", {{"requests", "77"}}}, {"last_used_at", "2027-01-03T14:59:18+03:00"}},
         77,
         "2027-01-03T14:59:18+03:00"},
        {{{"usage", {{"requests", 0}}}}, 0, std::nullopt},
        {json::object(), std::nullopt, std::nullopt},
        {{{"usage", {{"requests", nullptr}}}, {"last_used_at", nullptr}},
         std::nullopt,
         std::nullopt},
        {{{"usage", {{"requests", "много"}}}, {"last_used_at", "вчера"}},
         std::nullopt,
         std::nullopt},
        {{{"usage", {{"requests", -3}}}, {"last_used_at", 1735000000}}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key.dump());
        // at() throws on an empty list, so a dropped key shows as a failure instead of a read past
        // the end.
        const ApiKeyUsage key = parse_keys(json::array({c.key})).at(0);
        EXPECT_EQ(key.requests(), c.requests);
        EXPECT_EQ(
            key.last_used_at() ? std::optional(key.last_used_at()->to_string()) : std::nullopt,
            c.last_used);
    }
}

TEST(ParseBudget, TheResetWhenItReads) {
    // The limit and window are there in each call, so the budget itself is present and only the
    // reset time can be absent.
    const auto reset_of = [](json value) {
        json budget = {{"spend_limit_rub_nano", 10000000000}, {"window", "month"}};
        // A discarded value is the sign to leave the member out completely, a case distinct from
        // sending null.
        if (!value.is_discarded()) {
            budget["resets_at"] = std::move(value);
        }
        return parse_budget({{"budget", budget}})->resets_at();
    };
    EXPECT_EQ(reset_of("2027-02-01T00:00:00Z"), parse_iso_dt("2027-02-01T00:00:00+00:00"));
    EXPECT_EQ(reset_of(json(json::value_t::discarded)), std::nullopt);
    // A reset time that does not read leaves the rest of the budget usable. The list covers a
    // wrong kind, free text, a bare number and 30 February, which has the right form but does not
    // exist.
    for (const json& unread : {json(nullptr), json(""), json("1 февраля"), json(1769904000),
                               json("2027-02-30T00:00:00Z")}) {
        EXPECT_EQ(reset_of(unread), std::nullopt) << unread.dump();
    }
}

}  // namespace
}  // namespace korvanta::services

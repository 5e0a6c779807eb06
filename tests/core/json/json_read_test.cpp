// The stream reader of answers against the document reader: the same texts are JSON, and the
// rows it hands over are what the document holds, reduced to the members asked for.
#include "core/json/json_read.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors.hpp"

namespace korvanta {
namespace {

using nlohmann::json;

const JsonShape INNER{{{"id"}}};
const JsonShape ROW{{{"value"}, {"name", nullptr, false}, {"ref", &INNER}}};

JsonReadOptions exact() {
    JsonReadOptions o;
    o.exact_integers = true;
    return o;
}

// The rows as text, or "parse" when the text is not JSON.
std::string streamed(std::string_view text) {
    std::string out;
    try {
        scan_envelope(text, "t", exact(), ROW, 1000,
                      [&](std::size_t, json&& row) { out += json_text(row, 1000) + ";"; });
    } catch (const ParseError&) {
        return "parse";
    }
    return out;
}

bool is_json(std::string_view text) {
    try {
        (void)read_json(text, "t", exact());
        return true;
    } catch (const ParseError&) {
        return false;
    }
}

TEST(StreamReader, TakesForJsonWhatTheDocumentReaderTakes) {
    const std::vector<std::string> texts = {
        "",
        " ",
        "{}",
        "[]",
        "\xEF\xBB\xBF{}",
        "{} x",
        "{},",
        "01",
        "-",
        "-0",
        "1.",
        "1.5e",
        "1e+",
        "1E-2",
        "tru",
        "nul",
        "[1,]",
        "[,1]",
        "{\"a\"}",
        "{\"a\":}",
        "{\"a\":1,}",
        "{1:2}",
        "\"a\tb\"",
        "\"\\x\"",
        "\"\\u12\"",
        "\"\\u00e9\"",
        "\"\\ud83d\\ude00\"",
        "\"\\ud83d\"",
        "\"\\ude00\"",
        "\"\\ud83d\\u0041\"",
        "\"\xC3\xA9\"",
        "\"\xC3\"",
        "\"\xC0\xAF\"",
        "\"\xED\xA0\x80\"",
        "\"\xF4\x90\x80\x80\"",
        "\"\xE2\x82\xAC\"",
        "\"\xF0\x9F\x98\x80\"",
        "99999999999999999999999",
        "-99999999999999999999999",
        "1e999",
        "-1e999",
        "1e-999",
        std::string(400, '9'),
        std::string("0\0x", 3),
        std::string("{\"a\":\0", 6),
        " \r\n\t[ 1 ] \n",
        std::string(200, '[') + std::string(200, ']'),
        std::string(201, '[') + std::string(201, ']'),
        "{\"data\":[{\"value\":\"\xFF\"}]}",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(is_json(text), streamed(text) != "parse");
    }
}

TEST(StreamReader, ARowKeepsOnlyTheMembersAskedFor) {
    const struct {
        std::string text;
        std::string rows;
    } cases[] = {
        {R"({"data":[{"value":5,"other":[1,2,{"value":3}],"name":"long","ref":{"id":"a","x":1}}]})",
         R"({"name":"","ref":{"id":"a"},"value":5};)"},
        // A container where a scalar is named keeps only its kind; a row that is no object
        // keeps only its kind.
        {R"({"data":[{"value":[1,2],"ref":[3]},7,"x",[1],null]})",
         R"({"ref":[],"value":[]};7;"";[];null;)"},
        {R"({"x":{"data":[{"value":1}]},"data":[{"value":-2},{"value":1.5},{"value":18446744073709551616}]})",
         R"({"value":-2};{"value":1.5};{"value":18446744073709551616};)"},
        {R"({"status":"success"})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(streamed(c.text), c.rows);
    }
}

TEST(StreamReader, TheStartOfADocumentSaysWhetherItIsWhole) {
    bool complete = false;
    const json small = read_json_start(R"({"b":[1,2],"a":"x"})", "t", exact(), 1024, complete);
    EXPECT_TRUE(complete);
    EXPECT_EQ(small, json::parse(R"({"b":[1,2],"a":"x"})"));

    std::string big = R"({"a":[)";
    for (int i = 0; i < 10'000; ++i) {
        big += "1,";
    }
    big += "1]}";
    const json start = read_json_start(big, "t", exact(), 1024, complete);
    EXPECT_FALSE(complete);
    ASSERT_TRUE(start["a"].is_array());
    EXPECT_LT(start["a"].size(), 100u);
    EXPECT_EQ(start["a"][0], 1);
}

}  // namespace
}  // namespace korvanta

/*
 * Checks percent encoding and query building, then runs a table of URLs through
 * insecure_url_problem, which gives no value for an allowed URL and a message for a refused one.
 */
#include "core/url.hpp"

#include <gtest/gtest.h>

namespace korvanta {
namespace {

TEST(Url, PercentEncodingKeepsOnlyUnreserved) {
    EXPECT_EQ(percent_encode("AZaz09-_.~"), "AZaz09-_.~");
    EXPECT_EQ(percent_encode("a b/c?d#e&f=g%+"), "a%20b%2Fc%3Fd%23e%26f%3Dg%25%2B");
    // Encoding works on UTF-8 bytes: я is D1 8F and gives two escapes, and \x01 keeps its leading
    // zero.
    EXPECT_EQ(percent_encode("я\x01"), "%D1%8F%01");
    EXPECT_EQ(append_query("https://x/p", {}), "https://x/p");
    EXPECT_EQ(append_query("https://x/p?a=1", {{"b", "2"}, {"c", ""}}), "https://x/p?a=1&b=2&c=");
}

TEST(Url, SecretsGoOnlyOverTlsOrToLoopback) {
    struct Case {
        std::string url;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"https://api.korvanta.cloud", true},
        {"HTTPS://api.korvanta.cloud/v1", true},
        {"http://127.0.0.1:8080", true},
        {"http://127.254.3.9/x", true},
        {"http://localhost", true},
        {"http://LocalHost:9/x", true},
        {"http://[::1]:8000/", true},
        {"http://user@127.0.0.1/", true},
        {"http://api.korvanta.cloud", false},
        {"api.korvanta.cloud", false},
        {"", false},
        {"ftp://localhost/", false},
        {"http://localhost.example.com", false},
        {"http://127.0.0.1.example.com", false},
        {"http://127.0.0.1@example.com", false},
        {"http://128.0.0.1", false},
        {"http://127.0.0.256", false},
        {"http://127.0.0", false},
        {"http://0127.0.0.1", false},
        {"http://[::2]", false},
        {"http://[::1].example.com", false},
    };
    for (const auto& c : cases) {
        const auto problem = insecure_url_problem(c.url, "api_base_url");
        EXPECT_EQ(!problem, c.allowed) << c.url;
        if (problem) {
            EXPECT_EQ(*problem, "api_base_url должен начинаться с https://: " + c.url);
        }
    }
}

}  // namespace
}  // namespace korvanta

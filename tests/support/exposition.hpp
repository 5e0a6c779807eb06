// A Prometheus text exposition read back by the Prometheus project's own parser.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace korvanta::test {

// Every family with its help, type and samples, as JSON; an unreadable text fails the test.
nlohmann::json parse_exposition(const std::string& text);

}  // namespace korvanta::test

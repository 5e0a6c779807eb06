/*
 * Runs metrics text through Python's prometheus_client parser in a child process and returns the
 * families as JSON.
 */
#include "support/exposition.hpp"

#include <gtest/gtest.h>

#include "support/pty.hpp"

namespace korvanta::test {

// Keyed by family name: a family that appears twice keeps only its last entry.
nlohmann::json parse_exposition(const std::string& text) {
    const std::string script = R"py(
import json, sys
from prometheus_client.parser import text_string_to_metric_families
out = {}
for family in text_string_to_metric_families(sys.stdin.read()):
    out[family.name] = {
        "help": family.documentation,
        "type": family.type,
        "samples": [{"name": s.name, "labels": s.labels, "value": s.value}
                    for s in family.samples],
    }
print(json.dumps(out))
)py";
    // The encoding matters for stdin; json.dumps escapes non-ASCII output.
    const RunResult parsed =
        run_program({"/usr/bin/python3", "-c", script}, {{"PYTHONIOENCODING", "utf-8"}},
                    {.cwd = {}, .input = text});
    // ASSERT_EQ cannot be used in a function returning a value.
    EXPECT_EQ(parsed.exit_code, 0) << parsed.err << "\n" << text;
    return parsed.exit_code == 0 ? nlohmann::json::parse(parsed.out) : nlohmann::json::object();
}

}  // namespace korvanta::test

// A reader of the monitoring-plugin output convention, as a monitoring system reads a
// plugin's line: "TEXT | 'label'=value[UOM];[warn];[crit];[min];[max] ...".
#pragma once

#include <map>
#include <optional>
#include <string>

namespace korvanta::test {

struct PerfValue {
    double value = 0;
    std::string uom;
    std::string warn, crit, min, max;  // as written; "" when left empty
};

struct PluginLine {
    std::string text;                       // before the first bar, trailing blank cut
    std::map<std::string, PerfValue> perf;  // by label, quotes removed
    bool one_line = false;                  // exactly one line feed, at the end
};

// Throws std::runtime_error naming what breaks the grammar.
PluginLine parse_plugin_line(const std::string& out);

}  // namespace korvanta::test

/*
 * Splits a plugin's output at the first bar into its text and its performance data, then reads the
 * data item by item. One index runs through the data: read_label moves it past the '=', and the
 * main loop moves it to the end of the value. The first break of the grammar throws, so no partly
 * read line is returned.
 */
#include "support/perfdata.hpp"

#include <cctype>
#include <regex>
#include <stdexcept>
#include <vector>

namespace korvanta::test {

namespace {

std::runtime_error bad(const std::string& what, const std::string& where) {
    return std::runtime_error(what + ": " + where);
}

// The label: quoted with single quotes (a quote inside doubled) or bare up to '='.
std::string read_label(const std::string& s, std::size_t& i) {
    // Expects i on the label's first character and leaves it just after the '='. For 'it''s'=1 the
    // label is it's. Blanks are allowed only inside quotes.
    std::string label;
    if (s[i] == '\'') {
        for (++i;; ++i) {
            if (i >= s.size()) {
                throw bad("unterminated label", s);
            }
            if (s[i] == '\'') {
                if (i + 1 < s.size() && s[i + 1] == '\'') {
                    label += '\'';
                    ++i;
                    continue;
                }
                ++i;
                break;
            }
            label += s[i];
        }
    } else {
        while (i < s.size() && s[i] != '=' && s[i] != ' ') {
            label += s[i++];
        }
    }
    if (label.empty() || i >= s.size() || s[i] != '=') {
        throw bad("label without '='", s.substr(i));
    }
    ++i;
    return label;
}

}  // namespace

PluginLine parse_plugin_line(const std::string& out) {
    PluginLine line;
    // The first line feed must also be the last character, so "a\nb\n" fails. The empty test
    // matters: for an empty text, size() - 1 wraps round to npos and would equal a failed find.
    line.one_line = !out.empty() && out.find('\n') == out.size() - 1;
    std::string body = out;
    if (!body.empty() && body.back() == '\n') {
        body.pop_back();
    }
    const std::size_t bar = body.find('|');
    // Without a bar, bar is npos and substr takes the whole body.
    line.text = body.substr(0, bar);
    while (!line.text.empty() && line.text.back() == ' ') {
        line.text.pop_back();
    }
    if (bar == std::string::npos) {
        return line;
    }
    const std::string perf = body.substr(bar + 1);
    static const std::regex value_re(R"(^(-?[0-9]+(?:\.[0-9]+)?)([a-zA-Z%]*)$)");
    static const std::regex threshold_re(R"(^[-0-9.:~@]*$)");
    std::size_t i = 0;
    while (true) {
        while (i < perf.size() && perf[i] == ' ') {
            ++i;
        }
        if (i >= perf.size()) {
            break;
        }
        const std::string label = read_label(perf, i);
        // Searched only after the label is read, because a quoted label may itself contain blanks.
        const std::size_t end = perf.find(' ', i);
        const std::string rest = perf.substr(i, end == std::string::npos ? end : end - i);
        i = end == std::string::npos ? perf.size() : end;
        std::vector<std::string> fields;
        std::size_t start = 0;
        for (std::size_t semi; (semi = rest.find(';', start)) != std::string::npos;
             start = semi + 1) {
            fields.push_back(rest.substr(start, semi - start));
        }
        // The piece after the last semicolon, or the whole item when it has none.
        fields.push_back(rest.substr(start));
        if (fields.size() > 5) {
            throw bad("too many fields", rest);
        }
        // Comes after the count check, as it would silently cut extra fields. "5ms;10;20" gives
        // three pieces, and min and max become empty, which the threshold pattern accepts.
        fields.resize(5);
        std::smatch m;
        if (!std::regex_match(fields[0], m, value_re)) {
            throw bad("not a value", fields[0]);
        }
        for (std::size_t f = 1; f < 5; ++f) {
            if (!std::regex_match(fields[f], threshold_re)) {
                throw bad("not a threshold", fields[f]);
            }
        }
        // Assigning through the map would otherwise silently replace the earlier value.
        if (line.perf.contains(label)) {
            throw bad("label twice", label);
        }
        line.perf[label] = {
            std::stod(m[1].str()), m[2].str(), fields[1], fields[2], fields[3], fields[4]};
    }
    return line;
}

}  // namespace korvanta::test

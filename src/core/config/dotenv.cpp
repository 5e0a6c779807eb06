/*
 * Reads .env text in a single forward pass and returns its assignments in file order, repeated
 * names included. The loop and its lambdas share one index, pos, and each turn handles one
 * assignment or skips one line, leaving pos after a newline or at the end of the text. Malformed
 * lines raise no error and add no entry. A quoted value may run over several lines, while a bare
 * one ends with its own.
 */
#include "core/config/dotenv.hpp"

namespace korvanta {

namespace detail {

namespace {

// Newlines are left out on purpose: skipping blanks can't leave the line, so an empty "A=" doesn't
// take its value from the line below.
bool is_space(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

std::vector<DotenvEntry> parse_dotenv(std::string_view text) {
    std::vector<DotenvEntry> entries;
    std::size_t pos = 0;
    const auto at_end = [&] { return pos >= text.size(); };
    const auto skip_spaces = [&] {
        while (!at_end() && is_space(text[pos])) {
            ++pos;
        }
    };
    const auto skip_line = [&] {
        const auto newline = text.find('\n', pos);
        pos = newline == std::string_view::npos ? text.size() : newline + 1;
    };

    while (!at_end()) {
        skip_spaces();
        if (at_end()) {
            break;
        }
        if (text[pos] == '\n' || text[pos] == '\r' || text[pos] == '#') {
            skip_line();
            continue;
        }
        // The blank after the word is required, so "export=1" and "exported=1" still define
        // variables of those names, while "export A=1" defines A.
        if (text.substr(pos, 6) == "export" && pos + 6 < text.size() && is_space(text[pos + 6])) {
            pos += 6;
            skip_spaces();
        }
        const std::size_t name_start = pos;
        while (!at_end() && text[pos] != '=' && !is_space(text[pos]) && text[pos] != '\n' &&
               text[pos] != '\r' && text[pos] != '#') {
            ++pos;
        }
        std::string name(text.substr(name_start, pos - name_start));
        skip_spaces();
        // Blanks around '=' are allowed, so "A = 1" passes, but "A B=1" stops here at the B and
        // the whole line is dropped.
        if (name.empty() || at_end() || text[pos] != '=') {
            skip_line();
            continue;
        }
        ++pos;
        skip_spaces();

        std::string value;
        bool ok = true;
        if (!at_end() && (text[pos] == '\'' || text[pos] == '"')) {
            // Remembers the opening quote, because a search for a missing closing quote runs to
            // the end of the text and pos has to come back to this line.
            const std::size_t value_start = pos;
            const char quote = text[pos++];
            bool closed = false;
            while (!at_end()) {
                const char c = text[pos++];
                if (c == quote) {
                    closed = true;
                    break;
                }
                // Taking the character after the backslash together with it keeps \" from closing
                // the value. In single quotes a backslash is an ordinary character.
                if (quote == '"' && c == '\\' && !at_end()) {
                    const char next = text[pos++];
                    switch (next) {
                        case 'n':
                            value += '\n';
                            break;
                        case 't':
                            value += '\t';
                            break;
                        case 'r':
                            value += '\r';
                            break;
                        case '\\':
                        case '"':
                        case '\'':
                            value += next;
                            break;
                        default:
                            // An unknown escape keeps its backslash: "\d" stays two characters.
                            value += '\\';
                            value += next;
                    }
                    continue;
                }
                value += c;
            }
            ok = closed;
            if (!closed) {
                // Only this line is unusable; the following ones still count.
                pos = value_start;
            }
            // Whatever follows the closing quote on the line (a comment) is not part of it.
            skip_line();
        } else {
            const std::size_t start = pos;
            auto end = text.find('\n', pos);
            if (end == std::string_view::npos) {
                end = text.size();
            }
            // Bare values go through three cuts: at a comment, to nothing if they begin with '#',
            // then at trailing blanks. "b#c # d" gives "b#c", since the first '#' follows no
            // blank.
            std::string_view raw = text.substr(start, end - start);
            // A comment starts at a '#' that follows a blank.
            for (std::size_t i = 1; i < raw.size(); ++i) {
                if (raw[i] == '#' && is_space(raw[i - 1])) {
                    raw = raw.substr(0, i);
                    break;
                }
            }
            // The loop above starts at index 1 to look one character back, so a leading '#' is
            // caught here; "A= # note" gives an empty value.
            if (!raw.empty() && raw.front() == '#') {
                raw = {};
            }
            // The '\r' of a CRLF line ending is still in raw, as the line was cut at '\n'.
            while (!raw.empty() && (is_space(raw.back()) || raw.back() == '\r')) {
                raw.remove_suffix(1);
            }
            value = std::string(raw);
            pos = end == text.size() ? end : end + 1;
        }
        if (ok) {
            // An empty value still makes an entry, so "A=" is told apart from a missing A.
            entries.push_back({std::move(name), std::move(value)});
        }
    }
    return entries;
}

}  // namespace detail

}  // namespace korvanta

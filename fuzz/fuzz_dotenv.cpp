// The .env reader: any text gives entries (never a failure), every name is a usable one, and
// the entries written back in double quotes read back the same.
#include <string>

#include "core/config/config.hpp"
#include "core/config/dotenv.hpp"
#include "fuzz_support.hpp"

using namespace korvanta;
using fuzz::check;

namespace {

// Wraps the value in double quotes and escapes what would end or alter it there. A quote inside
// becomes backslash-quote, and a real newline becomes backslash-n, keeping each entry on one line.
std::string quoted(const std::string& value) {
    std::string out = "\"";
    for (const char c : value) {
        switch (c) {
            // Without this, a value holding a literal backslash followed by n would read back as a
            // newline.
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += c;
        }
    }
    return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Nothing is caught here, so an exception from the parser ends the run as a finding.
    const auto entries = detail::parse_dotenv(fuzz::as_text(data, size));
    std::string written;
    for (const auto& entry : entries) {
        check(!entry.name.empty(), "an entry without a name");
        check(entry.name.find_first_of("= \t\r\n#") == std::string::npos,
              "a name with a separator: " + entry.name);
        written += entry.name + "=" + quoted(entry.value) + "\n";
    }
    const auto back = detail::parse_dotenv(written);
    // Entries are compared by position, so repeated names must survive in the same order; equal
    // counts also keep the index within both lists.
    check(back.size() == entries.size(), "written entries read back as another count");
    for (std::size_t i = 0; i < back.size(); ++i) {
        check(back[i].name == entries[i].name && back[i].value == entries[i].value,
              "written entry reads back otherwise: " + entries[i].name);
    }
    return 0;
}

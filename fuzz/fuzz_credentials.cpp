// credentials.json: any content loads or fails with ConfigError, whose message never quotes
// the file; credentials that loaded and can be saved load back the same after a save.
#include <optional>

#include "config.hpp"
#include "fuzz_support.hpp"

using namespace korvanta;
using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& dir = fuzz::private_config_dir();
    const std::string_view content = fuzz::as_text(data, size);
    fuzz::write_file(dir / "credentials.json", content);

    std::optional<Credentials> loaded;
    try {
        loaded = load_credentials();
    } catch (const ConfigError& error) {
        const std::string message = error.what();
        check(!message.empty(), "an empty error message");
        // A secret in the file must not reach the message: no long run of the content may.
        if (content.size() >= 12 && content.find(dir.string()) == std::string_view::npos) {
            for (std::size_t i = 0; i + 12 <= content.size(); ++i) {
                const std::string_view run = content.substr(i, 12);
                if (run.find_first_of("{}[]\":, \n\t") == std::string_view::npos)
                    check(message.find(run) == std::string::npos,
                          "the message quotes the file: " + message);
            }
        }
        return 0;
    }
    try {
        check_savable(Settings{}, *loaded);
    } catch (const ConfigError&) {
        return 0;  // text that is not UTF-8 is refused on saving, by design
    }
    save_credentials(*loaded);
    const Credentials again = load_credentials();
    check(again == *loaded, "saved credentials load back otherwise");
    return 0;
}

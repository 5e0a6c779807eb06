// credentials.json: any content loads or fails with ConfigError, whose message never quotes
// the file beyond the names of its fields; credentials that loaded and can be saved load back
// the same after a save.
#include <array>
#include <optional>

#include "core/config/config.hpp"
#include "fuzz_support.hpp"

using namespace korvanta;
using fuzz::check;

namespace {

// The file's own field names are no secrets: a message names the key it is about, in quotes.
constexpr std::array<std::string_view, 5> FIELD_NAMES = {"service_user", "password", "project_id",
                                                         "domain_id", "static_token"};

void erase_all(std::string& message, const std::string& text) {
    for (auto at = message.find(text); at != std::string::npos; at = message.find(text)) {
        message.erase(at, text.size());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& config = fuzz::private_config();
    const auto& dir = config.dir;
    const std::string_view content = fuzz::as_text(data, size);
    fuzz::write_file(dir / "credentials.json", content);

    std::optional<Credentials> loaded;
    try {
        loaded = load_credentials(config.environment);
    } catch (const ConfigError& error) {
        std::string message = error.what();
        check(!message.empty(), "an empty error message");
        // A secret in the file must not reach the message: no long run of the content may
        // (the file's own name and a quoted field name aside; a secret that merely contains a
        // field name is still caught, as it is not quoted alone).
        erase_all(message, (dir / "credentials.json").string());
        for (const std::string_view name : FIELD_NAMES) {
            erase_all(message, "\"" + std::string(name) + "\"");
        }
        // Runs of token-like characters only: the message's own words are not among them.
        const auto token_like = [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '_' || c == '-';
        };
        std::size_t run = 0;
        for (std::size_t i = 0; i < content.size(); ++i) {
            run = token_like(content[i]) ? run + 1 : 0;
            if (run >= 12) {
                check(message.find(content.substr(i + 1 - 12, 12)) == std::string::npos,
                      "the message quotes the file: " + message);
            }
        }
        return 0;
    }
    try {
        check_savable(Settings{}, *loaded, config.environment);
    } catch (const ConfigError&) {
        return 0;  // text that is not UTF-8 is refused on saving, by design
    }
    save_credentials(*loaded, config.environment);
    const Credentials again = load_credentials(config.environment);
    check(again == *loaded, "saved credentials load back otherwise");
    return 0;
}

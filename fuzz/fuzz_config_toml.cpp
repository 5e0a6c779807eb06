// config.toml: any content loads or fails with ConfigError; settings that loaded and can be
// saved load back the same after a save.
#include <optional>

#include "core/config/config.hpp"
#include "fuzz_support.hpp"

using namespace korvanta;
using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& config = fuzz::private_config();
    fuzz::write_file(config.dir / "config.toml", fuzz::as_text(data, size));

    std::optional<Settings> loaded;
    try {
        loaded = load_settings(config.environment);
    } catch (const ConfigError& error) {
        check(*error.what() != '\0', "an empty error message");
        return 0;
    }
    check(loaded->refresh_interval >= MIN_REFRESH_INTERVAL,
          "refresh_interval below its minimum: " + std::to_string(loaded->refresh_interval));
    try {
        check_savable(*loaded, Credentials{}, config.environment);
    } catch (const ConfigError&) {
        return 0;  // text that is not UTF-8 is refused on saving, by design
    }
    save_settings(*loaded, config.environment);
    const Settings again = load_settings(config.environment);
    check(again == *loaded, "saved settings load back otherwise");
    return 0;
}

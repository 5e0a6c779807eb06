#include "cli/run_command.hpp"

#include "core/config/config.hpp"
#include "core/files/console.hpp"
#include "ui/app.hpp"

namespace korvanta::cli {

int run_command() {
    if (!load_credentials().configured()) {
        eprintln("Учётные данные не настроены. Выполните: korvanta-ml-tui config");
        return 1;
    }
    return ui::run_app();
}

}  // namespace korvanta::cli

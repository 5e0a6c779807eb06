#include "cli/run_command.hpp"

#include <malloc.h>

#include "core/config/config.hpp"
#include "core/files/console.hpp"
#include "core/store/storage.hpp"
#include "ui/app.hpp"

namespace korvanta::cli {

int run_command() {
    if (!load_credentials().configured()) {
        eprintln("Учётные данные не настроены. Выполните: korvanta-ml-tui config");
        return 1;
    }
#ifdef __GLIBC__
    // The interface and its tasks share one allocator arena: a task's thread would otherwise
    // get an arena of its own, whose peak stays mapped after the thread has ended, one such
    // arena per refresh thread that ever ran at the same time as another. A few threads, most
    // of them idle, lose nothing to sharing the arena's lock.
    mallopt(M_ARENA_MAX, 1);
#endif
    // The dashboard's store stays open all day, and the child's writes make its cache drop
    // what it read: those pages go back to the system with the next trim.
    Storage::take_cache_pages_singly();
    return ui::run_app();
}

}  // namespace korvanta::cli

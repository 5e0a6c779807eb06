// Keeping the store small and its notes current: clean-ups of old rows and the note of a failed
// fill-in kept beside the file.
#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "core/files/fileio.hpp"
#include "core/store/sqlite.hpp"
#include "core/store/tables.hpp"

namespace korvanta {

namespace fs = std::filesystem;

using detail::cutoff_text;
using detail::Statement;
using detail::StopDuring;
using detail::TABLES;
using detail::timestamp_text;
using detail::Transaction;

namespace {

// The reason of a failed fill-in is one line of our own; anything longer is not ours.
constexpr std::size_t MAX_BACKFILL_NOTE = 4096;

}  // namespace

std::int64_t Storage::cleanup(int max_age_days) {
    std::lock_guard lock(mutex_);
    const std::string cutoff = cutoff_text(clock_(), max_age_days);
    Transaction transaction(*connection_, "");
    std::int64_t deleted = 0;
    for (const std::string_view table : TABLES) {
        const std::string column = table == "history" ? "timestamp" : "created_at";
        Statement remove(*connection_, table,
                         "DELETE FROM " + std::string(table) + " WHERE " + column + " < ?1");
        remove.bind(1, cutoff);
        remove.run();
        deleted += connection_->changes();
    }
    transaction.commit();
    return deleted;
}

// One table's rows below `below_id`, oldest first, one batch per transaction. The batch
// grows while a transaction stays well under `hold` and shrinks when one comes near it.
std::int64_t Storage::prune_table(std::string_view table, std::int64_t below_id,
                                  std::chrono::milliseconds hold, std::stop_token& stop,
                                  PruneResult& result, std::int64_t& batch) {
    using clock = std::chrono::steady_clock;
    const std::string name(table);
    std::int64_t deleted = 0;
    for (;;) {
        if (stop.stop_requested()) {
            result.finished = false;
            return deleted;
        }
        std::chrono::microseconds held{0};
        std::int64_t changed = 0;
        {
            std::lock_guard lock(mutex_);
            const StopDuring stoppable(*connection_, stop);
            Statement remove(*connection_, table,
                             "DELETE FROM " + name + " WHERE id IN (SELECT id FROM " + name +
                                 " WHERE id < ?1 ORDER BY id LIMIT ?2)");
            remove.bind(1, below_id);
            remove.bind(2, batch);
            Transaction transaction(*connection_, table);
            const auto start = clock::now();
            remove.run();
            changed = connection_->changes();
            transaction.commit();
            held = std::chrono::duration_cast<std::chrono::microseconds>(clock::now() - start);
        }
        deleted += changed;
        result.longest_hold = std::max(result.longest_hold, held);
        if (changed < batch) {
            return deleted;
        }
        // The commit's sync is a fixed part of every hold; the rows fill what it leaves.
        if (held < hold / 2) {
            batch = std::min<std::int64_t>(batch * 2, 200'000);
        } else if (held > hold * 9 / 10) {
            batch = std::max<std::int64_t>(batch * 2 / 3, 100);
        }
        // A writer of another process polls for the lock every few dozen milliseconds at
        // most; a pause as long as the hold leaves it as many chances as we take.
        const auto pause = std::max<std::chrono::microseconds>(held, std::chrono::milliseconds(5));
        connection_->pause(pause, stop);
    }
}

std::vector<std::pair<std::int64_t, std::int64_t>> Storage::thinning_ranges(
    std::string_view table, const std::string& before, std::stop_token& stop) {
    std::lock_guard lock(mutex_);
    const StopDuring stoppable(*connection_, stop);
    const std::string name(table);
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    Statement newest(*connection_, table, "SELECT id FROM " + name + " ORDER BY id DESC LIMIT 1");
    if (!newest.step()) {
        return ranges;
    }
    // One statement walks the hours and finds where each ends: a year holds thousands of them.
    detail::RowsById rows(*connection_, table);
    const std::int64_t limit = rows.first_at_or_after(before).value_or(newest.integer(0) + 1);
    std::int64_t at = std::numeric_limits<std::int64_t>::min();
    Statement last(*connection_, table,
                   "SELECT id, created_at FROM " + name + " WHERE id < ?1 ORDER BY id DESC");
    const bool batches = table == "model_metrics";
    while (at < limit) {
        connection_->stop_point();
        if (!rows.at_or_after(at) || rows.id() >= limit) {
            break;
        }
        at = rows.id();
        // The stored layout starts with the UTC hour: the next one begins where it ends.
        std::chrono::sys_time<std::chrono::hours> hour;
        try {
            hour = std::chrono::floor<std::chrono::hours>(
                parse_iso_dt(rows.row().text_view(1)).to_sys());
        } catch (const InvalidValue&) {
            ++at;  // a row written by hand: left as it is
            continue;
        }
        const std::string next_hour =
            timestamp_text(Timestamp::from_sys(hour + std::chrono::hours(1)));
        // Its rows follow `at`, the hour's first: the search starts there, not at the table's
        // first row.
        const std::int64_t next =
            std::min(rows.first_at_or_after(next_hour, at).value_or(limit), limit);
        last.reset();
        last.bind(1, next);
        std::int64_t keep = next;
        if (last.step()) {
            keep = last.integer(0);
            const std::string batch_time = last.text(1);
            // A batch's rows share one created_at and follow each other.
            while (batches && last.step() && last.text(1) == batch_time) {
                keep = last.integer(0);
            }
        }
        if (keep > at) {
            ranges.emplace_back(at, keep);
        }
        at = std::max(next, at + 1);
    }
    return ranges;
}

std::int64_t Storage::delete_ranges(
    std::string_view table, const std::vector<std::pair<std::int64_t, std::int64_t>>& ranges,
    std::chrono::milliseconds hold, std::stop_token& stop, PruneResult& result,
    std::int64_t& batch) {
    using clock = std::chrono::steady_clock;
    const std::string name(table);
    std::int64_t deleted = 0;
    std::size_t next = 0;
    std::int64_t from = ranges.empty() ? 0 : ranges.front().first;
    while (next < ranges.size()) {
        if (stop.stop_requested()) {
            result.finished = false;
            return deleted;
        }
        std::chrono::microseconds held{0};
        {
            std::lock_guard lock(mutex_);
            const StopDuring stoppable(*connection_, stop);
            Statement remove(*connection_, table,
                             "DELETE FROM " + name + " WHERE id >= ?1 AND id < ?2");
            Transaction transaction(*connection_, table);
            const auto start = clock::now();
            // Ids only leave gaps, so a span of `batch` ids holds at most `batch` rows.
            std::int64_t room = batch;
            while (next < ranges.size() && room > 0) {
                const std::int64_t to = std::min(ranges[next].second, from + room);
                remove.reset();
                remove.bind(1, from);
                remove.bind(2, to);
                remove.run();
                deleted += connection_->changes();
                room -= to - from;
                from = to;
                if (from >= ranges[next].second && ++next < ranges.size()) {
                    from = ranges[next].first;
                }
            }
            transaction.commit();
            held = std::chrono::duration_cast<std::chrono::microseconds>(clock::now() - start);
        }
        result.longest_hold = std::max(result.longest_hold, held);
        if (held < hold / 2) {
            batch = std::min<std::int64_t>(batch * 2, 200'000);
        } else if (held > hold * 9 / 10) {
            batch = std::max<std::int64_t>(batch * 2 / 3, 100);
        }
        if (next < ranges.size()) {
            const auto pause =
                std::max<std::chrono::microseconds>(held, std::chrono::milliseconds(5));
            connection_->pause(pause, stop);
        }
    }
    return deleted;
}

PruneResult Storage::prune_snapshots(int days, std::stop_token stop,
                                     std::chrono::milliseconds hold) {
    if (days <= 0) {
        return {};  // keep everything, every minute of it
    }
    struct Target {
        std::string_view table;
        std::int64_t below_id;
    };
    std::vector<Target> targets;
    {
        std::lock_guard lock(mutex_);
        const StopDuring stoppable(*connection_, stop);
        const std::string cutoff = cutoff_text(clock_(), days);
        for (const std::string_view table : TABLES) {
            if (table == "history") {
                continue;
            }
            const std::string name(table);
            Statement last(*connection_, table,
                           "SELECT id, created_at FROM " + name + " ORDER BY id DESC LIMIT 1");
            if (!last.step()) {
                continue;
            }
            std::int64_t keep_from = last.integer(0);
            if (table == "model_metrics") {
                // The whole last batch stays: its rows share one created_at.
                const std::string batch_time = last.text(1);
                keep_from = first_id_at_or_after(table, batch_time).value_or(keep_from);
            }
            const std::int64_t young = first_id_at_or_after(table, cutoff).value_or(keep_from);
            targets.push_back({table, std::min(young, keep_from)});
        }
    }
    PruneResult result;
    std::int64_t batch = 1000;
    for (const Target& target : targets) {
        result.deleted += prune_table(target.table, target.below_id, hold, stop, result, batch);
        if (!result.finished) {
            return result;
        }
    }
    // Nothing reads a snapshot older than an hour but the latest: past a day, one an hour.
    const auto day_ago =
        std::chrono::floor<std::chrono::hours>(clock_().to_sys()) - std::chrono::hours(24);
    const std::string before = timestamp_text(Timestamp::from_sys(day_ago));
    // A batch of ranges costs more a row than the prune's one run of ids: it learns anew.
    batch = std::min<std::int64_t>(batch, 1000);
    for (const Target& target : targets) {
        const auto ranges = thinning_ranges(target.table, before, stop);
        result.deleted += delete_ranges(target.table, ranges, hold, stop, result, batch);
        if (!result.finished) {
            break;
        }
    }
    return result;
}

bool Storage::read_backfill_failure() {
    // What another process left: its reason becomes this one's until a fill-in succeeds.
    std::optional<std::string> note;
    try {
        SmallFile file = read_small_file(backfill_failure_path(), MAX_BACKFILL_NOTE);
        if (file.status == SmallFile::Status::Read) {
            note = std::string(trim(sanitize_utf8(file.content)));
        } else if (file.status != SmallFile::Status::Missing) {
            note = "";
        }
    } catch (const std::system_error&) {
        note = "";  // there, but unreadable: due again all the same
    }
    const bool failed = note.has_value();
    std::lock_guard note_lock(note_mutex_);
    if (note && !note->empty()) {
        backfill_failure_ = std::move(note);
    } else if (!note) {
        backfill_failure_.reset();
    }
    return failed;
}

std::optional<std::string> Storage::backfill_failure() const {
    std::lock_guard lock(note_mutex_);
    return backfill_failure_;
}

fs::path Storage::backfill_failure_path() const {
    return fs::path(path_.string() + ".backfill-failed");
}

void Storage::set_backfill_failure(std::optional<std::string> reason) {
    // Best effort: without the file, only another process's retry and line are lost.
    try {
        if (reason) {
            replace_file_whole(backfill_failure_path(), *reason + "\n");
        } else {
            std::error_code ignored;
            fs::remove(backfill_failure_path(), ignored);
        }
    } catch (const std::exception&) {
    }
    std::lock_guard lock(note_mutex_);
    backfill_failure_ = std::move(reason);
}
}  // namespace korvanta

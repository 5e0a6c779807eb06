// The dashboard's requests made in a short-lived child process: the program's own binary,
// started by exec with a subcommand that no help lists. The child loads libcurl and its
// thirty libraries, reads what the cloud sends and writes the snapshot and the store's
// upkeep as an in-process refresh does; when it ends, all of that leaves with it, and the
// long-lived dashboard never maps any of it (nor can a hostile answer crash it).
//
// The child's standard input reads first one line with the store's file alone (what the
// child can do before its request), then the request (settings and credentials among it),
// never in its arguments or environment; the environment is the dashboard's without the
// credentials' variables. The child's standard output brings back one JSON message a line:
// {"ready": figures} once the snapshot is stored (a refresh's only), then {"done": answer,
// "upkeep": memory} or {"error": text, "upkeep": memory} as the last line. Anything else, more
// than the answer limit, a crash, a non-zero exit or the time limit is the request's failure.
//
// A child may be started ahead of its request (start_ahead): it loads libcurl and opens the
// store, then waits on its input, holding nothing of the account until the request comes. The
// next request takes it and skips the start; one that died while it waited is replaced by a
// child started then. Its answer once whole, the request returns without waiting for its exit.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(CORE);

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "core/config/environment.hpp"
#include "core/errors.hpp"
#include "core/files/child_process.hpp"
#include "core/services/data_service.hpp"

namespace korvanta::services {

// The hidden subcommand: argv[1] of the child, alone.
inline constexpr std::string_view CHILD_COMMAND = "__dashboard-request";

// A request that the child could not make or answer: its text says why, in Russian.
class ChildError : public TextError<std::runtime_error> {
  public:
    using TextError::TextError;
};

struct ChildRequestsOptions {
    std::filesystem::path program = "/proc/self/exe";
    // Far above a slow refresh with its retries and a fill-in: only a child that hangs.
    std::chrono::milliseconds time_limit{std::chrono::minutes(10)};
    std::size_t answer_limit = std::size_t{8} << 20U;  // bytes of all its messages
    const Environment* environment = nullptr;          // null: the process's
    // A child started ahead that no request took within this is ended.
    std::chrono::milliseconds ahead_limit{std::chrono::seconds(30)};
};

class ChildRequests final : public Requests {
  public:
    // `store` is the store's file, which the child opens itself.
    explicit ChildRequests(const std::filesystem::path& store, ChildRequestsOptions options = {});

    // As DataService's. A stop ends the child's process group and throws Cancelled; every
    // other failure throws ChildError, or what the child's refresh threw, as its text.
    DashboardData refresh(const RefreshInputs& inputs, std::stop_token stop,
                          const ReadyFn& ready) const override;
    Breakdown month_breakdown(const RefreshInputs& inputs, const std::vector<ApiKeyUsage>& keys,
                              std::stop_token stop) const override;
    ModelCatalogue model_catalogue(const RefreshInputs& inputs,
                                   std::stop_token stop) const override;

    // Starts the next request's child now and holds this thread until that child has ended:
    // taken by a request and done, past the ahead limit, dead, or ended by `stop` while it
    // still waited (one a request took is that request's to end). The thread is the child's
    // parent, whose end kills it. Does nothing while an earlier one is held. Blocks: never on
    // the event loop.
    void start_ahead(std::stop_token stop) const;
    // The pid of the child that waits for a request, if one does.
    std::optional<int> waiting_pid() const;

    // How a request gives a child started ahead back to the thread that holds it.
    struct Handback;
    struct Waiting {
        StartedChild child;
        std::shared_ptr<Handback> handback;
    };

  private:
    Waiting take_waiting() const;

    std::filesystem::path store_;
    ChildRequestsOptions options_;
    mutable std::mutex waiting_mutex_;
    mutable Waiting waiting_;
    mutable bool holding_ = false;
    // Carried from one child's refresh to the next, as one DataService keeps it.
    mutable std::mutex mutex_;
    mutable UpkeepMemory upkeep_;
};

// The child's side: reads one request from `input` to its end, makes it, and writes the
// messages to `output`. Ends the process: 0 once the last message is written, the request's
// own failure included.
[[noreturn]] void serve_child_request(int input, int output);

}  // namespace korvanta::services

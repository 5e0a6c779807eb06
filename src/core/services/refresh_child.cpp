#include "core/services/refresh_child.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>  // sigabbrev_np
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "core/api/curl_library.hpp"
#include "core/api/http.hpp"
#include "core/files/syserror.hpp"
#include "core/json/json_read.hpp"
#include "core/services/alert_command.hpp"
#include "core/services/refresh_wire.hpp"
#include "core/store/storage.hpp"

namespace korvanta::services {

namespace {

using nlohmann::json;

// A request is the settings, the credentials and at most the router's keys.
constexpr std::size_t REQUEST_LIMIT = std::size_t{16} << 20U;
// Our own messages are a few levels deep; a deeper one is not ours.
constexpr std::size_t MESSAGE_DEPTH = 32;

constexpr std::string_view BROKEN_ANSWER = "фоновый процесс прислал неверный ответ";

std::string signal_text(int signo) {
    std::string text = std::to_string(signo);
    if (const char* name = sigabbrev_np(signo); name != nullptr) {
        text.append(" (SIG").append(name).append(")");
    }
    return text;
}

std::string mebibytes(std::size_t bytes) {
    return std::to_string(bytes >> 20U) + " МиБ";
}

// What the child's output said, line by line as it comes.
class Answer {
  public:
    Answer(bool may_be_ready, const Requests::ReadyFn* ready)
        : may_be_ready_(may_be_ready), ready_(ready) {}

    void feed(std::string_view chunk) {
        if (broken_) {
            return;
        }
        if (last_) {
            broken_ = true;  // nothing may follow the last message
            return;
        }
        pending_.append(chunk);
        std::size_t end = 0;
        while (!broken_ && (end = pending_.find('\n')) != std::string::npos) {
            const std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            if (last_) {
                broken_ = true;
                break;
            }
            take(line);
        }
    }

    // The last message's answer and upkeep; throws for a broken or missing one.
    std::pair<json, json> last() const {
        if (broken_ || !last_ || !pending_.empty()) {
            throw ChildError(std::string(BROKEN_ANSWER));
        }
        return *last_;
    }
    std::optional<DashboardData>& ready() { return figures_; }
    // The last message came, and nothing after it.
    bool whole() const { return !broken_ && last_ && pending_.empty(); }
    bool failed() const { return failed_; }

  private:
    void take(const std::string& line) {
        try {
            json message = read_json(line, "сообщение", {.max_depth = MESSAGE_DEPTH});
            const bool object = message.is_object();
            const bool ready = object && message.size() == 1 && message.contains("ready");
            const bool done = object && message.size() == 2 && message.contains("upkeep") &&
                              message.contains("done");
            const bool failed = object && message.size() == 2 && message.contains("upkeep") &&
                                message.contains("error") && message["error"].is_string();
            if (ready && may_be_ready_ && !figures_) {
                figures_ = wire::dashboard_from_json(message["ready"]);
            } else if (done || failed) {
                last_.emplace(done ? std::move(message["done"]) : json{{"error", message["error"]}},
                              std::move(message["upkeep"]));
                failed_ = failed;
                return;
            } else {
                broken_ = true;
                return;
            }
        } catch (const std::exception&) {
            broken_ = true;
            return;
        }
        if (figures_ && ready_ != nullptr && *ready_ && !told_) {
            told_ = true;
            (*ready_)(*figures_);
        }
    }

    bool may_be_ready_;
    const Requests::ReadyFn* ready_;
    std::string pending_;
    std::optional<DashboardData> figures_;
    bool told_ = false;
    std::optional<std::pair<json, json>> last_;
    bool failed_ = false;
    bool broken_ = false;
};

// The child's exit as a failure's text; nullopt for a clean exit.
std::optional<std::string> exit_failure(const ChildResult& result,
                                        std::chrono::milliseconds limit) {
    switch (result.kind) {
        case ChildResult::Kind::Exited:
            if (result.code == 0) {
                return std::nullopt;
            }
            return "фоновый процесс завершился с кодом " + std::to_string(result.code);
        case ChildResult::Kind::Signalled:
            return "фоновый процесс прерван сигналом " + signal_text(result.code);
        case ChildResult::Kind::TimedOut:
            return "фоновый процесс не ответил за " +
                   std::to_string(std::chrono::ceil<std::chrono::seconds>(limit).count()) +
                   " с и остановлен";
        case ChildResult::Kind::Stopped:
            throw Cancelled{};
        case ChildResult::Kind::NotStarted:
            break;
    }
    return "фоновый процесс не запущен: " + system_error_text(result.code);
}

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw ChildError("не удалось передать ответ: " + system_error_text(errno));
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void write_message(int fd, const json& message) {
    // A name cut inside a character would stop the whole answer; it shows as U+FFFD instead.
    write_all(fd, message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
}

// How the dashboard ends a child: SIGTERM to its group. The child stops as a refresh in the
// dashboard's own process stops, so that a snapshot once begun is finished (its commit takes
// milliseconds; the dashboard's SIGKILL comes only after a grace period).
class Stopping {
  public:
    static Stopping& instance() {
        // Never destroyed: the watcher may still be waiting for a signal at exit.
        static auto* stopping = new Stopping();
        return *stopping;
    }
    std::stop_token token() const { return source_.get_token(); }
    // The store that a stop interrupts while it waits for another process's lock.
    void watch(Storage* store) {
        std::lock_guard lock(mutex_);
        store_ = store;
    }

  private:
    Stopping() {
        sigset_t set;
        sigemptyset(&set);
        for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
            sigaddset(&set, sig);
        }
        // Before any other thread starts (a resolver's), so that each of them has it blocked.
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        std::thread([this, set] {
            int sig = 0;
            while (sigwait(&set, &sig) != 0) {
            }
            source_.request_stop();
            std::lock_guard lock(mutex_);
            if (store_ != nullptr) {
                store_->interrupt();
            }
        }).detach();
    }

    std::stop_source source_;
    std::mutex mutex_;
    Storage* store_ = nullptr;
};

// The child's input: its first line, then the rest to its end, within the request's limit.
class RequestReader {
  public:
    explicit RequestReader(int fd) : fd_(fd) {}

    // Up to its first newline (not kept); nullopt when the input ends before one.
    std::optional<std::string> line() {
        for (;;) {
            if (const auto end = text_.find('\n'); end != std::string::npos) {
                std::string first = text_.substr(0, end);
                text_.erase(0, end + 1);
                return first;
            }
            if (!more()) {
                return std::nullopt;
            }
        }
    }
    std::string rest() {
        while (more()) {
        }
        return std::move(text_);
    }

  private:
    // Reads once; false at the input's end.
    bool more() {
        std::string buffer(std::size_t{64} * 1024, '\0');
        for (;;) {
            const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                throw ChildError("не удалось прочитать запрос: " + system_error_text(errno));
            }
            if (n == 0) {
                return false;
            }
            text_.append(buffer.data(), static_cast<std::size_t>(n));
            if (text_.size() > REQUEST_LIMIT) {
                throw ChildError("запрос больше " + mebibytes(REQUEST_LIMIT));
            }
            return true;
        }
    }

    int fd_;
    std::string text_;
};

// The first line a child reads: what it can do before its request (a child started ahead has
// it long before the request).
std::string preparation(const std::filesystem::path& store) {
    return wire::preparation_to_json(store).dump(-1, ' ', false, json::error_handler_t::replace) +
           "\n";
}

}  // namespace

ChildRequests::ChildRequests(const std::filesystem::path& store, ChildRequestsOptions options)
    : store_(std::filesystem::absolute(store)), options_(std::move(options)) {}

namespace {

ChildOptions child_options(const ChildRequestsOptions& options) {
    const Environment& environment =
        options.environment != nullptr ? *options.environment : process_environment();
    ChildOptions child;
    child.argv = {options.program.string(), std::string(CHILD_COMMAND)};
    child.environment = environment_without_credentials(environment);
    child.working_directory = "/";
    child.time_limit = options.time_limit;
    child.output_limit = options.answer_limit;
    child.drop_errors = true;
    return child;
}

}  // namespace

// Whether the request is done with the child (reaped it, or left it to be reaped), told to
// the thread that holds it: until then that thread must not reap it, lest its pid go to
// another process while the request may still signal it.
struct ChildRequests::Handback {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    bool reap = false;  // the request left its exit to the holder

    void give_back(bool left_to_reap) {
        {
            std::lock_guard lock(mutex);
            done = true;
            reap = left_to_reap;
        }
        changed.notify_all();
    }
    // Whether the holder is to reap it.
    bool wait() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return done; });
        return reap;
    }
};

namespace {

// One request's exchange with its child: the last message's answer, or the failure thrown.
// A refresh's answer is null when its figures came as the ready message, into `figures`.
json exchange(const ChildRequestsOptions& options, const wire::Request& request,
              std::stop_token stop, const Requests::ReadyFn* ready, UpkeepMemory* upkeep,
              std::optional<DashboardData>* figures, ChildRequests::Waiting taken) {
    StartedChild& waiting = taken.child;
    bool left_to_reap = false;
    struct GiveBack {
        const std::shared_ptr<ChildRequests::Handback>& handback;
        const bool& left;
        ~GiveBack() {
            if (handback) {
                handback->give_back(left);
            }
        }
    } const give_back{taken.handback, left_to_reap};
    ChildOptions child = child_options(options);
    const std::string request_text =
        wire::to_json(request).dump(-1, ' ', false, json::error_handler_t::replace);
    child.input = request_text;
    std::optional<Answer> answer;
    child.on_output = [&answer](std::string_view chunk) { answer->feed(chunk); };

    ChildResult result;
    bool served = false;
    if (waiting.started() && !waiting.exited()) {
        answer.emplace(request.kind == wire::RequestKind::refresh, ready);
        // Its answer whole, its exit is not waited for: the thread that started it reaps it.
        child.output_whole = [&answer] { return answer->whole(); };
        result = finish_child(waiting, child, stop);
        left_to_reap = result.exit_not_awaited;
        child.output_whole = nullptr;
        // One that went before the request reached it is as if there had been none.
        served = !result.input_refused;
    }
    if (!served) {
        waiting.end();
        answer.emplace(request.kind == wire::RequestKind::refresh, ready);
        child.input = preparation(request.store) + request_text;
        result = run_child(child, std::move(stop));
    }
    if (auto failure = exit_failure(result, options.time_limit)) {
        throw ChildError(*failure);
    }
    if (result.truncated) {
        throw ChildError("ответ фонового процесса больше " + mebibytes(options.answer_limit));
    }
    auto [body, memory] = answer->last();
    if (upkeep != nullptr && !memory.is_null()) {
        try {
            *upkeep = wire::upkeep_from_json(memory);
        } catch (const std::exception&) {
            throw ChildError(std::string(BROKEN_ANSWER));
        }
    }
    if (answer->failed()) {
        // The request's own failure, as the refresh in this process would have thrown it;
        // a secret in it would have been masked there already, and is masked here again.
        const std::vector<std::string> secrets = [&] {
            std::vector<std::string> out{request.inputs.credentials.password,
                                         request.inputs.credentials.static_token};
            std::erase_if(out, [](const std::string& s) { return s.empty(); });
            return out;
        }();
        throw ChildError(mask_secrets(body["error"].get<std::string>(), secrets));
    }
    if (body.is_null()) {
        if (figures == nullptr || !answer->ready()) {
            throw ChildError(std::string(BROKEN_ANSWER));
        }
        *figures = std::move(answer->ready());
    }
    return body;
}

template <class T, class Read>
T read_answer(const json& body, Read read) {
    try {
        return read(body);
    } catch (const std::exception&) {
        throw ChildError(std::string(BROKEN_ANSWER));
    }
}

}  // namespace

DashboardData ChildRequests::refresh(const RefreshInputs& inputs, std::stop_token stop,
                                     const ReadyFn& ready) const {
    wire::Request request;
    request.inputs = inputs;
    request.store = store_;
    {
        std::lock_guard lock(mutex_);
        request.upkeep = upkeep_;
    }
    UpkeepMemory after = request.upkeep;
    std::optional<DashboardData> figures;
    const json body =
        exchange(options_, request, std::move(stop), &ready, &after, &figures, take_waiting());
    {
        std::lock_guard lock(mutex_);
        upkeep_ = after;
    }
    if (figures) {
        return std::move(*figures);
    }
    return read_answer<DashboardData>(body, wire::dashboard_from_json);
}

Breakdown ChildRequests::month_breakdown(const RefreshInputs& inputs,
                                         const std::vector<ApiKeyUsage>& keys,
                                         std::stop_token stop) const {
    wire::Request request;
    request.kind = wire::RequestKind::month;
    request.inputs = inputs;
    request.store = store_;
    request.keys = keys;
    return read_answer<Breakdown>(
        exchange(options_, request, std::move(stop), nullptr, nullptr, nullptr, take_waiting()),
        wire::breakdown_from_json);
}

ModelCatalogue ChildRequests::model_catalogue(const RefreshInputs& inputs,
                                              std::stop_token stop) const {
    wire::Request request;
    request.kind = wire::RequestKind::catalogue;
    request.inputs = inputs;
    request.store = store_;
    return read_answer<ModelCatalogue>(
        exchange(options_, request, std::move(stop), nullptr, nullptr, nullptr, take_waiting()),
        wire::catalogue_from_json);
}

ChildRequests::Waiting ChildRequests::take_waiting() const {
    std::lock_guard lock(waiting_mutex_);
    return std::exchange(waiting_, {});
}

std::optional<int> ChildRequests::waiting_pid() const {
    std::lock_guard lock(waiting_mutex_);
    if (!waiting_.child.started()) {
        return std::nullopt;
    }
    return waiting_.child.pid();
}

namespace {

// Waits for any of the descriptors to be readable, `limit` at most (negative: no limit).
void wait_readable(std::initializer_list<int> fds, std::chrono::milliseconds limit) {
    std::vector<pollfd> polled;
    for (const int fd : fds) {
        polled.push_back({fd, POLLIN, 0});
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int timeout = -1;
        if (limit.count() >= 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, 60'000));
        }
        const int n = ::poll(polled.data(), polled.size(), timeout);
        if (n > 0 || (n < 0 && errno != EINTR)) {
            return;
        }
        if (n == 0 && limit.count() >= 0 && std::chrono::steady_clock::now() >= deadline) {
            return;
        }
    }
}

}  // namespace

void ChildRequests::start_ahead(std::stop_token stop) const {
    {
        std::lock_guard lock(waiting_mutex_);
        if (holding_) {
            return;
        }
        holding_ = true;
    }
    struct Release {
        const ChildRequests& owner;
        ~Release() {
            std::lock_guard lock(owner.waiting_mutex_);
            owner.holding_ = false;
        }
    } const release{*this};

    ChildOptions options = child_options(options_);
    options.input_later = true;
    StartedChild child = start_child(options);
    if (!child.started()) {
        return;  // the request's own start will say why
    }
    const int pid = child.pid();
    // Our own watch on it, for after a request has taken it (and its descriptors).
    const int watch = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    struct Close {
        int fd;
        ~Close() {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    } const close_watch{watch}, close_wake{wake};
    if (watch < 0 || wake < 0 || !child.give(preparation(store_))) {
        return;  // dropped: ended and reaped
    }
    const auto handback = std::make_shared<Handback>();
    {
        std::lock_guard lock(waiting_mutex_);
        waiting_ = {std::move(child), handback};
    }
    {
        const std::stop_callback on_stop(stop, [wake] {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto n = ::write(wake, &one, sizeof one);
        });
        wait_readable({watch, wake}, options_.ahead_limit);
    }
    Waiting untaken;
    {
        std::lock_guard lock(waiting_mutex_);
        if (waiting_.handback == handback) {
            untaken = std::exchange(waiting_, {});
        }
    }
    if (untaken.child.started()) {
        untaken.child.end();
        return;
    }
    // A request took it: this thread stays its parent until it has ended (the request's
    // stop and time limit end it), and reaps it if the request, its answer whole, left it.
    if (handback->wait()) {
        siginfo_t info{};
        while (::waitid(P_PIDFD, static_cast<id_t>(watch), &info, WEXITED) != 0 && errno == EINTR) {
        }
    }
}

namespace {

int serve(int input, int output) {
    // A dashboard that is gone takes its request with it: the thread that started this
    // process waits for it for as long as it runs, so the signal never comes early.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    Stopping& stopping = Stopping::instance();
    const std::stop_token stop = stopping.token();
    // What every request needs, before the request: a child started ahead of it has it done
    // by the time the request comes. A failure here is the request's again, said there.
    try {
        api::load_curl_library(api::CurlOptions{}.library);
    } catch (const std::exception&) {
    }
    RequestReader reader(input);
    std::optional<Storage> storage;
    std::filesystem::path prepared;
    std::exception_ptr unopened;  // the store's failure, the request's to tell
    std::optional<wire::Request> request;
    try {
        // An input of one line is its first line (and a broken request).
        std::optional<std::string> line = reader.line();
        const std::string first = line ? std::move(*line) : reader.rest();
        if (first.empty()) {
            return 1;  // no request came: the dashboard is gone, or needed none
        }
        prepared =
            wire::preparation_from_json(read_json(first, "запрос", {.max_depth = MESSAGE_DEPTH}));
        try {
            storage.emplace(prepared);
        } catch (const std::exception&) {
            unopened = std::current_exception();
        }
        std::string text = reader.rest();
        if (text.empty()) {
            return 1;
        }
        request = wire::request_from_json(read_json(text, "запрос"));
    } catch (const std::exception& error) {
        write_message(output, {{"error", message_of(error)}, {"upkeep", nullptr}});
        return 0;
    }
    const RefreshInputs& in = request->inputs;
    std::optional<DataService> service;
    struct Unwatch {
        Stopping& stopping;
        ~Unwatch() { stopping.watch(nullptr); }
    };
    try {
        if (request->store != prepared) {
            storage.reset();
            unopened = nullptr;
            storage.emplace(request->store);
        } else if (unopened) {
            std::rethrow_exception(unopened);
        }
        stopping.watch(&*storage);
        const Unwatch unwatch{stopping};
        service.emplace(in.settings, in.credentials, &*storage);
        service->restore_upkeep(request->upkeep);
        json body;
        switch (request->kind) {
            case wire::RequestKind::refresh: {
                bool told = false;
                const DashboardData data =
                    service->refresh(in, stop, [&](const DashboardData& figures) {
                        write_message(output, {{"ready", wire::to_json(figures)}});
                        told = true;
                    });
                // The figures do not change after they were told: the upkeep never touches them.
                body = told ? json(nullptr) : wire::to_json(data);
                break;
            }
            case wire::RequestKind::month:
                body = wire::to_json(service->month_breakdown(in, request->keys, stop));
                break;
            case wire::RequestKind::catalogue:
                body = wire::to_json(service->model_catalogue(in, stop));
                break;
        }
        write_message(output, {{"done", std::move(body)},
                               {"upkeep", wire::to_json(service->upkeep_memory())}});
    } catch (const Cancelled&) {
        return 1;  // the dashboard asked for the stop and reads nothing more
    } catch (const std::exception& error) {
        if (stop.stop_requested()) {
            return 1;
        }
        write_message(output, {{"error", message_of(error)},
                               {"upkeep", service ? wire::to_json(service->upkeep_memory())
                                                  : json(nullptr)}});
    }
    return 0;
}

}  // namespace

void serve_child_request(int input, int output) {
    const int status = serve(input, output);
    // The dashboard has the whole answer as soon as it sees the end of it, before this
    // process's exit has unmapped its libraries.
    ::close(output);
    // Everything of ours is closed and written by now (the store among it); the libraries'
    // exit handlers (TLS's clean-up) would only keep the dashboard waiting for the exit.
    ::_exit(status);
}

}  // namespace korvanta::services

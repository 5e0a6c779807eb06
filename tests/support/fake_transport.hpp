// A scripted stand-in for the network and a sleep that records its waits, so the clients and
// the refresh run in tests without sockets or real time.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "core/api/client.hpp"
#include "core/api/http.hpp"

namespace korvanta::test {

// What the fake does with one request.
struct Reply {
    struct NetworkFailure {
        std::string message;
    };
    // Waits until the request's stop token fires, then Cancelled. A stop that never comes
    // fails the test after HANG_LIMIT instead of hanging it.
    struct Hang {};
    static constexpr std::chrono::seconds HANG_LIMIT{30};
    using Handler = std::function<api::HttpResponse(const api::HttpRequest&)>;

    std::variant<api::HttpResponse, NetworkFailure, Hang, Handler> outcome;

    static Reply status(int code, std::string body = "", api::Headers headers = {});
    static Reply json(int code, const nlohmann::json& document, api::Headers headers = {});
    static Reply network_error(std::string message = "connection refused");
    static Reply hang();
    static Reply handler(Handler fn);
};

// Requests are answered from queues. A request goes to the first route whose text occurs in
// its URL, else to the default queue. A queue's last reply given with `always` is kept and
// repeats. A request finding its queue empty fails the test and gets a NetworkError.
// Thread-safe: a refresh may run on another thread while the test watches.
class FakeTransport : public api::Transport {
  public:
    class Script {
      public:
        Script& then(Reply reply);
        Script& always(Reply reply);

      private:
        friend class FakeTransport;
        explicit Script(FakeTransport& owner) : owner_(&owner) {}
        FakeTransport* owner_;
        std::deque<Reply> queue_;
        bool sticky_ = false;
    };

    FakeTransport();

    // The default queue.
    FakeTransport& then(Reply reply);
    FakeTransport& always(Reply reply);
    // The queue of requests whose URL contains `url_part`.
    Script& route(const std::string& url_part);

    api::HttpResponse send(const api::HttpRequest& request, std::stop_token stop) override;

    std::vector<api::HttpRequest> requests() const;
    std::size_t request_count() const;
    // Waits (bounded) until `count` requests have arrived; false on time-out.
    bool wait_for_requests(std::size_t count,
                           std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  private:
    Script& queue_for(const std::string& url);

    mutable std::mutex mutex_;
    mutable std::condition_variable_any arrived_;
    Script default_;
    std::list<std::pair<std::string, Script>> routes_;  // stable references
    std::vector<api::HttpRequest> requests_;
};

// Records each wait and returns at once; a stop already requested cancels like the real one.
// `on_wait` runs inside each wait (for instance to request a stop in the middle of it).
class FakeSleep : public api::Sleep {
  public:
    void wait(double seconds, std::stop_token stop) override;
    std::vector<double> waits() const;

    std::function<void()> on_wait;

  private:
    mutable std::mutex mutex_;
    std::vector<double> waits_;
};

}  // namespace korvanta::test

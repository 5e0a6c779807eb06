/*
 * Answers requests from scripted reply queues instead of a network, and logs waits instead of
 * sleeping. Tests fill the queues through then, always and route; send logs the request, picks a
 * queue, takes its front reply and turns it into a response or an exception. One mutex guards the
 * queues, the routes and the request log, and scripts lock it through their owner, so one thread
 * can script or watch while another sends.
 */
#include "support/fake_transport.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"

namespace korvanta::test {

Reply Reply::status(int code, std::string body, api::Headers headers) {
    return Reply{api::HttpResponse{code, std::move(headers), std::move(body)}};
}

Reply Reply::json(int code, const nlohmann::json& document, api::Headers headers) {
    // A Content-Type given by the caller is kept, so a test can pair a JSON body with another
    // type.
    if (!headers.get("Content-Type")) {
        headers.add("Content-Type", "application/json");
    }
    return status(code, document.dump(), std::move(headers));
}

Reply Reply::network_error(std::string message) {
    return Reply{NetworkFailure{std::move(message)}};
}

Reply Reply::hang() {
    return Reply{Hang{}};
}

Reply Reply::handler(Handler fn) {
    return Reply{std::move(fn)};
}

FakeTransport::Script& FakeTransport::Script::then(Reply reply) {
    std::lock_guard lock(owner_->mutex_);
    queue_.push_back(std::move(reply));
    // A later then() ends the repetition: always(A) followed by then(B) gives A once, B once, and
    // then an empty queue.
    sticky_ = false;
    return *this;
}

FakeTransport::Script& FakeTransport::Script::always(Reply reply) {
    std::lock_guard lock(owner_->mutex_);
    queue_.push_back(std::move(reply));
    sticky_ = true;
    return *this;
}

FakeTransport::FakeTransport() : default_(*this) {}

FakeTransport& FakeTransport::then(Reply reply) {
    // Script::then takes the transport's mutex itself; locking it here as well would lock a
    // non-recursive mutex twice.
    default_.then(std::move(reply));
    return *this;
}

FakeTransport& FakeTransport::always(Reply reply) {
    default_.always(std::move(reply));
    return *this;
}

FakeTransport::Script& FakeTransport::route(const std::string& url_part) {
    std::lock_guard lock(mutex_);
    for (auto& [part, script] : routes_) {
        if (part == url_part) {
            return script;
        }
    }
    routes_.emplace_back(url_part, Script(*this));
    return routes_.back().second;
}

FakeTransport::Script& FakeTransport::queue_for(const std::string& url) {
    // The caller holds the mutex. Routes are tried in the order they were first named, so "/v1"
    // hides a later "/v1/keys". A matching route whose queue is empty does not fall back to the
    // default one.
    for (auto& [part, script] : routes_) {
        if (url.find(part) != std::string::npos) {
            return script;
        }
    }
    return default_;
}

api::HttpResponse FakeTransport::send(const api::HttpRequest& request, std::stop_token stop) {
    // Checked before logging, so a request stopped beforehand uses up no reply and does not count
    // in requests().
    if (stop.stop_requested()) {
        throw Cancelled{};
    }
    std::unique_lock lock(mutex_);
    requests_.push_back(request);
    arrived_.notify_all();
    Script& script = queue_for(request.url);
    if (script.queue_.empty()) {
        ADD_FAILURE() << "unexpected request: " << request.method << " " << request.url;
        throw api::NetworkError("no scripted reply");
    }
    // Copied, because the front may be popped next and the reply is still used after the lock is
    // released.
    Reply reply = script.queue_.front();
    if (!(script.sticky_ && script.queue_.size() == 1)) {
        script.queue_.pop_front();
    }

    if (std::holds_alternative<Reply::Hang>(reply.outcome)) {
        // The wait releases the mutex, so other threads can still send and script. The predicate
        // is constantly false: arriving requests wake it without ending it, and only a stop or the
        // limit does.
        arrived_.wait_for(lock, stop, Reply::HANG_LIMIT, [] { return false; });
        if (stop.stop_requested()) {
            throw Cancelled{};
        }
        ADD_FAILURE() << "a hanging request was never stopped: " << request.url;
        throw api::NetworkError("hang never stopped");
    }
    // Released before a handler runs, so that the handler may call back into this transport
    // without deadlock.
    lock.unlock();
    if (auto* response = std::get_if<api::HttpResponse>(&reply.outcome)) {
        return *response;
    }
    if (auto* failure = std::get_if<Reply::NetworkFailure>(&reply.outcome)) {
        throw api::NetworkError(failure->message);
    }
    return std::get<Reply::Handler>(reply.outcome)(request);
}

std::vector<api::HttpRequest> FakeTransport::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t FakeTransport::request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

bool FakeTransport::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

void FakeSleep::wait(double seconds, std::stop_token stop) {
    {
        std::lock_guard lock(mutex_);
        waits_.push_back(seconds);
    }
    // Runs with the mutex released, so it may call waits(), and before the stop check, so a stop
    // it requests cancels this same wait, which stays recorded.
    if (on_wait) {
        on_wait();
    }
    if (stop.stop_requested()) {
        throw Cancelled{};
    }
}

std::vector<double> FakeSleep::waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
}

}  // namespace korvanta::test

/*
 * Runs the fake server's life cycle and keeps the log of what it received. start() applies the
 * scenario, registers the routes, binds the port and hands the server to a listener thread; stop()
 * wakes waiting handlers, stops the server and joins that thread. Service requests pass through
 * route(), which records them and lets the scenario answer before the handler does. Worker threads
 * and the public accessors share the log and the scenario, so both are reached under the one
 * mutex.
 */
#include "fake_cloud.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <stdexcept>

#include "fake_cloud_internal.hpp"

namespace korvanta::fake {

json error_body(int code, const std::string& message) {
    return json{{"error", {{"code", code}, {"message", message}}}};
}

namespace {

// httplib reads route patterns as regular expressions, so a configured path must be escaped to
// match literally: "/id/v3.0" becomes "/id/v3\.0", and its dot no longer matches any character.
std::string regex_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) {
            out += '\\';
        }
        out += c;
    }
    return out;
}

}  // namespace

// The map orders names with regard to case, so find() would miss "x-token" when asked for
// "X-Token"; hence the scan. The four-iterator std::equal also compares lengths, so a mere prefix
// does not match. The casts are needed because tolower is undefined for negative char values.
std::string ReceivedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (std::equal(key.begin(), key.end(), name.begin(), name.end(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            })) {
            return value;
        }
    }
    return {};
}

// An absent parameter and one sent empty both read as an empty string; look in params to tell them
// apart.
std::string ReceivedRequest::param(std::string_view name) const {
    const auto it = params.find(std::string(name));
    return it == params.end() ? std::string() : it->second;
}

// The entry is built before the lock is taken, so handlers hold up each other only for the append.
void FakeCloud::Impl::record(const httplib::Request& req) {
    ReceivedRequest entry{req.method, req.path, {}, {}};
    entry.params.insert(req.params.begin(), req.params.end());
    entry.headers.insert(req.headers.begin(), req.headers.end());
    const std::lock_guard lock(mutex);
    // Dropping half at once keeps the costly shift of a vector's front rare: at a limit of 100,000
    // it removes 50,000 entries and then leaves room for as many appends.
    if (log.size() >= options.log_limit) {
        log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(log.size() / 2));
    }
    log.push_back(std::move(entry));
}

// httplib takes the first pattern that matches, in order of registration, so the catch-all
// handlers must stay last; a route added after them would never be reached.
void FakeCloud::Impl::register_routes() {
    using httplib::Request;
    using httplib::Response;
    const std::string billing = "/v1/cloud_billing/statistic";
    const std::string gateway = "/aig/gateway/v1";
    server.Get(billing + "/summary_stats",
               route(Service::billing, [this](const Request& q, Response& r) { summary(q, r); }));
    server.Get(
        billing + "/consumption",
        route(Service::billing, [this](const Request& q, Response& r) { consumption(q, r); }));
    server.Post(regex_escape(options.identity_path) + "/auth/tokens",
                route(Service::identity, [this](const Request& q, Response& r) { login(q, r); }));
    server.Get(gateway + "/gateways",
               route(Service::gateway, [this](const Request& q, Response& r) { gateways(q, r); }));
    // The group captures exactly one path segment, the gateway id, so an id containing a slash
    // does not match here.
    server.Get(gateway + "/gateways/([^/]+)/overview",
               route(Service::gateway, [this](const Request& q, Response& r) { overview(q, r); }));
    server.Get(gateway + "/gateways/([^/]+)/metrics",
               route(Service::gateway, [this](const Request& q, Response& r) { metrics(q, r); }));
    server.Get(gateway + "/models", route(Service::gateway, [this](const Request& q, Response& r) {
                   model_list(q, r);
               }));
    server.Get(gateway + "/keys",
               route(Service::gateway, [this](const Request& q, Response& r) { keys(q, r); }));

    register_control_routes();

    // Anything else is recorded too, so a test sees a request that went astray.
    const auto unknown = [this](const Request& q, Response& r) {
        // These handlers do not go through route(), so they must record the request themselves,
        // and no scenario changes their 404.
        record(q);
        send(r, 404, error_body(404, "Not Found"));
    };
    server.Get(".*", unknown);
    server.Post(".*", unknown);
    server.Put(".*", unknown);
    server.Delete(".*", unknown);
}

// Nothing is bound here; until start() succeeds the object only holds its options and model
// catalogue.
FakeCloud::FakeCloud(FakeCloudOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

// Destroying a std::thread that is still joinable ends the program, and the listener uses Impl by
// reference, so it has to be joined before impl_ goes away.
FakeCloud::~FakeCloud() {
    stop();
}

void FakeCloud::start() {
    Impl& d = *impl_;
    if (d.started) {
        throw std::logic_error("fake cloud already started");
    }
    // Done before binding, so an unknown scenario name throws while no port is taken and no thread
    // runs.
    d.set_scenario(d.options.scenario);
    if (d.options.keep_alive_seconds > 0) {
        d.server.set_keep_alive_timeout(d.options.keep_alive_seconds);
    } else {
        // httplib's timeout also bounds the wait for a connection's first request: at 0 a
        // request that arrives a few milliseconds after its connect on a busy machine finds
        // the connection closed. One request per connection leaves nothing idle instead.
        d.server.set_keep_alive_max_count(1);
        d.server.set_keep_alive_timeout(5);
    }
    // Without it a reply written in two pieces waits out the peer's delayed ACK (~40 ms).
    d.server.set_tcp_nodelay(true);
    // Hanging and slow answers each hold a worker; leave room for the control endpoint.
    d.server.new_task_queue = [] { return new httplib::ThreadPool(32); };
    d.register_routes();

    // Both branches leave a positive port on success and -1 on failure, so one check below covers
    // them. With port 0 the system's choice is known only after the bind.
    if (d.options.port == 0) {
        d.bound_port = d.server.bind_to_any_port("127.0.0.1");
    } else if (d.server.bind_to_port("127.0.0.1", d.options.port)) {
        d.bound_port = d.options.port;
    } else {
        d.bound_port = -1;
    }
    if (d.bound_port <= 0) {
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(d.options.port));
    }
    // Set once listening ends for whatever reason. Without it the wait below would spin forever if
    // the server failed before it was ever running. It is shared because the thread outlives this
    // call.
    auto listening_ended = std::make_shared<std::atomic<bool>>(false);
    d.listener = std::thread([&d, listening_ended] {
        d.server.listen_after_bind();
        listening_ended->store(true);
    });
    d.started = true;
    // The server offers no readiness signal; stop() before it runs would be lost.
    while (!d.server.is_running() && !listening_ended->load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!d.server.is_running()) {
        // The thread has already left its loop, but must still be joined before the throw.
        // Clearing started makes a later stop() return at once.
        d.listener.join();
        d.started = false;
        throw std::runtime_error("cannot serve on 127.0.0.1:" + std::to_string(d.bound_port));
    }
}

// started stays true afterwards, so a stopped object cannot be started again: start() throws.
void FakeCloud::stop() {
    Impl& d = *impl_;
    {
        // The lock covers just the flag. Holding it across the join would deadlock, since handlers
        // still finishing take the same mutex.
        const std::lock_guard lock(d.mutex);
        if (!d.started || d.stopping) {
            return;
        }
        d.stopping = true;
    }
    // Waiters are woken first because the listener ends only after its workers do, and a handler
    // still asleep would delay the join.
    d.wake.notify_all();
    d.server.stop();
    if (d.listener.joinable()) {
        d.listener.join();
    }
}

// Reads 0 before start() and -1 after a failed bind, so the URLs built from it are usable only
// once start() has returned.
int FakeCloud::port() const {
    return impl_->bound_port;
}

std::string FakeCloud::base_url() const {
    return "http://127.0.0.1:" + std::to_string(impl_->bound_port);
}

std::string FakeCloud::identity_url() const {
    return base_url() + impl_->options.identity_path;
}

void FakeCloud::set_scenario(const std::string& name) {
    impl_->set_scenario(name);
}

std::string FakeCloud::scenario() const {
    const std::lock_guard lock(impl_->mutex);
    return scenario_name(impl_->scenario);
}

// Returns a copy, so the caller can walk it while new requests keep arriving.
std::vector<ReceivedRequest> FakeCloud::requests() const {
    const std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

// A plain text prefix: "/aig/gateway/v1/gateways" also counts the overview and metrics requests
// below it. The empty default counts the whole log.
std::size_t FakeCloud::request_count(std::string_view path_prefix) const {
    const std::lock_guard lock(impl_->mutex);
    return static_cast<std::size_t>(
        std::count_if(impl_->log.begin(), impl_->log.end(),
                      [&](const ReceivedRequest& r) { return r.path.starts_with(path_prefix); }));
}

void FakeCloud::clear_requests() {
    const std::lock_guard lock(impl_->mutex);
    impl_->log.clear();
}

void FakeCloud::revoke_tokens() {
    impl_->revoke();
}

}  // namespace korvanta::fake

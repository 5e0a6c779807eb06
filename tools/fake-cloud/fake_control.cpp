/*
 * Lets a demo or test steer the running fake over HTTP: read or switch the scenario, list the
 * received requests, void the issued tokens. The handlers work on the same mutex-guarded state as
 * the services, but are registered without route(), so they are neither logged nor subject to the
 * scenario and still answer while it fails the services.
 */
#include "fake_cloud_internal.hpp"

namespace korvanta::fake {

// Takes the mutex, which is not recursive, so a caller must not already hold it.
json FakeCloud::Impl::scenario_doc() const {
    const std::lock_guard lock(mutex);
    return json{{"scenario", scenario_name(scenario)}, {"scenarios", scenario_names()}};
}

void FakeCloud::Impl::register_control_routes() {
    using httplib::Request;
    using httplib::Response;
    server.Get("/_control/scenario",
               [this](const Request&, Response& r) { send(r, 200, scenario_doc()); });
    server.Post("/_control/scenario", [this](const Request& q, Response& r) {
        const std::string name = q.get_param_value("name");
        // Checked here because set_scenario throws on an unknown name; the client gets a 400
        // listing the accepted names instead.
        if (!is_known_scenario(name)) {
            send(r, 400, json{{"error", "unknown scenario"}, {"scenarios", scenario_names()}});
            return;
        }
        set_scenario(name);
        send(r, 200, scenario_doc());
    });
    server.Get("/_control/requests", [this](const Request&, Response& r) {
        json list = json::array();
        {
            // Held only while copying, so writing the reply does not block record().
            const std::lock_guard lock(mutex);
            for (const ReceivedRequest& entry : log) {
                list.push_back({{"method", entry.method}, {"path", entry.path}});
            }
        }
        send(r, 200, json{{"count", list.size()}, {"requests", list}});
    });
    server.Post("/_control/revoke", [this](const Request&, Response& r) {
        revoke();
        send(r, 200, json::object());
    });
}

void FakeCloud::Impl::revoke() {
    const std::lock_guard lock(mutex);
    issued_tokens.clear();
}

}  // namespace korvanta::fake

/*
 * Turns scenario names into values and back, and makes requests behave as the current scenario
 * demands. set_scenario stores the scenario and starts or ends the spending surge; apply_scenario
 * reads the scenario for a request and either fills in an error response or lets it proceed. The
 * spending and budget queries add the surge to one router's figures. The scenario and surge are
 * guarded by the mutex, and pause locks it itself, so its callers must not hold it.
 */
#include "fake_cloud_internal.hpp"

#include <stdexcept>

namespace korvanta::fake {

// Row order is also the order of scenario_names. A value without a row cannot be selected by name
// and reads back as "normal".
constexpr std::pair<Scenario, const char*> SCENARIOS[] = {
    {Scenario::normal, "normal"},
    {Scenario::billing_down, "billing-down"},
    {Scenario::gateway_down, "gateway-down"},
    {Scenario::offline, "offline"},
    {Scenario::slow, "slow"},
    {Scenario::expire_token, "expire-token"},
    {Scenario::hang, "hang"},
    {Scenario::gateway_error, "gateway-error"},
    {Scenario::alerts, "alerts"},
};

std::optional<Scenario> scenario_from_name(std::string_view name) {
    for (const auto& [scenario, text] : SCENARIOS) {
        if (name == text) {
            return scenario;
        }
    }
    return std::nullopt;
}

const char* scenario_name(Scenario scenario) {
    for (const auto& [value, text] : SCENARIOS) {
        if (value == scenario) {
            return text;
        }
    }
    return "normal";
}

const std::vector<std::string>& scenario_names() {
    // Built once, on the first call; later calls return the same vector, so the reference stays
    // valid.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const auto& [scenario, text] : SCENARIOS) {
            out.emplace_back(text);
        }
        return out;
    }();
    return names;
}

bool is_known_scenario(std::string_view name) {
    return scenario_from_name(name).has_value();
}

void FakeCloud::Impl::pause(std::chrono::milliseconds limit,
                            std::optional<Scenario> while_scenario) {
    std::unique_lock lock(mutex);
    // Without while_scenario only stopping ends the wait early, so a slow request sits out its
    // delay even if the scenario changes.
    wake.wait_for(lock, limit,
                  [&] { return stopping || (while_scenario && scenario != *while_scenario); });
}

// Returns true once res holds the final answer, false when res is untouched. For example,
// gateway_down gives false for Service::billing and a 503 for Service::gateway.
bool FakeCloud::Impl::apply_scenario(Service service, const httplib::Request& req,
                                     httplib::Response& res) {
    Scenario current;
    {
        // Copies the scenario and unlocks before the switch, because pause takes the same mutex.
        const std::lock_guard lock(mutex);
        current = scenario;
    }
    switch (current) {
        case Scenario::normal:
        case Scenario::gateway_error:
        case Scenario::alerts:
            return false;
        case Scenario::slow:
            pause(options.slow_delay, std::nullopt);
            return false;
        case Scenario::hang: {
            pause(options.hang_limit, Scenario::hang);
            // Switched to another scenario meanwhile: answer as that one would.
            const std::lock_guard lock(mutex);
            if (!stopping && scenario != Scenario::hang) {
                return false;
            }
            send(res, 503, error_body(503, "Service Unavailable"));
            return true;
        }
        case Scenario::offline:
            break;
        case Scenario::billing_down:
            if (service != Service::billing) {
                return false;
            }
            break;
        case Scenario::gateway_down:
            if (service != Service::gateway) {
                return false;
            }
            break;
        case Scenario::expire_token: {
            if (service != Service::gateway) {
                return false;
            }
            {
                // Several gateway requests may have copied expire_token before one got here, so
                // the check is repeated under the lock. The first resets the scenario to normal
                // and drops its token; the others return false.
                const std::lock_guard lock(mutex);
                if (scenario != Scenario::expire_token) {
                    return false;  // another request took the single 401
                }
                scenario = Scenario::normal;
                issued_tokens.erase(req.get_header_value("X-Auth-Token"));
            }
            send(res, 401, error_body(401, "Срок действия токена истёк"));
            return true;
        }
    }
    if (service == Service::billing) {
        send(res, 503, billing_error("Сервис статистики временно недоступен"));
    } else {
        send(res, 503, error_body(503, "Сервис временно недоступен"));
    }
    return true;
}

void FakeCloud::Impl::set_scenario(const std::string& name) {
    // An unknown name throws before any state changes.
    const auto value = scenario_from_name(name);
    if (!value) {
        throw std::invalid_argument("unknown scenario: " + name);
    }
    {
        const std::lock_guard lock(mutex);
        // Switching to it starts a new surge; any other scenario ends it.
        if (*value != Scenario::alerts) {
            // Selecting alerts again while it is active keeps the running surge and its start
            // time.
            surge.reset();
        } else if (scenario != Scenario::alerts || !surge) {
            surge = surge_from(now_seconds());
        }
        scenario = *value;
    }
    // Wakes hanging requests so that they recheck the scenario at once instead of waiting out
    // hang_limit.
    wake.notify_all();
}

std::int64_t FakeCloud::Impl::spent_nano(const DemoRouter& router, std::int64_t t0,
                                         std::int64_t t1) const {
    std::int64_t cost = cost_nano(router, t0, t1);
    const std::lock_guard lock(mutex);
    // The match is by address, so the caller must pass the element of ROUTERS itself; a copy would
    // miss the surge.
    if (surge && &router == &ROUTERS[0]) {
        cost += surge->nano(t0, t1);
    }
    return cost;
}

std::int64_t FakeCloud::Impl::budget_limit_rub(const DemoRouter& router) const {
    const std::lock_guard lock(mutex);
    if (surge && &router == &ROUTERS[0]) {
        return surge->limit_rub;
    }
    return router.budget_rub;
}

}  // namespace korvanta::fake

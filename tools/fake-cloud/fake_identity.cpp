/*
 * Handles the password login and issues the tokens that the gateway handlers later demand. The
 * request body is parsed and picked apart by path, its shape is checked before its values, and
 * only then is a random token stored with its expiry in the shared map under the mutex. The token
 * goes back in a response header, while the body describes the user, the project and the lifetime.
 */
#include "fake_cloud_internal.hpp"

#include <algorithm>
#include <initializer_list>

namespace korvanta::fake {

namespace {

// Walks down one key at a time and gives null as soon as a step is missing or is not an object.
// For {"auth": {"identity": 5}}, the path auth, identity, methods stops at the 5. The value found
// may have any type, so callers check it. It points into doc, which must outlive it.
const json* find_path(const json& doc, std::initializer_list<const char*> path) {
    const json* node = &doc;
    for (const char* key : path) {
        if (!node->is_object()) {
            return nullptr;
        }
        const auto it = node->find(key);
        if (it == node->end()) {
            return nullptr;
        }
        node = &*it;
    }
    return node;
}

}  // namespace

void FakeCloud::Impl::login(const httplib::Request& req, httplib::Response& res) {
    // With exceptions turned off, malformed text yields a discarded value. That is not an object,
    // so each find_path below returns null and the client gets 400.
    const json body = json::parse(req.body, nullptr, false);
    const json* methods = find_path(body, {"auth", "identity", "methods"});
    const json* name = find_path(body, {"auth", "identity", "password", "user", "name"});
    const json* domain =
        find_path(body, {"auth", "identity", "password", "user", "domain", "name"});
    const json* password = find_path(body, {"auth", "identity", "password", "user", "password"});
    const json* project = find_path(body, {"auth", "scope", "project", "id"});
    const bool shaped = methods && methods->is_array() &&
                        std::find(methods->begin(), methods->end(), "password") != methods->end() &&
                        name && name->is_string() && domain && domain->is_string() && password &&
                        password->is_string() && project && project->is_string();
    if (!shaped) {
        send(res, 400, error_body(400, "Expecting a password login with a project scope"));
        return;
    }
    // An empty configured password refuses every login, even one that sends an empty password. The
    // answer does not tell which value was wrong.
    if (*name != options.user || *domain != options.domain || *password != options.password ||
        *project != options.project || options.password.empty()) {
        send(res, 401, error_body(401, "The request you have made requires authentication."));
        return;
    }
    const auto issued = now();
    const auto expires = issued + options.token_ttl;
    std::string token = "fk-";
    {
        // The generator and the token map are both shared between requests, so drawing the digits
        // and storing the token happen under one lock.
        const std::lock_guard lock(mutex);
        static constexpr char HEX[] = "0123456789abcdef";
        for (int i = 0; i < 48; ++i) {
            token += HEX[rng() % 16];
        }
        // Each login clears out expired tokens, which keeps the map from growing without end. The
        // comparison mirrors gateway_authorized: a token expiring exactly now is dead in both
        // places.
        std::erase_if(issued_tokens, [&](const auto& entry) { return entry.second <= issued; });
        issued_tokens[token] = expires;
    }
    // Fractions of a second are dropped, so the reported expiry can be slightly earlier than the
    // stored one.
    const auto seconds = [](SysClock::time_point t) {
        return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    };
    res.set_header("X-Subject-Token", token);
    send(res, 201,
         json{{"token",
               {{"methods", json::array({"password"})},
                {"user",
                 {{"id", "usr-4d2a91"},
                  {"name", options.user},
                  {"domain", {{"id", "dom-7730"}, {"name", options.domain}}}}},
                {"project",
                 {{"id", options.project},
                  {"name", PROJECT_NAME},
                  {"domain", {{"id", "dom-7730"}, {"name", options.domain}}}}},
                {"roles", json::array({json{{"id", "role-reader"}, {"name", "reader"}}})},
                {"issued_at", iso_z(seconds(issued), true)},
                {"expires_at", iso_z(seconds(expires), true)}}}});
}

}  // namespace korvanta::fake

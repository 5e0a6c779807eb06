// The documents a healthy cloud answers with, written once for every test of the refresh:
// billing's month total and today's rows, the identity service's login, and the gateway's
// router list, overview, metrics and keys.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "support/fake_transport.hpp"

namespace korvanta::test {

// Billing's answer around its rows.
nlohmann::json envelope(nlohmann::json rows);
// The month total, in kopecks.
nlohmann::json month_doc(std::int64_t kopecks);
// Today's rows: 10,00 ₽.
nlohmann::json today_doc();

// The identity service's login: its body, and the whole answer with the token in its header.
nlohmann::json login_body();
Reply login(const std::string& token = "tok-1");

// The gateway: one router "r1"; a month of 854,83 ₽ over 1500 requests with a budget of 5 ₽
// (1,20 ₽ spent); models "m1" and "m2"; key "k1" with 1 ₽ spent of 5 ₽.
nlohmann::json gateways_doc();
nlohmann::json overview_doc();
nlohmann::json metrics_doc();
nlohmann::json keys_doc();

// The body a healthy cloud sends for a request's path (without its query), with billing's
// month total `month_kopecks`; "{}" for a path it does not serve.
std::string healthy_answer(std::string_view path, std::int64_t month_kopecks);

}  // namespace korvanta::test

// A billing client whose every request is answered, in-process, with one canned document: the
// benchmarks of reading billing's answers measure the reader, not the network.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "core/api/billing.hpp"
#include "core/api/http.hpp"

namespace korvanta::bench {

// `body` must outlive the client; each answer is a fresh copy of it, as a real one would be.
inline api::BillingClient billing_answering(const std::string& body) {
    class BodyTransport : public api::Transport {
      public:
        explicit BodyTransport(const std::string& body) : body_(body) {}
        api::HttpResponse send(const api::HttpRequest&, std::stop_token) override {
            api::HttpResponse response;
            response.status = 200;
            response.headers.add("Content-Type", "application/json");
            response.body = body_;
            return response;
        }

      private:
        const std::string& body_;
    };
    api::ClientOptions options;
    options.transport = std::make_shared<BodyTransport>(body);
    return api::BillingClient("https://billing.bench.invalid", "token", options);
}

}  // namespace korvanta::bench

// Pieces the HTTP benchmarks share: a loopback server with one canned document, and a
// console reporter that remembers the figure standing for each case.
#pragma once

#include <httplib.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korvanta::bench {

// Serves `body` at `path` on a free 127.0.0.1 port until destroyed.
class LoopbackServer {
  public:
    LoopbackServer(const std::string& path, std::string body) {
        server_.set_keep_alive_timeout(1);
        server_.set_tcp_nodelay(true);
        server_.Get(path,
                    [body = std::move(body)](const httplib::Request&, httplib::Response& reply) {
                        // Not a JSON type: httplib would brotli-compress it at the highest quality,
                        // and those milliseconds of server time would hide the client's cost.
                        reply.set_content(body, "application/octet-stream");
                    });
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ < 0) {
            throw std::runtime_error("no loopback port for the benchmark server");
        }
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~LoopbackServer() {
        server_.stop();
        thread_.join();
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = -1;
};

// Prints as usual and keeps, per case, the median of its repetitions (or its single run).
class MedianReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) {
                continue;
            }
            if ((run.run_type == Run::RT_Iteration && run.repetitions <= 1) ||
                (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")) {
                medians_[run.run_name.str()] = run.GetAdjustedRealTime();
            }
        }
    }
    const std::map<std::string, double>& medians() const { return medians_; }

  private:
    std::map<std::string, double> medians_;
};

}  // namespace korvanta::bench

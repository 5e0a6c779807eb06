// fake-cloud: serves the local fake of the cloud services until SIGINT or SIGTERM.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>

#include "fake_cloud.hpp"

namespace {

constexpr const char* USAGE =
    "usage: fake-cloud [--port N] [--scenario NAME] [--models N] [--slow-ms N]\n"
    "                  [--token-ttl SECONDS] [--token T] [--user U] [--password P]\n"
    "                  [--domain D] [--project P]\n"
    "Serves the billing, identity and gateway services on 127.0.0.1 and prints\n"
    "\"base_url=URL identity_url=URL\" once ready. Switch scenarios while running with\n"
    "POST /_control/scenario?name=NAME.\n";

bool parse_int(std::string_view text, int low, int high, int& out) {
    if (text.empty() || text.size() > 9) {
        return false;
    }
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    if (value < low || value > high) {
        return false;
    }
    out = value;
    return true;
}

std::string scenario_list() {
    std::string out;
    for (const std::string& name : korvanta::fake::scenario_names()) {
        out += (out.empty() ? "" : ", ") + name;
    }
    return out;
}

// Fills `options` from the command line; prints the reason and returns false on a mistake.
bool parse_args(int argc, char** argv, korvanta::fake::FakeCloudOptions& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (flag == "--help" || flag == "-h") {
            std::cout << USAGE;
            std::exit(0);
        }
        if (i + 1 >= argc) {
            std::cerr << "fake-cloud: " << flag << " needs a value\n" << USAGE;
            return false;
        }
        const std::string value = argv[++i];
        int number = 0;
        if (flag == "--port" && parse_int(value, 0, 65535, number)) {
            options.port = number;
        } else if (flag == "--models" && parse_int(value, 0, 10000, number)) {
            options.models = number;
        } else if (flag == "--slow-ms" && parse_int(value, 0, 3'600'000, number)) {
            options.slow_delay = std::chrono::milliseconds(number);
        } else if (flag == "--token-ttl" && parse_int(value, 1, 30 * 86400, number)) {
            options.token_ttl = std::chrono::seconds(number);
        } else if (flag == "--scenario" && korvanta::fake::is_known_scenario(value)) {
            options.scenario = value;
        } else if (flag == "--token") {
            options.token = value;
        } else if (flag == "--user") {
            options.user = value;
        } else if (flag == "--password") {
            options.password = value;
        } else if (flag == "--domain") {
            options.domain = value;
        } else if (flag == "--project") {
            options.project = value;
        } else if (flag == "--scenario") {
            std::cerr << "fake-cloud: unknown scenario (known: " << scenario_list() << ")\n";
            return false;
        } else if (flag == "--port" || flag == "--models" || flag == "--slow-ms" ||
                   flag == "--token-ttl") {
            std::cerr << "fake-cloud: " << flag << " takes a whole number in range\n";
            return false;
        } else {
            std::cerr << "fake-cloud: unknown option " << flag << "\n" << USAGE;
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    korvanta::fake::FakeCloudOptions options;
    if (!parse_args(argc, argv, options)) {
        return 2;
    }
    // Block the stop signals before any server thread exists so that all of them inherit
    // the mask and the main thread alone receives the signals, through sigwait.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    try {
        korvanta::fake::FakeCloud cloud(options);
        cloud.start();
        std::cout << "base_url=" << cloud.base_url() << " identity_url=" << cloud.identity_url()
                  << std::endl;
        int received = 0;
        sigwait(&stop_signals, &received);
        cloud.stop();
    } catch (const std::exception& error) {
        std::cerr << "fake-cloud: " << error.what() << "\n";
        return 1;
    }
    return 0;
}

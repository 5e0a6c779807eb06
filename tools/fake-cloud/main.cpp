// fake-cloud: serves the local fake of the cloud services until SIGINT or SIGTERM.
#include <pthread.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <csignal>
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include "fake_cloud.hpp"

namespace {

// Whole decimal numbers only: the parser would also read "0x10" or "010" in other bases.
const CLI::Validator DIGITS(
    [](const std::string& text) {
        const bool digits = !text.empty() && text.size() <= 9 &&
                            text.find_first_not_of("0123456789") == std::string::npos;
        return digits ? std::string() : "takes a whole number, got " + text;
    },
    "", "DIGITS");

// A whole number option in [low, high].
CLI::Option* add_number(CLI::App& app, const std::string& name, int& value, int low, int high,
                        const std::string& what) {
    return app.add_option(name, value, what)->check(DIGITS)->check(CLI::Range(low, high));
}

// Fills `options` from the command line. Returns the exit status when the program should end
// here: 0 after --help, 2 after a mistake (told on standard error, with the usage).
std::optional<int> parse_args(int argc, char** argv, korvanta::fake::FakeCloudOptions& options,
                              bool& print_seed) {
    CLI::App app{
        "Serves the billing, identity and gateway services on 127.0.0.1 and prints\n"
        "\"base_url=URL identity_url=URL\" once ready. Switch scenarios while running with\n"
        "POST /_control/scenario?name=NAME.",
        "fake-cloud"};
    // An option given twice: the last one counts.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

    add_number(app, "--port", options.port, 0, 65535, "Port to listen on (0: any free one)")
        ->type_name("N");
    add_number(app, "--models", options.models, 0, 10000, "Models in the catalogue")
        ->type_name("N");
    int slow_ms = static_cast<int>(options.slow_delay.count());
    add_number(app, "--slow-ms", slow_ms, 0, 3'600'000, "Delay of the \"slow\" scenario")
        ->type_name("N");
    int token_ttl = static_cast<int>(options.token_ttl.count());
    add_number(app, "--token-ttl", token_ttl, 1, 30 * 86400, "Lifetime of an issued token")
        ->type_name("SECONDS");
    app.add_option("--scenario", options.scenario, "Scenario to start in")
        ->check(CLI::IsMember(korvanta::fake::scenario_names()))
        ->type_name("NAME");
    // For ./dev demo: prints the scenario's store seed (demo_store_seed) and serves nothing.
    app.add_flag("--print-demo-seed", print_seed)->group("");
    app.add_option("--token", options.token, "Static token of the billing service")->type_name("T");
    app.add_option("--user", options.user, "Service user")->type_name("U");
    app.add_option("--password", options.password, "Its password")->type_name("P");
    app.add_option("--domain", options.domain, "Its domain")->type_name("D");
    app.add_option("--project", options.project, "Project the login is scoped to")->type_name("P");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return 0;
    } catch (const CLI::ParseError& error) {
        std::cerr << "fake-cloud: " << error.what() << "\n" << app.help();
        return 2;
    }
    options.slow_delay = std::chrono::milliseconds(slow_ms);
    options.token_ttl = std::chrono::seconds(token_ttl);
    return std::nullopt;
}

int serve(int argc, char** argv) {
    korvanta::fake::FakeCloudOptions options;
    bool print_seed = false;
    if (const auto status = parse_args(argc, argv, options, print_seed)) {
        return *status;
    }
    if (print_seed) {
        std::cout << korvanta::fake::demo_store_seed(options.scenario) << std::flush;
        return 0;
    }
    // Block the stop signals before any server thread exists so that all of them inherit
    // the mask and the main thread alone receives the signals, through sigwait.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    korvanta::fake::FakeCloud cloud(options);
    cloud.start();
    std::cout << "base_url=" << cloud.base_url() << " identity_url=" << cloud.identity_url()
              << std::endl;
    int received = 0;
    sigwait(&stop_signals, &received);
    cloud.stop();
    return 0;
}

}  // namespace

// Whatever fails, also while reading the arguments, ends with its message and status 1.
int main(int argc, char** argv) {
    try {
        return serve(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "fake-cloud: " << error.what() << "\n";
    } catch (...) {
        std::cerr << "fake-cloud: failed\n";
    }
    return 1;
}

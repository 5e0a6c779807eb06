// The dashboard's requests in a child process: the program's own binary against the fake
// cloud, and stand-in programs that fail, crash, hang or answer what no child of ours writes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "core/errors.hpp"
#include "core/services/alert_command.hpp"
#include "core/services/refresh_child.hpp"
#include "core/services/refresh_wire.hpp"
#include "core/store/storage.hpp"
#include "fake_cloud.hpp"
#include "support/fake_transport.hpp"
#include "support/tempdir.hpp"

namespace korvanta::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The pid of our child running the hidden subcommand, once it is there.
std::optional<pid_t> find_child(std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) {
                continue;
            }
            const std::string stat = test::proc_text(entry.path() / "stat");
            const auto close = stat.rfind(')');
            if (close == std::string::npos) {
                continue;
            }
            // "pid (comm) state ppid ..."
            const pid_t ppid = static_cast<pid_t>(std::atoi(stat.c_str() + close + 4));
            if (ppid == ::getpid() &&
                test::proc_text(entry.path() / "cmdline").find(CHILD_COMMAND) !=
                    std::string::npos) {
                return static_cast<pid_t>(std::stoi(name));
            }
        }
        std::this_thread::sleep_for(10ms);  // polling /proc: no event tells of a new process
    }
    return std::nullopt;
}

// This process's environment with the token and the password in it, as a user's shell may
// hand them to the dashboard.
MapEnvironment environment_with_secrets() {
    MapEnvironment environment;
    for (const auto& [name, value] : process_environment().variables()) {
        environment.set(name, value);
    }
    environment.set("KORVNTA_TOKEN", fake::DEMO_TOKEN);
    environment.set("KORVNTA_PASSWORD", fake::DEMO_PASSWORD);
    return environment;
}

// Whether the process is blocked reading its standard input, as a child started ahead is once
// it has done all it does before its request.
bool waits_on_input(pid_t pid) {
    std::istringstream call(test::proc_text("/proc/" + std::to_string(pid) + "/syscall"));
    std::string number;
    std::string fd;
    call >> number >> fd;
    return number == "0" && fd == "0x0";
}

// Waits (polling /proc, as find_child does) until the child started ahead is at its read.
std::optional<pid_t> waiting_child(const ChildRequests& child, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
        if (const auto pid = child.waiting_pid(); pid && waits_on_input(*pid)) {
            return *pid;
        }
        std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
}

// Blocks until the process has ended (without reaping it); false when it is not ours to
// wait for, or was reaped already.
bool wait_for_end(pid_t pid, siginfo_t* info = nullptr) {
    siginfo_t got{};
    const bool ended = ::waitid(P_PID, static_cast<id_t>(pid), &got, WEXITED | WNOWAIT) == 0;
    if (info != nullptr) {
        *info = got;
    }
    return ended;
}

bool gone(pid_t pid) {
    return !fs::exists("/proc/" + std::to_string(pid));
}

struct ChildCloud : ::testing::Test {
    fake::FakeCloud cloud{[] {
        fake::FakeCloudOptions o;
        o.keep_alive_seconds = 0;
        o.hang_limit = std::chrono::seconds(20);
        // Its figures grow with its clock: stopped, two refreshes a second apart agree.
        o.clock = [at = std::chrono::system_clock::now()] { return at; };
        return o;
    }()};
    test::TempDir dir;
    RefreshInputs inputs;

    ChildCloud() {
        test::clear_proxy_variables();
        cloud.start();
        inputs.settings.api_base_url = cloud.base_url();
        inputs.settings.identity_url = cloud.identity_url();
        inputs.credentials = {fake::DEMO_USER, fake::DEMO_PASSWORD, fake::DEMO_PROJECT,
                              fake::DEMO_DOMAIN, fake::DEMO_TOKEN};
    }
    ChildRequests requests(ChildRequestsOptions options = {}) const {
        options.program = KORVANTA_BINARY;
        return ChildRequests(dir.path() / "cache.db", options);
    }
};

TEST_F(ChildCloud, TheRefreshShowsItsFiguresFirstThenEndsWithThemAndTheSnapshotStored) {
    const ChildRequests child = requests();
    int ready = 0;
    std::optional<DashboardData> early;
    const DashboardData data = child.refresh(inputs, {}, [&](const DashboardData& figures) {
        ++ready;
        early = figures;
    });
    EXPECT_EQ(ready, 1);
    ASSERT_TRUE(data.month_consumption.has_value());
    EXPECT_FALSE(data.error().has_value()) << data.error().value_or("");
    EXPECT_EQ(data.models.size(), 5U);
    EXPECT_FALSE(data.keys.empty());
    ASSERT_TRUE(early.has_value());
    EXPECT_EQ(early->month_consumption->amount_rub(), data.month_consumption->amount_rub());
    // The child wrote the snapshot and, the day's first refresh, the past days.
    Storage store(dir.path() / "cache.db");
    EXPECT_TRUE(store.get_latest_consumption().has_value());
    EXPECT_GE(store.get_history(90).size(), 80U);

    // The other requests the dashboard sends.
    const Breakdown month = child.month_breakdown(inputs, data.keys, {});
    EXPECT_FALSE(month.items.empty());
    EXPECT_FALSE(child.model_catalogue(inputs, {}).empty());
}

TEST_F(ChildCloud, TheRequestsOwnFailureReadsAsInThisProcessWithNoSecretInIt) {
    inputs.settings.api_base_url = "http://127.0.0.1:1/";
    inputs.settings.identity_url = "http://127.0.0.1:1/";
    const DashboardData data = requests().refresh(inputs, {}, {});
    ASSERT_TRUE(data.error().has_value());
    EXPECT_EQ(data.error()->rfind("Billing: ", 0), 0U) << *data.error();
    EXPECT_EQ(data.error()->find(fake::DEMO_PASSWORD), std::string::npos);
}

// No credential in the child's arguments or environment, though the dashboard's environment
// holds them all; a stop then ends it, its process with it.
TEST_F(ChildCloud, NoCredentialReachesTheChildsArgumentsOrEnvironmentAndAStopEndsIt) {
    cloud.set_scenario("hang");
    MapEnvironment environment = environment_with_secrets();
    environment.set("korvnta_service_user", fake::DEMO_USER);
    environment.set("KORVNTA_PROJECT_ID", fake::DEMO_PROJECT);
    environment.set("KORVNTA_DOMAIN_ID", fake::DEMO_DOMAIN);
    environment.set("KORVNTA_HARMLESS", "kept");
    ChildRequestsOptions options;
    options.environment = &environment;
    const ChildRequests child = requests(options);

    std::stop_source stop;
    std::optional<std::string> failure;
    bool cancelled = false;
    std::thread refresh([&] {
        try {
            child.refresh(inputs, stop.get_token(), {});
        } catch (const Cancelled&) {
            cancelled = true;
        } catch (const std::exception& e) {
            failure = e.what();
        }
    });
    const std::optional<pid_t> pid = find_child(10s);
    std::string cmdline;
    std::string environ;
    if (pid) {
        cmdline = test::proc_text("/proc/" + std::to_string(*pid) + "/cmdline");
        environ = test::proc_text("/proc/" + std::to_string(*pid) + "/environ");
    }
    stop.request_stop();
    refresh.join();
    ASSERT_TRUE(pid.has_value());
    EXPECT_EQ(cmdline, std::string(KORVANTA_BINARY) + '\0' + std::string(CHILD_COMMAND) + '\0');
    for (const std::string& secret :
         std::vector<std::string>{fake::DEMO_TOKEN, fake::DEMO_PASSWORD}) {
        EXPECT_EQ(environ.find(secret), std::string::npos);
        EXPECT_EQ(cmdline.find(secret), std::string::npos);
    }
    for (const char* name : {"KORVNTA_TOKEN=", "KORVNTA_PASSWORD=", "korvnta_service_user=",
                             "KORVNTA_PROJECT_ID=", "KORVNTA_DOMAIN_ID="}) {
        EXPECT_EQ(environ.find(name), std::string::npos) << name;
    }
    EXPECT_NE(environ.find("KORVNTA_HARMLESS=kept"), std::string::npos);
    EXPECT_TRUE(cancelled) << failure.value_or("");
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(*pid))) << "the child was not reaped";
}

// What of a refresh the fake cloud answers alike each time (its latencies and availability
// vary from call to call; the moment, the forecast and last month to this day move with the
// clock).
nlohmann::json steady_part(const DashboardData& data) {
    const nlohmann::json json = wire::to_json(data);
    nlohmann::json part;
    for (const char* member : {"account_month_rub", "budget", "errors", "keys", "offline",
                               "router_name", "source", "today_amount_rub", "today_breakdown"}) {
        part[member] = json.at(member);
    }
    for (const nlohmann::json& model : json.at("models")) {
        part["models"].push_back({model.at("model_id"), model.at("requests")});
    }
    part["month"] = json.at("month_consumption");
    part["month"].erase("period");
    return part;
}

TEST_F(ChildCloud, AChildStartedAheadServesTheRequestAsAChildStartedForIt) {
    const ChildRequests child = requests();
    child.refresh(inputs, {}, {});  // the day's first, with its fill-in
    const DashboardData cold = child.refresh(inputs, {}, {});

    std::jthread holder([&child](std::stop_token stop) { child.start_ahead(stop); });
    const std::optional<pid_t> pid = waiting_child(child, 10s);
    ASSERT_TRUE(pid.has_value());
    int ready = 0;
    const DashboardData warm = child.refresh(inputs, {}, [&](const DashboardData&) { ++ready; });
    // It was that child that served it: none waits now, and it has ended with its request.
    EXPECT_FALSE(child.waiting_pid().has_value());
    holder.join();
    EXPECT_TRUE(gone(*pid));
    EXPECT_EQ(ready, 1);
    EXPECT_FALSE(warm.error().has_value()) << warm.error().value_or("");
    EXPECT_EQ(steady_part(warm), steady_part(cold));

    // The other requests take one too.
    holder = std::jthread([&child](std::stop_token stop) { child.start_ahead(stop); });
    ASSERT_TRUE(waiting_child(child, 10s).has_value());
    EXPECT_FALSE(child.model_catalogue(inputs, {}).empty());
    EXPECT_FALSE(child.waiting_pid().has_value());
}

TEST_F(ChildCloud, AChildThatDiedWhileItWaitedIsReplacedByOneStartedForTheRequest) {
    const ChildRequests child = requests();
    std::jthread holder([&child](std::stop_token stop) { child.start_ahead(stop); });
    const std::optional<pid_t> pid = waiting_child(child, 10s);
    ASSERT_TRUE(pid.has_value());
    ASSERT_EQ(::kill(*pid, SIGKILL), 0);
    wait_for_end(*pid);  // false if the holder has reaped it already: gone either way

    const DashboardData data = child.refresh(inputs, {}, {});
    EXPECT_FALSE(data.error().has_value()) << data.error().value_or("");
    EXPECT_EQ(data.models.size(), 5U);
    holder.join();
    EXPECT_TRUE(gone(*pid));
}

// The child that waits has no credential before its request nor after it (they came on its
// input only); a stop to the one that holds it, while it waits, ends it.
TEST_F(ChildCloud, AChildStartedAheadHoldsNoCredentialAndAStopWhileItWaitsEndsIt) {
    cloud.set_scenario("hang");
    MapEnvironment environment = environment_with_secrets();
    ChildRequestsOptions options;
    options.environment = &environment;
    const ChildRequests child = requests(options);
    const auto secrets_in = [](pid_t pid) {
        const std::string proc = "/proc/" + std::to_string(pid);
        const std::string seen =
            test::proc_text(proc + "/cmdline") + test::proc_text(proc + "/environ");
        return seen.find(fake::DEMO_TOKEN) != std::string::npos ||
               seen.find(fake::DEMO_PASSWORD) != std::string::npos ||
               seen.find("KORVNTA_TOKEN=") != std::string::npos;
    };

    // Stopped while it waits.
    std::jthread holder([&child](std::stop_token stop) { child.start_ahead(stop); });
    std::optional<pid_t> pid = waiting_child(child, 10s);
    ASSERT_TRUE(pid.has_value());
    EXPECT_FALSE(secrets_in(*pid));
    holder.request_stop();
    holder.join();
    EXPECT_TRUE(gone(*pid)) << "the waiting child was left";
    EXPECT_FALSE(child.waiting_pid().has_value());

    // Taken by a request that hangs, then read again; the request's stop ends it.
    holder = std::jthread([&child](std::stop_token stop) { child.start_ahead(stop); });
    pid = waiting_child(child, 10s);
    ASSERT_TRUE(pid.has_value());
    std::stop_source stop;
    bool cancelled = false;
    std::thread refresh([&] {
        try {
            child.refresh(inputs, stop.get_token(), {});
        } catch (const Cancelled&) {
            cancelled = true;
        } catch (const std::exception&) {
        }
    });
    // The request has left its input once the child no longer waits there.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (waits_on_input(*pid) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(waits_on_input(*pid));
    EXPECT_FALSE(secrets_in(*pid));
    stop.request_stop();
    refresh.join();
    holder.join();
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(gone(*pid));
}

TEST_F(ChildCloud, AChildThatWaitsEndsWhenItsInputEndsOrTheThreadThatStartedItEnds) {
    ChildOptions options;
    options.argv = {KORVANTA_BINARY, std::string(CHILD_COMMAND)};
    options.environment = environment_without_credentials(process_environment());
    options.working_directory = "/";
    options.drop_errors = true;
    options.input_later = true;

    // Its input ends with nothing on it: it goes, quietly.
    StartedChild quiet = start_child(options);
    ASSERT_TRUE(quiet.started());
    const ChildResult ended = finish_child(quiet, options, {});
    EXPECT_EQ(ended.kind, ChildResult::Kind::Exited);
    EXPECT_NE(ended.code, 0);
    EXPECT_EQ(ended.output, "");

    // Its parent, the thread that started it, ends: so does it.
    std::promise<StartedChild> started;
    std::promise<void> end_thread;
    std::thread parent([&] {
        started.set_value(start_child(options));
        end_thread.get_future().wait();
    });
    StartedChild orphan = started.get_future().get();
    ASSERT_TRUE(orphan.started());
    const pid_t pid = orphan.pid();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!waits_on_input(pid) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);  // its parent-death signal is set before it reads
    }
    end_thread.set_value();
    parent.join();
    siginfo_t info{};
    ASSERT_TRUE(wait_for_end(pid, &info));
    EXPECT_EQ(info.si_code, CLD_KILLED);
    EXPECT_EQ(info.si_status, SIGKILL);
}

TEST_F(ChildCloud, AChildKilledFromOutsideIsTheRefreshsFailure) {
    cloud.set_scenario("hang");
    const ChildRequests child = requests();
    std::optional<std::string> failure;
    std::thread refresh([&] {
        try {
            child.refresh(inputs, {}, {});
        } catch (const std::exception& e) {
            failure = e.what();
        }
    });
    const std::optional<pid_t> pid = find_child(10s);
    if (pid) {
        ::kill(*pid, SIGKILL);  // a sanitizer would turn a SIGSEGV into an exit status
    }
    refresh.join();
    ASSERT_TRUE(pid.has_value());
    EXPECT_EQ(failure, "фоновый процесс прерван сигналом 9 (SIGKILL)");
}

// A stand-in for the program: a shell script given the hidden subcommand as the child is.
struct StandIn : ::testing::Test {
    test::TempDir dir;

    fs::path script(const std::string& body) const {
        fs::path path = dir.write("child.sh", "#!/bin/sh\n" + body + "\n");
        ::chmod(path.c_str(), 0700);
        return path;
    }
    ChildRequests requests(const fs::path& program, ChildRequestsOptions options = {}) const {
        options.program = program;
        return ChildRequests(dir.path() / "cache.db", options);
    }
    static RefreshInputs inputs() {
        RefreshInputs in;
        in.credentials.password = "hunter2-secret";
        in.credentials.static_token = "tok-secret-1234";
        return in;
    }
    // What the refresh threw, or "" when it returned.
    static std::string refresh_failure(const ChildRequests& child) {
        try {
            child.refresh(inputs(), {}, {});
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
};

TEST_F(StandIn, EveryWayAChildCanFailEndsTheRefreshWithItsText) {
    const std::string broken = "фоновый процесс прислал неверный ответ";
    const std::string done = R"({"done":null,"upkeep":null})";
    const std::string ready = R"({"ready":)" + wire::to_json(DashboardData{}).dump() + "}";
    struct Case {
        const char* name;
        std::string body;
        std::string failure;
    };
    const std::vector<Case> cases{
        {"an exit status", "cat >/dev/null; exit 3", "фоновый процесс завершился с кодом 3"},
        {"a crash", "kill -SEGV $$", "фоновый процесс прерван сигналом 11 (SIGSEGV)"},
        {"garbage", "echo 'Segmentation fault'", broken},
        {"nothing at all", "cat >/dev/null", broken},
        {"the figures and no end", "echo '" + ready + "'", broken},
        {"the end cut short", "printf '%s' '" + ready + "\n" + done + "'", broken},
        {"an end without figures", "echo '" + done + "'", broken},
        {"a line after the end", "echo '" + ready + "'; echo '" + done + "'; echo more", broken},
        {"the figures twice", "echo '" + ready + "'; echo '" + ready + "'; echo '" + done + "'",
         broken},
        {"figures that are not", R"(echo '{"ready":{"offline":1}}'; echo ')" + done + "'", broken},
        {"a message of another shape", R"(echo '{"done":null}')", broken},
        {"a deep nest",
         "printf '{\"ready\":'; head -c 100000 /dev/zero | tr '\\0' '['; "
         "head -c 100000 /dev/zero | tr '\\0' ']'; echo '}'; echo '" +
             done + "'",
         broken},
        {"its own failure, a secret masked",
         R"(echo '{"error":"Billing: 401 hunter2-secret","upkeep":null}')", "Billing: 401 ***"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(refresh_failure(requests(script(c.body))), c.failure) << c.name;
    }
    // And a good answer from the same stand-in passes, so that each case above fails for its
    // own fault.
    EXPECT_EQ(refresh_failure(requests(script("echo '" + ready + "'; echo '" + done + "'"))), "");
}

TEST_F(StandIn, AnAnswerAboveTheLimitATimeOutAndNoProgramAreFailuresToo) {
    ChildRequestsOptions small;
    small.answer_limit = std::size_t{1} << 20U;
    EXPECT_EQ(refresh_failure(requests(script("head -c 3000000 /dev/zero"), small)),
              "ответ фонового процесса больше 1 МиБ");

    ChildRequestsOptions quick;
    quick.time_limit = 300ms;
    EXPECT_EQ(refresh_failure(requests(script("exec sleep 30"), quick)),
              "фоновый процесс не ответил за 1 с и остановлен");

    EXPECT_EQ(
        refresh_failure(requests(dir.path() / "missing")).rfind("фоновый процесс не запущен: ", 0),
        0U);
}

// A child started ahead that crashes once it has the request fails that request, as a child
// started for it does: it is not taken for one that died while it waited, and not run again.
TEST_F(StandIn, AChildStartedAheadThatCrashesOnTheRequestFailsIt) {
    const fs::path runs = dir.path() / "runs";
    const ChildRequests child = requests(script("read -r first; echo run >> '" + runs.string() +
                                                "'; read -r request; kill -SEGV $$"));
    std::jthread holder([&child](std::stop_token stop) { child.start_ahead(stop); });
    ASSERT_TRUE(waiting_child(child, 10s).has_value());
    EXPECT_EQ(refresh_failure(child), "фоновый процесс прерван сигналом 11 (SIGSEGV)");
    holder.join();
    EXPECT_EQ(test::proc_text(runs), "run\n");
}

TEST_F(StandIn, TheRequestReachesTheChildOnItsInputOnly) {
    // The stand-in keeps what it was given, then answers as a child does.
    const fs::path kept = dir.path() / "request.json";
    const std::string answer =
        R"({"done":)" + wire::to_json(DashboardData{}).dump() +
        R"(,"upkeep":{"last_backfill":null,"backfill_pending":true,"prune_pending":false}})";
    const ChildRequests child =
        requests(script("cat > '" + kept.string() + "'; echo '" + answer + "'"));
    EXPECT_EQ(refresh_failure(child), "");
    // First what a child may do before its request, nothing of the account in it; then the
    // request.
    const std::string input = test::proc_text(kept);
    const std::size_t first_end = input.find('\n');
    ASSERT_NE(first_end, std::string::npos) << input;
    EXPECT_EQ(nlohmann::json::parse(input.substr(0, first_end)),
              (nlohmann::json{{"store", (dir.path() / "cache.db").string()}}));
    const wire::Request request =
        wire::request_from_json(nlohmann::json::parse(input.substr(first_end + 1)));
    EXPECT_EQ(request.kind, wire::RequestKind::refresh);
    EXPECT_EQ(request.inputs.credentials.password, "hunter2-secret");
    EXPECT_EQ(request.store, dir.path() / "cache.db");
    EXPECT_FALSE(request.upkeep.backfill_pending);
    // The upkeep's memory goes on to the next child.
    EXPECT_EQ(refresh_failure(child), "");
    const std::string again = test::proc_text(kept);
    EXPECT_TRUE(wire::request_from_json(nlohmann::json::parse(again.substr(again.find('\n') + 1)))
                    .upkeep.backfill_pending);
}

}  // namespace
}  // namespace korvanta::services

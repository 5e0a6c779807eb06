// `status --format prometheus -o` as monitoring reads it: the node exporter's textfile
// collector serves the file, a Prometheus of the test's own scrapes it every second and loads
// the project's alerting rules, and the Grafana dashboard's expressions run against it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/tmux_harness.hpp"
#include "fake_cloud.hpp"
#include "support/exposition.hpp"
#include "support/pty.hpp"
#include "support/tempdir.hpp"

extern char** environ;

namespace korvanta {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using e2e::eventually;

constexpr const char* PROMETHEUS = "/usr/bin/prometheus";
constexpr const char* NODE_EXPORTER = "/usr/bin/prometheus-node-exporter";

// Ports on 127.0.0.1 that were free a moment ago, all different (each held until every one
// is chosen); empty when the loopback cannot be bound.
std::vector<int> free_loopback_ports(std::size_t count) {
    std::vector<int> fds;
    std::vector<int> ports;
    for (std::size_t i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            break;
        }
        fds.push_back(fd);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            break;
        }
        ports.push_back(ntohs(address.sin_port));
    }
    for (const int fd : fds) {
        ::close(fd);
    }
    return ports.size() == count ? ports : std::vector<int>{};
}

// A server of the test's own: its output goes to a log file; it is stopped (TERM, then KILL
// past a deadline) and reaped on destruction.
class Daemon {
  public:
    Daemon(const std::vector<std::string>& argv, const fs::path& log) : log_(log) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        std::vector<char*> args;
        for (const std::string& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        std::string path = "PATH=/usr/bin:/bin";
        char* env[] = {path.data(), nullptr};
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Daemon() {
        if (pid_ <= 0) {
            return;
        }
        ::kill(pid_, SIGTERM);
        int status = 0;
        const bool ended = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) != 0; }, 10s);
        if (!ended) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
    }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    bool started() const { return pid_ > 0; }
    // Whether it has not ended by itself (an end is reaped here, once).
    bool running() {
        if (pid_ <= 0 || ended_) {
            return false;
        }
        int status = 0;
        ended_ = ::waitpid(pid_, &status, WNOHANG) == pid_;
        return !ended_;
    }
    std::string log() const {
        std::ifstream in(log_);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

  private:
    fs::path log_;
    pid_t pid_ = -1;
    bool ended_ = false;
};

// One GET of the Prometheus HTTP API; a JSON null when it gave no readable answer.
json api_get(int port, const std::string& path, const httplib::Params& params = {}) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(2s);
    client.set_read_timeout(5s);
    const auto reply = client.Get(path, params, httplib::Headers{});
    if (!reply) {
        return nullptr;
    }
    return json::parse(reply->body, nullptr, false);
}

// The series key a sample is compared by: its name and labels, less what the scrape adds.
std::string series_key(const std::string& name, const json& labels) {
    std::string key = name;
    for (const auto& [label, value] : labels.items()) {
        if (label != "__name__" && label != "instance" && label != "job") {
            key += "," + label + "=" + value.get<std::string>();
        }
    }
    return key;
}

// Every panel query of the dashboard, with Grafana's own variables as a panel of an hour's
// range at a 15-second step would have them.
std::vector<std::string> dashboard_expressions(const fs::path& file) {
    std::ifstream in(file);
    const json dashboard = json::parse(in);
    std::vector<std::string> out;
    for (const json& panel : dashboard.at("panels")) {
        for (const json& target : panel.value("targets", json::array())) {
            std::string expr = target.at("expr");
            for (const auto& [name, value] :
                 {std::pair{"$__rate_interval", "1m"}, std::pair{"$__interval", "15s"},
                  std::pair{"$__range", "1h"}}) {
                for (std::size_t at; (at = expr.find(name)) != std::string::npos;) {
                    expr.replace(at, std::string_view(name).size(), value);
                }
            }
            out.push_back(expr);
        }
    }
    return out;
}

TEST(MonitoringE2e, TheRealEngineScrapesEveryGaugeLoadsTheRulesAndRunsTheDashboard) {
    for (const char* binary : {PROMETHEUS, NODE_EXPORTER}) {
        ASSERT_TRUE(fs::exists(binary)) << binary << " is missing: ./dev installs it";
    }
    const std::vector<int> ports = free_loopback_ports(2);
    if (ports.empty()) {
        GTEST_SKIP() << "no loopback address to listen on here";
    }
    const int exporter_port = ports[0];
    const int prometheus_port = ports[1];

    test::TempHome home;
    const test::TempDir work;
    const fs::path textfiles = work.path() / "textfile";
    fs::create_directories(textfiles);
    fs::create_directories(work.path() / "tsdb");

    fake::FakeCloudOptions cloud_options;
    cloud_options.keep_alive_seconds = 0;
    fake::FakeCloud cloud(cloud_options);
    cloud.start();
    test::Environment env = home.env();
    env["LANG"] = "C.UTF-8";
    env["KORVNTA_API_URL"] = cloud.base_url();
    env["KORVNTA_IDENTITY_URL"] = cloud.identity_url();
    env["KORVNTA_TOKEN"] = fake::DEMO_TOKEN;
    env["KORVNTA_SERVICE_USER"] = fake::DEMO_USER;
    env["KORVNTA_PASSWORD"] = fake::DEMO_PASSWORD;
    env["KORVNTA_PROJECT_ID"] = fake::DEMO_PROJECT;
    env["KORVNTA_DOMAIN_ID"] = fake::DEMO_DOMAIN;
    const fs::path prom_file = textfiles / "korvanta.prom";
    const test::RunResult status =
        test::run_program({KORVANTA_BINARY, "status", "--refresh", "--format", "prometheus", "-o",
                           prom_file.string()},
                          env, {home.work(), std::nullopt});
    ASSERT_EQ(status.exit_code, 0) << status.err;
    std::ifstream prom_in(prom_file);
    std::ostringstream prom_text;
    prom_text << prom_in.rdbuf();
    const json families = test::parse_exposition(prom_text.str());
    ASSERT_TRUE(families.contains("korvanta_key_spend_rub")) << prom_text.str();

    const fs::path source(KORVANTA_SOURCE_DIR);
    const fs::path config = work.write("prometheus.yml", R"(global:
  scrape_interval: 1s
  evaluation_interval: 1s
rule_files:
  - )" + (source / "contrib/prometheus/korvanta.rules.yml").string() +
                                                             R"(
scrape_configs:
  - job_name: node
    static_configs:
      - targets: ['127.0.0.1:)" + std::to_string(exporter_port) +
                                                             "']\n");

    Daemon exporter({NODE_EXPORTER, "--collector.disable-defaults", "--collector.textfile",
                     "--collector.textfile.directory=" + textfiles.string(),
                     "--web.listen-address=127.0.0.1:" + std::to_string(exporter_port)},
                    work.path() / "exporter.log");
    Daemon prometheus(
        {PROMETHEUS, "--config.file=" + config.string(),
         "--storage.tsdb.path=" + (work.path() / "tsdb").string(),
         "--web.listen-address=127.0.0.1:" + std::to_string(prometheus_port), "--log.level=warn"},
        work.path() / "prometheus.log");
    ASSERT_TRUE(exporter.started() && prometheus.started());

    // Up, the exporter's target scraped healthy, and the file's figures stored.
    json target;
    const bool scraped = eventually(
        [&] {
            if (!prometheus.running() || !exporter.running()) {
                return true;  // reported below
            }
            const json targets = api_get(prometheus_port, "/api/v1/targets");
            if (!targets.is_object() || targets["data"]["activeTargets"].empty()) {
                return false;
            }
            target = targets["data"]["activeTargets"][0];
            return target["health"] == "up";
        },
        20s);
    ASSERT_TRUE(scraped && prometheus.running() && exporter.running()) << target.dump() << "\n"
                                                                       << prometheus.log() << "\n"
                                                                       << exporter.log();

    json stored;
    ASSERT_TRUE(eventually(
        [&] {
            stored = api_get(prometheus_port, "/api/v1/query",
                             {{"query", R"({__name__=~"korvanta_.+",job="node"})"}});
            return stored.is_object() && !stored["data"]["result"].empty();
        },
        20s))
        << stored.dump();
    std::map<std::string, double> scraped_values;
    for (const json& series : stored["data"]["result"]) {
        scraped_values[series_key(series["metric"]["__name__"], series["metric"])] =
            std::stod(series["value"][1].get<std::string>());
    }
    // Every gauge of the file with its value, no more and no fewer series.
    std::map<std::string, double> file_values;
    for (const auto& [name, family] : families.items()) {
        for (const json& sample : family["samples"]) {
            file_values[series_key(name, sample["labels"])] = sample["value"].get<double>();
        }
    }
    EXPECT_GT(file_values.size(), 20u);
    ASSERT_EQ(scraped_values.size(), file_values.size()) << stored.dump();
    for (const auto& [key, value] : file_values) {
        ASSERT_TRUE(scraped_values.contains(key)) << key;
        EXPECT_DOUBLE_EQ(scraped_values[key], value) << key;
    }

    // The rules load and, once evaluated, every one is healthy.
    json rules;
    ASSERT_TRUE(eventually(
        [&] {
            rules = api_get(prometheus_port, "/api/v1/rules");
            if (!rules.is_object() || rules["data"]["groups"].empty()) {
                return false;
            }
            for (const json& rule : rules["data"]["groups"][0]["rules"]) {
                if (rule["health"] != "ok") {
                    return false;
                }
            }
            return true;
        },
        20s))
        << rules.dump();
    EXPECT_EQ(rules["data"]["groups"][0]["rules"].size(), 9u) << rules.dump();

    // Each panel's expression evaluates, its result of the kind a panel can draw, and shows
    // something wherever the file has every gauge it reads (a first refresh knows no last
    // hour, say).
    const auto expressions = dashboard_expressions(source / "contrib/grafana/korvanta.json");
    EXPECT_GE(expressions.size(), 8u);
    const std::regex gauge_name("korvanta_[a-z0-9_]+");
    for (const std::string& expr : expressions) {
        EXPECT_EQ(expr.find('$'), std::string::npos) << expr;
        const json answer = api_get(prometheus_port, "/api/v1/query", {{"query", expr}});
        EXPECT_EQ(answer.value("status", ""), "success") << expr << "\n" << answer.dump();
        EXPECT_EQ(answer["data"].value("resultType", ""), "vector") << expr;
        bool all_known = true;
        for (auto it = std::sregex_iterator(expr.begin(), expr.end(), gauge_name);
             it != std::sregex_iterator(); ++it) {
            all_known = all_known && families.contains(it->str());
        }
        if (all_known) {
            EXPECT_FALSE(answer["data"]["result"].empty()) << expr << "\n" << answer.dump();
        }
    }
}

}  // namespace
}  // namespace korvanta

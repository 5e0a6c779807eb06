// This build directory installed into a temporary prefix and packaged for Debian, and the
// program run from where it landed: without libcurl for what sends nothing, with it for a request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fake_cloud.hpp"
#include "support/pty.hpp"
#include "support/tempdir.hpp"

namespace korvanta {
namespace {

namespace fs = std::filesystem;
using test::Environment;
using test::RunResult;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string VERSION_LINE = std::string("korvanta-ml-tui ") + KORVANTA_VERSION + "\n";

// The build directory: the program is built at its top.
fs::path build_dir() {
    return fs::path(KORVANTA_BINARY).parent_path();
}

class InstallTest : public ::testing::Test {
  protected:
    Environment env() const {
        Environment result = home_.env();
        result["LANG"] = "C.UTF-8";
        return result;
    }
    RunResult run(const std::vector<std::string>& argv, const Environment& extra = {}) const {
        Environment environment = env();
        for (const auto& [name, value] : extra) {
            environment[name] = value;
        }
        // Packaging runs dpkg-shlibdeps over the whole binary: far longer than a command.
        return test::run_program(argv, environment, {home_.work(), {}, std::chrono::minutes(5)});
    }
    // Installs the build into prefix_ and returns the installed program.
    fs::path install() const {
        const RunResult result =
            run({KORVANTA_CMAKE, "--install", build_dir(), "--prefix", prefix_.path()});
        EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
        return prefix_.path() / "bin" / "korvanta-ml-tui";
    }

    test::TempHome home_;
    test::TempDir prefix_;
};

TEST_F(InstallTest, InstalledProgramRunsFromThePrefixWithoutLoadingTheNetworkStack) {
    const fs::path binary = install();
    EXPECT_TRUE(fs::exists(prefix_.path() / "share" / "doc" / "korvanta-ml-tui" / "README.md"));

    const struct {
        std::vector<std::string> args;
        int exit_code;
        std::string says;  // on standard output, or on standard error among the loader's lines
    } cases[] = {
        {{"--version"}, 0, VERSION_LINE},
        {{"config", "--show"}, 0, "API base URL:     https://api.korvanta.cloud\n"},
        {{"config", "--path"}, 0, "config dir: " + home_.config_dir().string() + "\n"},
        {{"export", "-o", (home_.work() / "history.json").string()},
         0,
         "Экспортировано: " + (home_.work() / "history.json").string() + "\n"},
        // Nothing stored yet: the status line has nothing to show.
        {{"status"}, 1, "Нет сохранённых данных."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> argv{binary};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // The dynamic loader names every library it starts; libcurl and its TLS stack must
        // not be among them for a command that sends nothing.
        const RunResult result = run(argv, {{"LD_DEBUG", "libs"}});
        EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
        EXPECT_THAT(result.out + result.err, HasSubstr(c.says));
        EXPECT_THAT(result.err, HasSubstr("calling init: "));
        EXPECT_THAT(result.err, Not(HasSubstr("libcurl")));
        EXPECT_THAT(result.err, Not(HasSubstr("libssl")));
        // SQLite and the terminal library are in the binary: the loader starts libc alone.
        if (KORVANTA_STATIC_LIBS) {
            for (const char* library : {"libsqlite3", "libncurses", "libtinfo"}) {
                EXPECT_THAT(result.err, Not(HasSubstr(library)));
            }
        }
    }
}

TEST_F(InstallTest, InstalledProgramLoadsLibcurlForItsFirstRequest) {
    fake::FakeCloudOptions options;
    options.keep_alive_seconds = 0;
    fake::FakeCloud cloud(options);
    cloud.start();
    const fs::path binary = install();

    const RunResult result =
        run({binary, "status", "--refresh"}, {{"LD_DEBUG", "libs"},
                                              {"KORVNTA_API_URL", cloud.base_url()},
                                              {"KORVNTA_IDENTITY_URL", cloud.identity_url()},
                                              {"KORVNTA_TOKEN", fake::DEMO_TOKEN},
                                              {"KORVNTA_SERVICE_USER", fake::DEMO_USER},
                                              {"KORVNTA_PASSWORD", fake::DEMO_PASSWORD},
                                              {"KORVNTA_PROJECT_ID", fake::DEMO_PROJECT},
                                              {"KORVNTA_DOMAIN_ID", fake::DEMO_DOMAIN}});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr(" ₽"));
    EXPECT_THAT(result.err, HasSubstr("calling init: /"));
    EXPECT_THAT(result.err, HasSubstr("/libcurl.so.4"));
    // One whole refresh: two billing requests, the login and four gateway requests; then,
    // the day's first, billing's read of the past days.
    EXPECT_EQ(cloud.request_count(), 8u);
}

TEST_F(InstallTest, DebianPackageDependsOnTheRuntimeLibrariesAndRunsUnpacked) {
    const test::TempDir dir;
    const RunResult pack = run({KORVANTA_CPACK, "-G", "DEB", "--config",
                                build_dir() / "CPackConfig.cmake", "-B", dir.path() / "out"});
    ASSERT_EQ(pack.exit_code, 0) << pack.out << pack.err;
    std::vector<fs::path> packages;
    for (const auto& entry : fs::directory_iterator(dir.path() / "out")) {
        if (entry.path().extension() == ".deb") {
            packages.push_back(entry.path());
        }
    }
    ASSERT_EQ(packages.size(), 1u) << pack.out;
    const fs::path deb = packages.front();

    const RunResult depends = run({"/usr/bin/dpkg-deb", "--field", deb, "Depends"});
    ASSERT_EQ(depends.exit_code, 0) << depends.err;
    // What the binary links, found by dpkg-shlibdeps, and libcurl, which it opens by name.
    // SQLite and ncurses linked in are no dependency: a package of their own would only be
    // installed for nothing, or (kept) loaded by nobody.
    for (const char* package : {"libc6", "libcurl4 (>= 7.87.0)", "ca-certificates"}) {
        EXPECT_THAT(depends.out, HasSubstr(package));
    }
    for (const char* package : {"libsqlite3", "libncurses", "libtinfo"}) {
        if (KORVANTA_STATIC_LIBS) {
            EXPECT_THAT(depends.out, Not(HasSubstr(package)));
        } else {
            EXPECT_THAT(depends.out, HasSubstr(package));
        }
    }

    const RunResult unpack = run({"/usr/bin/dpkg-deb", "--extract", deb, dir.path() / "root"});
    ASSERT_EQ(unpack.exit_code, 0) << unpack.err;
    const RunResult version =
        run({dir.path() / "root" / "usr" / "bin" / "korvanta-ml-tui", "--version"});
    EXPECT_EQ(version.exit_code, 0) << version.err;
    EXPECT_EQ(version.out, VERSION_LINE);
}

}  // namespace
}  // namespace korvanta

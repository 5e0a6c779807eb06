// This build directory installed into a temporary prefix and packaged for Debian, and the
// program run from where it landed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/pty.hpp"
#include "support/tempdir.hpp"

namespace korvanta {
namespace {

namespace fs = std::filesystem;
using test::Environment;
using test::RunResult;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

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
        environment.insert(extra.begin(), extra.end());
        // Packaging runs dpkg-shlibdeps over the whole binary: far longer than a command.
        return test::run_program(argv, environment, {home_.work(), {}, std::chrono::minutes(5)});
    }

    test::TempHome home_;
};

TEST_F(InstallTest, InstalledProgramRunsFromThePrefixWithoutLoadingTheNetworkStack) {
    const test::TempDir prefix;
    const RunResult install =
        run({KORVANTA_CMAKE, "--install", build_dir(), "--prefix", prefix.path()});
    ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
    const fs::path binary = prefix.path() / "bin" / "korvanta-ml-tui";
    EXPECT_TRUE(fs::exists(prefix.path() / "share" / "doc" / "korvanta-ml-tui" / "README.md"));

    const struct {
        std::vector<std::string> args;
        std::string out;  // the start of standard output
    } cases[] = {
        {{"--version"}, VERSION_LINE},
        {{"config", "--show"}, "API base URL:     https://api.korvanta.cloud\n"},
        {{"config", "--path"}, "config dir: " + home_.config_dir().string() + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> argv{binary};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // The dynamic loader names every library it starts; libcurl and its TLS stack must
        // not be among them for a command that sends nothing.
        const RunResult result = run(argv, {{"LD_DEBUG", "libs"}});
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_THAT(result.out, StartsWith(c.out));
        EXPECT_THAT(result.err, HasSubstr("calling init: "));
        EXPECT_THAT(result.err, Not(HasSubstr("libcurl")));
        EXPECT_THAT(result.err, Not(HasSubstr("libssl")));
    }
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
    for (const char* package :
         {"libc6", "libsqlite3-0", "libtinfo6", "libcurl4 (>= 7.87.0)", "ca-certificates"}) {
        EXPECT_THAT(depends.out, HasSubstr(package));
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

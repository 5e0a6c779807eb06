// The developer's entry script: its help, the layout check that `./dev test` runs before
// anything is built, and the clang-tidy check.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/pty.hpp"
#include "support/tempdir.hpp"

namespace korvanta {
namespace {

namespace fs = std::filesystem;
using test::RunResult;

const fs::path SOURCE_DIR = KORVANTA_SOURCE_DIR;

TEST(DevScript, HelpShowsTheUsageCommentAndNothingElse) {
    const test::TempHome home;
    const RunResult result = test::run_program({(SOURCE_DIR / "dev").string(), "help"}, home.env());
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out.rfind("The one entry point", 0), 0u) << result.out;
    EXPECT_NE(result.out.find("./dev format [--check]"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("set -euo pipefail"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find('#'), std::string::npos) << result.out;
}

TEST(DevScript, AnUnformattedSourceFailsTheLayoutCheckAndTheTestsBeforeAnyBuild) {
    // A checkout of its own (the script, the layout rules, the package list it reads), once
    // as a git work tree and once as an unpacked source tarball, which has no git at all.
    for (const bool with_git : {true, false}) {
        SCOPED_TRACE(with_git ? "git work tree" : "no git");
        const test::TempHome home;
        const fs::path repo = home.work();
        for (const char* name : {"dev", ".clang-format", "debian-packages.txt"}) {
            fs::copy(SOURCE_DIR / name, repo / name);
        }
        test::write_file(repo / "src" / "laid_out.hpp", "int twice(int x);\n");
        test::write_file(repo / "src" / "squeezed.cpp", "int twice(int x) { return 2*x; }\n");
        const auto run = [&](std::vector<std::string> argv) {
            return test::run_program(argv, home.env(), {repo, std::nullopt});
        };
        if (with_git) {
            ASSERT_EQ(run({"/usr/bin/git", "init", "-q"}).exit_code, 0);
            ASSERT_EQ(run({"/usr/bin/git", "add", "."}).exit_code, 0);
        }
        const std::string dev = (repo / "dev").string();

        const RunResult check = run({dev, "format", "--check"});
        EXPECT_NE(check.exit_code, 0);
        EXPECT_NE(check.err.find("src/squeezed.cpp"), std::string::npos) << check.err;
        EXPECT_EQ(check.err.find("laid_out.hpp"), std::string::npos) << check.err;

        const RunResult tests = run({dev, "test"});
        EXPECT_NE(tests.exit_code, 0);
        EXPECT_NE(tests.err.find("src/squeezed.cpp"), std::string::npos) << tests.err;
        EXPECT_EQ(tests.err.find("==> build"), std::string::npos) << tests.err;

        ASSERT_EQ(run({dev, "format"}).exit_code, 0);
        const RunResult formatted = run({dev, "format", "--check"});
        EXPECT_EQ(formatted.exit_code, 0) << formatted.err;
        EXPECT_EQ(test::read_file(repo / "src" / "squeezed.cpp"),
                  "int twice(int x) {\n    return 2 * x;\n}\n");
    }
}

TEST(DevScript, TidyFailsOnAFindingOfTheChosenChecksAlsoInFuzzAndBenchSources) {
    // A checkout without git and a compile database of its own, as the dev build writes one:
    // the sources are found under their folders, their commands in build/dev.
    const test::TempHome home;
    const fs::path repo = home.work();
    for (const char* name : {"dev", ".clang-tidy", "debian-packages.txt"}) {
        fs::copy(SOURCE_DIR / name, repo / name);
    }
    const auto write_sources = [&](const std::string& fuzz, const std::string& bench) {
        test::write_file(repo / "fuzz" / "fuzz_twice.cpp", fuzz);
        test::write_file(repo / "bench" / "twice_bench.cpp", bench);
        test::write_file(repo / "src" / "clean.cpp", "int twice(int x) {\n    return 2 * x;\n}\n");
    };
    // A body without braces, and two branches that do the same (bugprone-branch-clone).
    write_sources("int sign(int x) {\n    if (x < 0)\n        return -1;\n    return 1;\n}\n",
                  "int same(int x) {\n    if (x < 0) {\n        return x;\n    } else {\n"
                  "        return x;\n    }\n}\n");
    std::string database = "[";
    for (const char* file : {"fuzz/fuzz_twice.cpp", "bench/twice_bench.cpp", "src/clean.cpp"}) {
        database += std::string(database.size() > 1 ? "," : "") + "{\"directory\": \"" +
                    repo.string() + "\", \"file\": \"" + (repo / file).string() +
                    "\", \"command\": \"c++ -std=c++20 -c " + file + "\"}";
    }
    test::write_file(repo / "build" / "dev" / "compile_commands.json", database + "]\n");
    const std::string dev = (repo / "dev").string();
    const auto tidy = [&] {
        return test::run_program({dev, "tidy"}, home.env(), {repo, std::nullopt});
    };

    const RunResult found = tidy();
    EXPECT_NE(found.exit_code, 0);
    EXPECT_NE(found.err.find("fuzz/fuzz_twice.cpp:2:"), std::string::npos) << found.err;
    EXPECT_NE(found.err.find("[readability-braces-around-statements"), std::string::npos)
        << found.err;
    EXPECT_NE(found.err.find("bench/twice_bench.cpp:2:"), std::string::npos) << found.err;
    EXPECT_NE(found.err.find("[bugprone-branch-clone"), std::string::npos) << found.err;
    EXPECT_EQ(found.err.find("clean.cpp"), std::string::npos) << found.err;

    write_sources("int sign(int x) {\n    return x < 0 ? -1 : 1;\n}\n",
                  "int same(int x) {\n    return x;\n}\n");
    const RunResult clean = tidy();
    EXPECT_EQ(clean.exit_code, 0) << clean.err;
}

}  // namespace
}  // namespace korvanta

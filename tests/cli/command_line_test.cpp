// The lean parser, which builds only the command the line names, against the full one: every
// line reads as the same command with the same values, or ends with the same output and status.
#include "cli/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/services/refresh_child.hpp"

namespace korvanta::cli {
namespace {

CommandLine parse(const std::vector<std::string>& args, ParserBuild build) {
    std::vector<const char*> argv{"korvanta-ml-tui"};
    for (const std::string& arg : args) {
        argv.push_back(arg.c_str());
    }
    return parse_command_line(static_cast<int>(argv.size()), argv.data(), build);
}

std::string joined(const std::vector<std::string>& args) {
    std::string out;
    for (const std::string& arg : args) {
        out += (out.empty() ? "" : " ") + arg;
    }
    return out.empty() ? "(nothing)" : out;
}

void expect_same(const CommandLine& lean, const CommandLine& full) {
    EXPECT_EQ(lean.command, full.command);
    EXPECT_EQ(lean.config.path, full.config.path);
    EXPECT_EQ(lean.config.show, full.config.show);
    EXPECT_EQ(lean.config.non_interactive, full.config.non_interactive);
    EXPECT_EQ(lean.export_format, full.export_format);
    EXPECT_EQ(lean.export_output, full.export_output);
    EXPECT_EQ(lean.status.refresh, full.status.refresh);
    EXPECT_EQ(lean.status.format, full.status.format);
    EXPECT_EQ(lean.status.output, full.status.output);
    EXPECT_EQ(lean.check.refresh, full.check.refresh);
    EXPECT_EQ(lean.check.warning, full.check.warning);
    EXPECT_EQ(lean.check.critical, full.check.critical);
    EXPECT_EQ(lean.check.max_age, full.check.max_age);
    EXPECT_EQ(lean.exit_status, full.exit_status);
    EXPECT_EQ(lean.out, full.out);
    EXPECT_EQ(lean.err, full.err);
    EXPECT_EQ(lean.check_usage_error, full.check_usage_error);
}

TEST(CommandLine, TheLeanParserReadsEveryLineAsTheFullOneDoes) {
    const std::string child(services::CHILD_COMMAND);
    const struct {
        std::vector<std::string> args;
        bool lean;  // whether the lean parser answers it itself
    } cases[] = {
        // The one-shot commands, as scripts and status bars run them.
        {{"--version"}, true},
        {{"config", "--show"}, true},
        {{"config", "--path", "--non-interactive"}, true},
        {{"status"}, true},
        {{"status", "--refresh", "--format", "waybar", "-o", "bar.json"}, true},
        {{"status", "--format=tmux", "--output=x"}, true},
        {{"export", "-o", "out.csv", "--format", "csv"}, true},
        {{"check", "--warning", "80", "--critical=95", "--max-age", "5", "--refresh"}, true},
        {{"doctor"}, true},
        {{"run"}, true},
        // The version whatever follows it.
        {{"--version", "status"}, true},
        {{"bogus", "--version"}, true},
        // An option's value that is a command's name: the other command is typed too.
        {{"export", "-o", "status"}, false},
        {{"export", "--output=status"}, true},
        {{"status", "-o", "check", "--format", "json"}, false},
        {{"export", "--format", "status"}, false},
        // The command's own name again.
        {{"status", "-o", "status"}, true},
        {{"status", "status"}, false},
        // Help at each level, before and after the command.
        {{}, false},
        {{"--help"}, false},
        {{"-h", "check"}, false},
        {{"--help", "status"}, false},
        {{"config", "--help"}, false},
        {{"export", "-h"}, false},
        {{"status", "--format", "json", "--help"}, false},
        {{"check", "--help"}, false},
        {{"doctor", "--help"}, false},
        {{"run", "-h"}, false},
        // Unknown and misspelled commands and options, extra arguments, "--".
        {{"bogus"}, false},
        {{"stauts"}, false},
        {{"Status"}, false},
        {{"--bogus"}, false},
        {{"status", "--formt", "json"}, false},
        {{"status", "-x"}, false},
        {{"config", "doctor"}, false},
        {{"run", "extra"}, false},
        {{"export", "-o", "out", "extra"}, false},
        {{"--", "status"}, true},
        {{"status", "--", "json"}, false},
        {{"export", "--", "-o", "x"}, false},
        {{"status", "--version"}, false},
        {{"--version=maybe"}, false},
        {{child, "extra"}, false},
        // Values missing, refused or given twice.
        {{"status", "--format"}, false},
        {{"status", "--output="}, false},
        {{"status", "--refresh", "-o"}, false},
        {{"status", "--format", "yaml"}, false},
        {{"status", "--format", "json", "--format", "text"}, false},
        {{"status", "--refresh=x1"}, false},
        {{"export", "--format", "-o"}, false},
        {{"config", "--path=maybe"}, false},
        // Check's usage errors in its monitoring convention.
        {{"check", "--bogus"}, false},
        {{"check", "--warning"}, false},
        {{"check", "--max-age", "1", "--max-age", "2"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        const CommandLine lean = parse(c.args, ParserBuild::lean);
        const CommandLine full = parse(c.args, ParserBuild::full);
        EXPECT_EQ(lean.lean, c.lean);
        EXPECT_FALSE(full.lean);
        expect_same(lean, full);
    }
}

// What the lines above mean, in a few of the cases where the lean parser could go wrong.
TEST(CommandLine, CommandsAndValuesOfTrickyLines) {
    const CommandLine value = parse({"export", "-o", "status"}, ParserBuild::lean);
    EXPECT_EQ(value.command, Command::export_history);
    EXPECT_EQ(value.export_output, std::filesystem::path("status"));
    EXPECT_EQ(value.exit_status, std::nullopt);

    const CommandLine version = parse({"--version", "status"}, ParserBuild::lean);
    EXPECT_EQ(version.exit_status, 0);
    EXPECT_EQ(version.out, "korvanta-ml-tui 1.0.3\n");

    // The help lists every command, also when the line names one before --help.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{}, {"--help"}, {"bogus"}}) {
        SCOPED_TRACE(joined(args));
        const CommandLine help = parse(args, ParserBuild::lean);
        const std::string shown = help.out + help.err;
        for (const char* name : {"config", "export", "status", "check", "doctor", "run"}) {
            EXPECT_NE(shown.find(std::string("  ") + name), std::string::npos) << name;
        }
        EXPECT_NE(shown.find("Запустить TUI-интерфейс (дашборд)."), std::string::npos);
    }

    const CommandLine check = parse({"check", "--warning"}, ParserBuild::lean);
    EXPECT_TRUE(check.check_usage_error);
    EXPECT_EQ(check.err, "не указано значение --warning");
}

}  // namespace
}  // namespace korvanta::cli

// Terminal notifications: the exact bytes of every mode, plain and wrapped for tmux, with
// hostile names in the text; the choice `auto` makes from the environment; and the bytes
// leaving the backend whole, after a complete frame.
#include "tui/notify.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "tui/tui.hpp"

namespace korvanta::tui {
namespace {

using Env = std::map<std::string, std::string>;

EnvLookup lookup(Env env) {
    return [env = std::move(env)](const char* name) -> std::optional<std::string> {
        if (auto it = env.find(name); it != env.end()) {
            return it->second;
        }
        return std::nullopt;
    };
}

TEST(NotifyMode, WordsOfTheSetting) {
    const std::pair<std::string_view, std::optional<NotifyMode>> cases[] = {
        {"auto", NotifyMode::Auto},   {"osc9", NotifyMode::Osc9}, {"osc777", NotifyMode::Osc777},
        {"osc99", NotifyMode::Osc99}, {"bell", NotifyMode::Bell}, {"off", NotifyMode::Off},
        {" OSC9 ", NotifyMode::Osc9}, {"", std::nullopt},         {"osc", std::nullopt},
        {"osc 9", std::nullopt},      {"beep", std::nullopt},
    };
    for (const auto& [word, mode] : cases) {
        EXPECT_EQ(parse_notify_mode(word), mode) << "'" << word << "'";
        if (mode) {
            EXPECT_EQ(parse_notify_mode(notify_mode_word(*mode)), mode);
        }
    }
}

TEST(NotifyMode, AutoFollowsTheEnvironment) {
    const struct {
        Env env;
        NotifyMode expected;
    } cases[] = {
        {{{"KITTY_WINDOW_ID", "1"}, {"TERM", "xterm-256color"}}, NotifyMode::Osc99},
        {{{"TERM", "xterm-kitty"}}, NotifyMode::Osc99},
        {{{"TERM_PROGRAM", "iTerm.app"}, {"TERM", "xterm-256color"}}, NotifyMode::Osc9},
        {{{"TERM_PROGRAM", "WezTerm"}}, NotifyMode::Osc9},
        {{{"TERM_PROGRAM", "ghostty"}, {"TERM", "xterm-ghostty"}}, NotifyMode::Osc9},
        {{{"WT_SESSION", "0b6a7e2c"}, {"TERM", "xterm-256color"}}, NotifyMode::Osc9},
        {{{"TERM", "foot"}}, NotifyMode::Osc777},
        {{{"TERM", "foot-extra"}}, NotifyMode::Osc777},
        {{{"TERM", "xterm-256color"}}, NotifyMode::Bell},
        {{{"TERM_PROGRAM", "Apple_Terminal"}}, NotifyMode::Bell},
        {{}, NotifyMode::Bell},
        // The match is exact: a name that merely resembles one is another terminal.
        {{{"TERM_PROGRAM", "iterm.app"}}, NotifyMode::Bell},
        {{{"TERM", "xfoot"}}, NotifyMode::Bell},
        {{{"KITTY_WINDOW_ID", ""}}, NotifyMode::Bell},
        // Inside tmux the variables speak of tmux (or leak in from the client that started the
        // server): only the bell is sure to arrive.
        {{{"TMUX", "/tmp/tmux-0/default,1,0"}, {"TERM", "tmux-256color"}}, NotifyMode::Bell},
        {{{"TMUX", "/tmp/tmux-0/default,1,0"}, {"KITTY_WINDOW_ID", "3"}}, NotifyMode::Bell},
        {{{"TMUX", "/tmp/tmux-0/default,1,0"}, {"TERM_PROGRAM", "WezTerm"}}, NotifyMode::Bell},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& [k, v] : c.env) {
            shown += k + "=" + v + " ";
        }
        EXPECT_EQ(choose_notify_mode(NotifyMode::Auto, lookup(c.env)), c.expected) << shown;
    }
    // An explicit mode is never second-guessed.
    EXPECT_EQ(choose_notify_mode(NotifyMode::Osc777, lookup({{"TERM", "xterm-kitty"}})),
              NotifyMode::Osc777);
    EXPECT_EQ(choose_notify_mode(NotifyMode::Off, lookup({{"TERM", "xterm-kitty"}})),
              NotifyMode::Off);
}

// The visible text a hostile alert text becomes, in every sequence alike.
struct TextCase {
    const char* what;
    std::string text;
    std::string shown;
};

const std::string LONG_TEXT = [] {
    std::string s;
    for (int i = 0; i < 300; ++i) {
        s += "ж";
    }
    return s;
}();

std::string repeated(std::string_view piece, int times) {
    std::string s;
    for (int i = 0; i < times; ++i) {
        s += piece;
    }
    return s;
}

const TextCase TEXT_CASES[] = {
    {"plain", "Бюджет израсходован на 90%", "Бюджет израсходован на 90%"},
    {"ESC and an OSC of its own", "ключ \x1b]0;pwn\a", "ключ \\x1b]0;pwn\\x07"},
    {"BEL ends OSC", "a\ab", "a\\x07b"},
    {"ST ends OSC", "a\x1b\\b", "a\\x1b\\b"},
    {"C1 ST, encoded",
     "a\xc2\x9c"
     "b",
     "a\\u009cb"},
    {"C1 ST, raw byte",
     "a\x9c"
     "b",
     "a\xef\xbf\xbd"
     "b"},
    {"DEL",
     "a\x7f"
     "b",
     "a\\x7fb"},
    {"bidi override",
     "key-\xe2\x80\xae"
     "gnp.exe",
     "key-\\u202egnp.exe"},
    {"zero-width space", "prod\xe2\x80\x8bkey", "prod\\u200bkey"},
    {"line break", "a\nb", "a\\x0ab"},
    {"300 code points", LONG_TEXT, repeated("ж", 255) + "…"},
    {"empty", "", "korvanta-ml-tui"},
};

const EnvLookup PLAIN = lookup({{"TERM", "xterm-256color"}});
const EnvLookup TMUX = lookup({{"TMUX", "/tmp/tmux-0/default,1,0"}, {"TERM", "screen"}});

std::string doubled_esc(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '\x1b') {
            out += c;
        }
        out += c;
    }
    return out;
}

TEST(NotificationBytes, EachModeCarriesOnlyVisibleText) {
    for (const auto& c : TEXT_CASES) {
        SCOPED_TRACE(c.what);
        const TerminalAlert alert{"budget:90", "warning", c.text};
        const std::string osc9 = "\x1b]9;" + c.shown + "\a";
        std::string body = c.shown;  // a ';' in OSC 777's body becomes ','
        std::replace(body.begin(), body.end(), ';', ',');
        const std::string osc777 = "\x1b]777;notify;korvanta-ml-tui;" + body + "\a";
        const std::string osc99 =
            "\x1b]99;i=budget-90:d=0;korvanta-ml-tui\x1b\\"
            "\x1b]99;i=budget-90:d=1:p=body;" +
            c.shown + "\x1b\\";
        EXPECT_EQ(notification_bytes(alert, NotifyMode::Osc9, PLAIN), osc9);
        EXPECT_EQ(notification_bytes(alert, NotifyMode::Osc777, PLAIN), osc777);
        EXPECT_EQ(notification_bytes(alert, NotifyMode::Osc99, PLAIN), osc99);
        EXPECT_EQ(notification_bytes(alert, NotifyMode::Bell, PLAIN), "\a");
        EXPECT_EQ(notification_bytes(alert, NotifyMode::Off, PLAIN), "");

        // Under tmux: wrapped with every ESC doubled, then a bell tmux acts on itself.
        EXPECT_EQ(notification_bytes(alert, NotifyMode::Osc9, TMUX),
                  "\x1bPtmux;" + doubled_esc(osc9) + "\x1b\\\a");
        EXPECT_EQ(notification_bytes(alert, NotifyMode::Osc777, TMUX),
                  "\x1bPtmux;" + doubled_esc(osc777) + "\x1b\\\a");
        EXPECT_EQ(notification_bytes(alert, NotifyMode::Osc99, TMUX),
                  "\x1bPtmux;" + doubled_esc(osc99) + "\x1b\\\a");
        EXPECT_EQ(notification_bytes(alert, NotifyMode::Auto, TMUX), "\a");
        EXPECT_EQ(notification_bytes(alert, NotifyMode::Bell, TMUX), "\a");
        EXPECT_EQ(notification_bytes(alert, NotifyMode::Off, TMUX), "");

        // Whatever the text, the only ESC and BEL bytes are the sequence's own framing.
        const std::string plain = notification_bytes(alert, NotifyMode::Osc9, PLAIN);
        EXPECT_EQ(plain.find_first_of("\x1b\a", 1), plain.size() - 1);
    }
}

TEST(NotificationBytes, SeparatorsOfEachSequenceStayItsOwn) {
    // OSC 9: a leading number and ';' would be a command (progress, sleep) in some terminals.
    const std::pair<std::string, std::string> osc9_cases[] = {
        {"7;ключ", "\x1b]9; 7;ключ\a"},
        {"4;3;50", "\x1b]9; 4;3;50\a"},
        {"5", "\x1b]9; 5\a"},
        {"ключ 7;1", "\x1b]9;ключ 7;1\a"},
    };
    for (const auto& [text, bytes] : osc9_cases) {
        EXPECT_EQ(notification_bytes({"k", "info", text}, NotifyMode::Osc9, PLAIN), bytes) << text;
    }
    // OSC 777: a ';' in the body would start a field of its own.
    EXPECT_EQ(notification_bytes({"k", "info", "a;b;c"}, NotifyMode::Osc777, PLAIN),
              "\x1b]777;notify;korvanta-ml-tui;a,b,c\a");
    // OSC 99: the identifier is a word of kitty's characters; critical asks for urgency.
    EXPECT_EQ(notification_bytes({"key:kv-ab12:100;x=y", "critical", "Ключ;исчерпан"},
                                 NotifyMode::Osc99, PLAIN),
              "\x1b]99;i=key-kv-ab12-100-x-y:d=0:u=2;korvanta-ml-tui\x1b\\"
              "\x1b]99;i=key-kv-ab12-100-x-y:d=1:p=body;Ключ;исчерпан\x1b\\");
}

// Records the frame the queued bytes came after and quits once they have come.
class QuittingTerminal : public HeadlessTerminal {
  public:
    QuittingTerminal(App& app, std::string expected) : app_(app), expected_(std::move(expected)) {}
    void present(const Canvas& canvas) override {
        HeadlessTerminal::present(canvas);
        if (output().find(expected_) != std::string::npos) {
            app_.post([this] { app_.quit(); });
        }
    }

  private:
    App& app_;
    std::string expected_;
};

TEST(NotificationBytes, BackendWritesThemWholeAfterAFrame) {
    App app("T");
    auto screen = std::make_unique<Screen>();
    screen->emplace<Static>("x").set_text("ready");
    app.push_screen(std::move(screen));
    const std::string bytes = "\x1b]9;Бюджет\a";
    QuittingTerminal term(app, bytes);
    // The frame does not change: the bytes still go out, after a whole frame.
    app.post([&] {
        app.notify_terminal(bytes.substr(0, 3));
        app.notify_terminal(bytes.substr(3));
    });
    EXPECT_EQ(app.run(term), 0);
    const std::string& out = term.output();
    const std::size_t at = out.find(bytes);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_GE(term.frames(), 2);
    // What precedes them ends with a frame, and nothing but them follows.
    EXPECT_EQ(out.substr(at - 1, 1), "\n");
    EXPECT_EQ(out.substr(at), bytes);
    EXPECT_EQ(out.substr(0, 9), "<frame 1>");
}

}  // namespace
}  // namespace korvanta::tui

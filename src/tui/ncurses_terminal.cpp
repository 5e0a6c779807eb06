/*
 * Draws canvases on a real terminal through ncurses and turns what ncurses reads into key, mouse
 * and resize events. start() probes the terminal, takes it over and picks a palette; until then,
 * and again after stop(), present() and read_events() do nothing. Each frame goes cell by cell
 * into stdscr, is sent by one doupdate, and is followed by the queued bytes. Colour pairs are
 * created on first use and remembered in State for as long as the screen lives. Input is drained
 * without blocking, and Escape is held back for one step to recognise Alt.
 */
#include "tui/ncurses_terminal.hpp"

#include <langinfo.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <utility>

// ncurses defines macros with common names (timeout, clear, …): it stays in this file only.
#include <ncursesw/curses.h>
#include <ncursesw/term.h>

namespace korvanta::tui {

namespace {

// A terminal that cannot place the cursor (TERM=dumb, a printing terminal) would show a
// full-screen frame as a stream of text, so it is refused as an unknown one is. The probe
// writes nothing to the terminal.
bool can_place_cursor() {
    // With a null error pointer setupterm would print a message and exit the process; with one it
    // returns and the caller can throw.
    int error = 0;
    if (setupterm(nullptr, STDOUT_FILENO, &error) != OK) {
        return false;
    }
    // tigetstr has two failure values: null when the terminal lacks the capability, and -1 when
    // the name is not a string capability.
    const char* cup = tigetstr("cup");
    const bool addressable = cup != nullptr && cup != reinterpret_cast<const char*>(-1);
    // Frees only the probe's terminal description; newterm loads its own later.
    del_curterm(cur_term);
    return addressable;
}

struct Palette {
    short primary, secondary, red, muted, surface, highlight;
};

// The theme by role, for terminals with 256 colours and with 8.
constexpr Palette PALETTE_256{32, 214, 196, 244, 236, 24};
// The -1 leaves surfaces on the terminal's default background, as eight colours offer no subtle
// shade for them.
constexpr Palette PALETTE_8{COLOR_BLUE, COLOR_YELLOW, COLOR_RED, COLOR_WHITE, -1, COLOR_BLUE};

// Here -1 means the terminal's own colour. init_pair accepts it only after use_default_colors,
// which start() calls whenever colours are on.
short colour_number(Color c, const Palette& p) {
    switch (c) {
        case Color::Default:
            return -1;
        case Color::Primary:
            return p.primary;
        case Color::Secondary:
            return p.secondary;
        case Color::Red:
            return p.red;
        case Color::Muted:
            return p.muted;
        case Color::Surface:
            return p.surface;
        case Color::Highlight:
            return p.highlight;
    }
    return -1;
}

bool no_color_requested() {
    const char* v = std::getenv("NO_COLOR");
    return v != nullptr && v[0] != '\0';
}

Key key_from_code(int code) {
    using C = Key::Code;
    switch (code) {
        case KEY_UP:
            return Key::named(C::Up);
        case KEY_DOWN:
            return Key::named(C::Down);
        case KEY_LEFT:
            return Key::named(C::Left);
        case KEY_RIGHT:
            return Key::named(C::Right);
        case KEY_PPAGE:
            return Key::named(C::PageUp);
        case KEY_NPAGE:
            return Key::named(C::PageDown);
        case KEY_HOME:
        case KEY_FIND:
        case KEY_A1:
            return Key::named(C::Home);
        case KEY_END:
        case KEY_SELECT:
        case KEY_C1:
            return Key::named(C::End);
        case KEY_BACKSPACE:
            return Key::named(C::Backspace);
        case KEY_DC:
            return Key::named(C::Delete);
        case KEY_BTAB:
            return Key::named(C::BackTab);
        case KEY_ENTER:
            return Key::named(C::Enter);
        default:
            break;
    }
    // Function keys are consecutive codes from KEY_F(0), so the difference is the key's number:
    // KEY_F(5) gives 5.
    if (code >= KEY_F(1) && code <= KEY_F(24)) {
        return Key::f(code - KEY_F(0));
    }
    return Key::named(C::Unknown);
}

// The named keys must be tested before the control range, because they lie inside it: Tab is 9
// (Ctrl+I), Enter 10 or 13 (Ctrl+J, Ctrl+M) and Backspace 8 (Ctrl+H). Those Ctrl combinations
// therefore cannot be told apart from the named keys.
Key key_from_char(wint_t ch) {
    using C = Key::Code;
    switch (ch) {
        case '\n':
        case '\r':
            return Key::named(C::Enter);
        case '\t':
            return Key::named(C::Tab);
        case 27:
            return Key::named(C::Escape);
        case 8:
        case 127:
            return Key::named(C::Backspace);
        default:
            break;
    }
    // Control characters 1 to 26 map to letters: 3 becomes 'a' + 3 - 1, which is Ctrl+C.
    if (ch >= 1 && ch <= 26) {
        return Key::ctrl_chr(static_cast<char32_t>(U'a' + ch - 1));
    }
    if (ch < 0x20 || (ch >= 0x80 && ch < 0xA0)) {
        return Key::named(C::Unknown);
    }
    return Key::chr(static_cast<char32_t>(ch));
}

// The whole of it, or as much as the terminal takes: a notification that cannot be written is
// not worth blocking the interface for.
void write_all(int fd, const std::string& bytes) {
    if (bytes.empty()) {
        return;
    }
    std::fflush(stdout);  // after whatever doupdate left in the stream's buffer
    std::size_t done = 0;
    // write may accept only part of the bytes, so the loop resumes at `done`. An interrupted call
    // is retried; any other failure drops the rest.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return;
        }
    }
}

}  // namespace

const char* choose_ctype_locale() {
    const char* chosen = std::setlocale(LC_CTYPE, "");
    // nl_langinfo describes the locale in force, so it has to come after setlocale. When the
    // user's locale could not be set, the null test skips it and C.UTF-8 is tried.
    const bool utf8 = chosen != nullptr && std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    if (!utf8) {
        if (const char* c_utf8 = std::setlocale(LC_CTYPE, "C.UTF-8")) {
            return c_utf8;
        }
    }
    // A null name only queries. The returned string belongs to the C library and may be
    // overwritten by a later setlocale, so copy it to keep it.
    const char* now = std::setlocale(LC_CTYPE, nullptr);
    return now != nullptr ? now : "C";
}

struct NcursesTerminal::State {
    SCREEN* screen = nullptr;
    bool colours = false;
    Palette palette = PALETTE_8;
    std::map<std::pair<short, short>, short> pairs;
    // Pair 0 is fixed by ncurses as the default colours, so numbering starts at 1 and 0 serves as
    // "no colour" below.
    short next_pair = 1;

    short pair_for(Color fg, Color bg) {
        if (!colours || (fg == Color::Default && bg == Color::Default)) {
            return 0;
        }
        // Keyed by colour numbers, not by roles, so roles that share a number share a pair: with 8
        // colours Primary and Highlight are both blue. Surface is -1 there, so Default on Surface
        // ends as pair 0.
        const std::pair<short, short> key{colour_number(fg, palette), colour_number(bg, palette)};
        if (key.first == -1 && key.second == -1) {
            return 0;
        }
        if (auto it = pairs.find(key); it != pairs.end()) {
            return it->second;
        }
        // When the terminal has no pairs left, the cell is drawn in default colours rather than
        // failing.
        if (next_pair >= COLOR_PAIRS) {
            return 0;
        }
        init_pair(next_pair, key.first, key.second);
        pairs.emplace(key, next_pair);
        return next_pair++;
    }
};

NcursesTerminal::NcursesTerminal(TerminalTexts texts)
    : state_(std::make_unique<State>()), texts_(std::move(texts)) {}

NcursesTerminal::~NcursesTerminal() {
    stop();
}

void NcursesTerminal::start() {
    if (state_->screen != nullptr) {
        return;
    }
    if (isatty(STDIN_FILENO) == 0 || isatty(STDOUT_FILENO) == 0) {
        throw std::runtime_error(texts_.not_a_terminal);
    }
    // Must precede newterm: ncurses takes the character encoding from the locale when it
    // initialises.
    choose_ctype_locale();
    if (!can_place_cursor()) {
        throw std::runtime_error(texts_.unsupported);
    }
    // Unlike initscr, newterm reports failure by returning null instead of ending the process.
    state_->screen = newterm(nullptr, stdout, stdin);
    if (state_->screen == nullptr) {
        throw std::runtime_error(texts_.unsupported);
    }
    set_term(state_->screen);
    // ncurses waits this many milliseconds to see whether Escape begins a key sequence; its
    // default of a second would make a lone Escape feel stuck.
    set_escdelay(25);
    cbreak();
    noecho();
    nonl();
    intrflush(stdscr, FALSE);
    keypad(stdscr, TRUE);
    // Makes wget_wch return ERR when no input is waiting, which is what ends the loop in
    // read_events().
    nodelay(stdscr, TRUE);
    leaveok(stdscr, TRUE);
    curs_set(0);
    // Terminals in normal cursor mode send these even after keypad() asked for the
    // application mode that terminfo describes.
    define_key("\033[A", KEY_UP);
    define_key("\033[B", KEY_DOWN);
    define_key("\033[C", KEY_RIGHT);
    define_key("\033[D", KEY_LEFT);
    define_key("\033[H", KEY_HOME);
    define_key("\033[F", KEY_END);
    define_key("\033[1~", KEY_HOME);
    define_key("\033[4~", KEY_END);
    // Zero turns off click detection, so a press is reported at once and its release separately.
    mouseinterval(0);
    mousemask(BUTTON1_PRESSED | BUTTON1_RELEASED | BUTTON4_PRESSED | BUTTON5_PRESSED, nullptr);
    state_->colours = !no_color_requested() && has_colors();
    if (state_->colours) {
        start_color();
        use_default_colors();
        // COLORS has a value only after start_color, so the palette cannot be chosen earlier.
        state_->palette = COLORS >= 256 ? PALETTE_256 : PALETTE_8;
    }
}

// Does nothing unless started, so the destructor may call it after an explicit stop(). The mouse
// and cursor are restored while the screen still exists, and endwin comes before delscreen frees
// it.
void NcursesTerminal::stop() {
    if (state_->screen == nullptr) {
        return;
    }
    drop_queued_bytes();
    mousemask(0, nullptr);
    curs_set(1);
    endwin();
    delscreen(state_->screen);
    state_->screen = nullptr;
    // Pair numbers belong to the deleted screen. If they were kept, a later start() would use
    // numbers that init_pair never defined there.
    state_->pairs.clear();
    state_->next_pair = 1;
    std::fflush(stdout);
}

TermSize NcursesTerminal::size() const {
    if (state_->screen == nullptr) {
        return {};
    }
    int h = 0;
    int w = 0;
    getmaxyx(stdscr, h, w);
    return TermSize{w, h};
}

void NcursesTerminal::present(const Canvas& canvas) {
    if (state_->screen == nullptr) {
        return;
    }
    const TermSize ts = size();
    // Canvas and terminal can differ in size, for instance around a resize; only the common part
    // is drawn.
    const int w = std::min(ts.width, canvas.width());
    const int h = std::min(ts.height, canvas.height());
    // werase, not wclear: wclear would force a full repaint, while this lets doupdate send only
    // the cells that changed.
    werase(stdscr);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const Cell& c = canvas.at(x, y);
            if (c.width == 0) {
                continue;  // the right half of a wide character
            }
            // A wide character needs two columns. In an 80-column frame one at x = 79 is left out,
            // as it would otherwise wrap onto the next row.
            if (c.width == 2 && x + 1 >= w) {
                break;
            }
            attr_t attr = A_NORMAL;
            if (c.style.bold) {
                attr |= A_BOLD;
            }
            if (c.style.dim) {
                attr |= A_DIM;
            }
            if (c.style.reverse) {
                attr |= A_REVERSE;
            }
            if (c.style.underline) {
                attr |= A_UNDERLINE;
            }
            // A base character, up to two combining marks and the terminator. setcchar stops at
            // the first zero, so a cell without marks passes just its character.
            wchar_t text[4] = {static_cast<wchar_t>(c.ch), static_cast<wchar_t>(c.marks[0]),
                               static_cast<wchar_t>(c.marks[1]), 0};
            if (c.marks[0] == 0) {
                text[1] = 0;
            }
            cchar_t cc{};
            setcchar(&cc, text, attr, state_->pair_for(c.style.fg, c.style.bg), nullptr);
            // The last cell of the screen reports an error (the cursor cannot move past it)
            // but is drawn.
            mvwadd_wch(stdscr, y, x, &cc);
        }
    }
    wnoutrefresh(stdscr);
    doupdate();
    // Queued bytes go out after the whole frame, so they cannot land in the middle of an escape
    // sequence ncurses is sending.
    write_all(STDOUT_FILENO, take_queued_bytes());
}

int NcursesTerminal::input_fd() const {
    return STDIN_FILENO;
}

std::vector<Event> NcursesTerminal::read_events() {
    std::vector<Event> out;
    if (state_->screen == nullptr) {
        return out;
    }
    bool pending_escape = false;
    // ncurses reads ahead: drain until it has nothing, not until the descriptor is quiet.
    while (true) {
        wint_t ch = 0;
        const int r = wget_wch(stdscr, &ch);
        if (r == ERR) {
            break;
        }
        // The return value tells key codes from characters, as their numbers overlap: 258 is
        // KEY_DOWN here but the letter U+0102 as a character.
        if (r == KEY_CODE_YES) {
            // Escape does not combine with a key code, so it is delivered first as a key of its
            // own.
            if (pending_escape) {
                out.emplace_back(Key::named(Key::Code::Escape));
                pending_escape = false;
            }
            if (ch == KEY_RESIZE) {
                out.emplace_back(ResizeEvent{size().width, size().height});
            } else if (ch == KEY_MOUSE) {
                MEVENT ev{};
                // Button states outside the four below produce no event.
                if (getmouse(&ev) == OK) {
                    MouseEvent m{ev.x, ev.y, MouseEvent::Kind::Press};
                    if ((ev.bstate & BUTTON1_PRESSED) != 0) {
                        out.emplace_back(m);
                    } else if ((ev.bstate & BUTTON1_RELEASED) != 0) {
                        m.kind = MouseEvent::Kind::Release;
                        out.emplace_back(m);
                    } else if ((ev.bstate & BUTTON4_PRESSED) != 0) {
                        m.kind = MouseEvent::Kind::WheelUp;
                        out.emplace_back(m);
                    } else if ((ev.bstate & BUTTON5_PRESSED) != 0) {
                        m.kind = MouseEvent::Kind::WheelDown;
                        out.emplace_back(m);
                    }
                }
            } else {
                out.emplace_back(key_from_code(static_cast<int>(ch)));
            }
            continue;
        }
        // Escape and a character read together are Alt with that character.
        if (ch == 27) {
            // A second Escape releases the first and waits in its place: Escape, Escape, 'a' gives
            // Escape and then Alt+a.
            if (pending_escape) {
                out.emplace_back(Key::named(Key::Code::Escape));
            }
            pending_escape = true;
            continue;
        }
        Key k = key_from_char(ch);
        if (pending_escape) {
            // Escape then 'x' becomes one Alt+x; Escape then Tab stays two keys, in the order
            // typed.
            if (k.code == Key::Code::Char) {
                k.alt = true;
            } else {
                out.emplace_back(Key::named(Key::Code::Escape));
            }
            pending_escape = false;
        }
        out.emplace_back(k);
    }
    // The flag does not outlive this call, so an Escape at the end of the input is delivered now.
    if (pending_escape) {
        out.emplace_back(Key::named(Key::Code::Escape));
    }
    return out;
}

}  // namespace korvanta::tui

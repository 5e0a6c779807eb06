/*
 * Draws the rows around a screen's content and the notification boxes over it, working out each
 * position from measured cell widths. Header and footer are widgets one row high: setters store
 * the text, and draw_content() computes the layout afresh from it on each call. The header fixes
 * its two ends first and fits the title between them; the footer measures its bindings before
 * deciding on the note. Toasts are a plain function that splits and wraps each text, sizes a box
 * to it and stacks the boxes upwards.
 */
#include "tui/chrome.hpp"

#include <algorithm>
#include <array>
#include <ctime>

#include "tui/cells.hpp"

namespace korvanta::tui {

namespace {

// Each frame is one cell wide, which the "1 +" in the header's busy_width counts on.
constexpr std::array<std::string_view, 10> SPINNER{"⠋", "⠙", "⠹", "⠸", "⠼",
                                                   "⠴", "⠦", "⠧", "⠇", "⠏"};
constexpr int CLOCK_WIDTH = 8;  // HH:MM:SS

}  // namespace

Header::Header() : Widget("header") {}

std::string Header::format_clock(std::chrono::system_clock::time_point t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    localtime_r(&tt, &local);
    char buf[16];
    // The result is 8 characters, well within the buffer. strftime() returns the length without
    // the terminator, which is what the string needs.
    const std::size_t n = std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
    return std::string(buf, n);
}

BoxStyle Header::default_style() const {
    return BoxStyle{.height = cells(1)};
}

void Header::draw_content(Canvas& canvas, Rect content) const {
    const Style bar{.bg = Color::Surface};
    canvas.fill(content, bar);
    const int y = content.y;
    // Left: the busy indicator in a fixed place. Right: the clock. Centre: title and subtitle,
    // centred on the whole row and kept clear of both.
    const int busy_width = 1 + display_width(busy_text_);  // the spinner and the text
    // With x 0, 80 cells and a busy text of 7, busy_width is 8, left_end 10 and right_start 71.
    // The title then has room for 60 cells.
    const int left_end = content.x + 1 + busy_width + 1;
    const int right_start = content.right() - CLOCK_WIDTH - 1;
    if (busy_) {
        // A negative frame counts as 0, and the remainder makes the rest cycle: frame 23 shows
        // entry 3.
        const auto frame =
            SPINNER[static_cast<std::size_t>(frame_ < 0 ? 0 : frame_) % SPINNER.size()];
        const int used =
            canvas.draw_text(content.x + 1, y, frame, Style{.fg = Color::Primary}, busy_width);
        // No gap is added after the spinner; a blank there has to come from the busy text.
        canvas.draw_text(content.x + 1 + used, y, busy_text_, Style{.dim = true},
                         busy_width - used);
    }
    // Needs a row of at least 9 cells, the clock and the blank after it.
    if (!clock_.empty() && right_start >= content.x) {
        canvas.draw_text(right_start, y, clock_, Style{}, CLOCK_WIDTH);
    }
    std::string text = title_;
    if (!sub_title_.empty()) {
        text += " — " + sub_title_;
    }
    // Leaves one cell free before the clock. Neither the busy state nor an empty clock changes it,
    // so the title does not jump when they do.
    const int room = right_start - 1 - left_end;
    if (room <= 0) {
        return;
    }
    const std::string shown = clip_to_width(text, room);
    const int tw = display_width(shown);
    const int centred = content.x + (content.w - tw) / 2;
    // std::clamp needs its lower bound not above the upper one, which is why the text is clipped
    // to the room first. In the 80-cell example a text of 20 is centred at 30, within 10 to 50.
    const int x = std::clamp(centred, left_end, right_start - 1 - tw);
    // Title and subtitle were clipped as one text but are drawn in two styles, so the title's
    // share of the clipped width is worked out here.
    const int title_w = std::min(display_width(title_), tw);
    const int used =
        canvas.draw_text(x, y, clip_to_width(title_, title_w), Style{.bold = true}, title_w);
    if (tw > used) {
        // text begins with title_, so its byte length is where the subtitle part starts.
        canvas.draw_text(x + used, y, clip_to_width(text.substr(title_.size()), tw - used), Style{},
                         tw - used);
    }
}

Footer::Footer() : Widget("footer") {}

BoxStyle Footer::default_style() const {
    return BoxStyle{.height = cells(1)};
}

void Footer::draw_content(Canvas& canvas, Rect content) const {
    canvas.fill(content, Style{.bg = Color::Surface});
    if (!note_.empty()) {
        int items_end = content.x + 1;
        for (const auto& item : items_) {
            // Must add up the same steps as the drawing loop below: key, one blank, label, two
            // blanks. A change to one needs the same change in the other.
            items_end += display_width(item.key.label()) + 1 + display_width(item.label) + 2;
        }
        // The last item's two trailing cells stand for the gap before the note.
        const int note_x = content.right() - 1 - display_width(note_);
        if (note_x >= items_end) {
            canvas.draw_text(note_x, content.y, note_, Style{.dim = true},
                             content.right() - note_x);
        }
    }
    int x = content.x + 1;
    for (const auto& item : items_) {
        if (x >= content.right()) {
            break;
        }
        x += canvas.draw_text(x, content.y, item.key.label(),
                              Style{.bold = true, .fg = Color::Primary}, content.right() - x);
        x += 1;
        // Checked again after the gap, so a label with no cell left is not drawn at width 0.
        if (x >= content.right()) {
            break;
        }
        x += canvas.draw_text(x, content.y, item.label, Style{}, content.right() - x);
        x += 2;
    }
}

void draw_toasts(Canvas& canvas, Rect area, const std::vector<Toast>& toasts, int max_text_width) {
    const int text_room = std::min(max_text_width, area.w - 4);
    if (text_room <= 0) {
        return;
    }
    int bottom = area.bottom();
    // Runs from the back, where the newest toast is, so that it gets the lowest place.
    for (auto it = toasts.rbegin(); it != toasts.rend(); ++it) {
        const bool error = it->severity == Severity::Error;
        const Style text_style = error ? Style{.fg = Color::Red} : Style{};
        std::vector<Line> lines;
        // Split before wrapping, since wrap() would show a newline inside a line as "^J".
        for (const auto& l : split_lines(it->text, text_style)) {
            auto wrapped = wrap(l, text_room);
            lines.insert(lines.end(), wrapped.begin(), wrapped.end());
        }
        int widest = 1;
        for (const auto& l : lines) {
            widest = std::max(widest, display_width(l));
        }
        // Two rows for the frame; the 4 columns below are a frame cell and a blank on each side.
        const int h = static_cast<int>(lines.size()) + 2;
        const int w = widest + 4;
        const Rect r{area.right() - w - 1, bottom - h, w, h};
        if (r.y < area.y || r.x < area.x) {
            // Stops instead of trying older, shorter toasts, so those shown are the newest without
            // a gap. Six rows hold two toasts of one line, 3 rows each.
            break;
        }
        canvas.fill(r, Style{.bg = Color::Surface});
        canvas.box(r, error ? Color::Red : Color::Primary, true);
        for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
            canvas.draw_line(r.x + 2, r.y + 1 + i, lines[static_cast<std::size_t>(i)], widest);
        }
        bottom = r.y;
    }
}

}  // namespace korvanta::tui

#include "tui/widget.hpp"

#include <algorithm>
#include <limits>

#include "tui/cells.hpp"
#include "tui/screen.hpp"

namespace korvanta::tui {

namespace {

int clamp0(int v) {
    return std::max(0, v);
}

// Splits `total` into shares proportional to `weights` (largest remainders to the first).
std::vector<int> split_shares(int total, const std::vector<int>& weights) {
    std::vector<int> out(weights.size(), 0);
    long sum = 0;
    for (int w : weights) {
        sum += std::max(w, 0);
    }
    // Without a positive weight there is nothing to divide by, and without room every share is 0.
    if (sum <= 0 || total <= 0) {
        return out;
    }
    int given = 0;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        // Rounds down, so some cells may be left over: 10 over weights 1, 1, 1 gives 3 each, and
        // the loop below hands the last one to the first, making 4, 3, 3. Fewer cells are left
        // than there are positive weights, so one pass is enough.
        out[i] = static_cast<int>(static_cast<long>(total) * std::max(weights[i], 0) / sum);
        given += out[i];
    }
    for (std::size_t i = 0; given < total && i < out.size(); ++i) {
        if (weights[i] > 0) {
            ++out[i];
            ++given;
        }
    }
    return out;
}

// The pointers do not own the children and last only while those stay in the tree. Their order is
// that of children(), and layout code indexes its parallel arrays by it.
std::vector<Widget*> displayed_children(const Widget& w) {
    std::vector<Widget*> kids;
    for (const auto& child : w.children()) {
        if (child->displayed()) {
            kids.push_back(child.get());
        }
    }
    return kids;
}

}  // namespace

Widget::Widget(std::string id) : id_(std::move(id)) {}

Widget::~Widget() = default;

void Widget::adopt(std::unique_ptr<Widget> child) {
    // Must come before the move below, which empties `child`. The child must not be null.
    child->parent_ = this;
    children_.push_back(std::move(child));
}

void Widget::remove_children() {
    children_.clear();
}

// Searches depth first, a widget before its children, so with duplicate ids the first in that
// order wins. An empty id matches nothing, which keeps unnamed widgets from being found.
Widget* Widget::find(std::string_view id) {
    if (!id.empty() && id_ == id) {
        return this;
    }
    for (auto& child : children_) {
        if (Widget* found = child->find(id)) {
            return found;
        }
    }
    return nullptr;
}

// The root's screen_ decides for the whole tree, so a subtree needs no update when it is adopted.
// The result may be null, and callers check for that.
Screen* Widget::screen() const {
    const Widget* w = this;
    while (w->parent_ != nullptr) {
        w = w->parent_;
    }
    return w->screen_;
}

App* Widget::app() const {
    Screen* s = screen();
    return s != nullptr && s->has_app() ? &s->app() : nullptr;
}

// `width` is the outer width; the frame is taken off before the content is asked, since wrapped
// text grows taller as it gets narrower. min_height is compared with the whole height, frame
// included.
int Widget::preferred_height(int width) const {
    const int inner = content_height(clamp0(width - computed_.frame_width()));
    return std::max(computed_.min_height, computed_.frame_height() + inner);
}

int Widget::preferred_width() const {
    return computed_.frame_width() + content_width();
}

// The floor down to which a container may shrink this widget in a GiveWay::Part::Rows step.
int Widget::least_height(int) const {
    return computed_.min_height;
}

void Widget::layout(Rect outer) {
    rect_ = outer;
}

Rect Widget::content_rect() const {
    const auto& s = computed_;
    // A visible border adds one cell on each side to the padding: padding 1 with a border moves
    // the content in by 2.
    const int b = s.border.visible ? 1 : 0;
    return rect_.inset(s.padding.top + b, s.padding.right + b, s.padding.bottom + b,
                       s.padding.left + b);
}

void Widget::draw(Canvas& canvas) const {
    if (!computed_.display || rect_.empty()) {
        return;
    }
    const Rect saved = canvas.clip();
    const Rect outer = rect_.intersect(saved);
    if (outer.empty()) {
        return;
    }
    canvas.set_clip(outer);
    // With the default background nothing is filled, so what the parent has drawn stays visible.
    if (computed_.text.bg != Color::Default) {
        canvas.fill(rect_, Style{.bg = computed_.text.bg});
    }
    if (computed_.border.visible) {
        canvas.box(rect_, computed_.border.color, computed_.border.rounded);
        // The title keeps two cells free at each end, so only a width above 4 leaves room for any
        // of it.
        if (!border_title_.empty() && rect_.w > 4) {
            const std::string title = " " + border_title_ + " ";
            canvas.draw_text(rect_.x + 2, rect_.y, title,
                             Style{.bold = true, .fg = computed_.border.color}, rect_.w - 4);
        }
    }
    const Rect content = content_rect().intersect(outer);
    if (!content.empty()) {
        canvas.set_clip(content);
        // Gets the whole content rectangle, not the clipped one, so text keeps its position when
        // part of the widget is hidden; the clip does the cutting.
        draw_content(canvas, content_rect());
        for (const auto& child : children_) {
            child->draw(canvas);
        }
    }
    // The parent goes on to draw the next child with this canvas, so its clip has to be back. The
    // early returns above happen before the clip is touched.
    canvas.set_clip(saved);
}

bool Widget::on_key(const Key&) {
    return false;
}

bool Widget::on_mouse(const MouseEvent&) {
    return false;
}

void Widget::focus() {
    if (Screen* s = screen()) {
        s->set_focus(this);
    }
}

int Widget::content_height(int) const {
    return 0;
}

int Widget::content_width() const {
    return 0;
}

void Widget::draw_content(Canvas&, Rect) const {}

// --- Vertical ---

struct Vertical::Arrangement {
    // The vectors run in parallel: index i means the same displayed child in each.
    std::vector<Widget*> kids;
    std::vector<int> widths;
    std::vector<int> heights;  // an fr child's: its min_height until the shares are known
    std::vector<int> fr_weights;
    std::vector<Edges> margins;
    std::vector<bool> frameless;  // the border gave way
    int fixed = 0;                // rows of the margins and of the heights that are not fr
    int total = 0;                // and of the fr children's min_height
};

// Measures the children, lets them give way where they exceed `room`, then adds up. layout()
// passes the real height as `room`, content_height() the largest int so that nothing gives way,
// and least_height() zero so that as much as possible does. `base` is the height that percentages
// refer to; negative means it is not known.
Vertical::Arrangement Vertical::arrange(int content_width, int room, int base) const {
    Arrangement a;
    a.kids = displayed_children(*this);
    const std::size_t n = a.kids.size();
    a.widths.resize(n);
    a.heights.resize(n);
    a.fr_weights.resize(n);
    a.margins.resize(n);
    a.frameless.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& s = a.kids[i]->computed();
        a.margins[i] = s.margin;
        const int side_room = clamp0(content_width - s.margin.left - s.margin.right);
        switch (s.width.kind) {
            case Size::Kind::Cells:
                a.widths[i] = std::min(side_room, clamp0(s.width.value));
                break;
            case Size::Kind::Percent:
                a.widths[i] = std::min(side_room, clamp0(content_width * s.width.value / 100));
                break;
            default:
                // The remaining kinds fill the row between the margins.
                a.widths[i] = side_room;
        }
        switch (s.height.kind) {
            case Size::Kind::Cells:
                a.heights[i] = clamp0(s.height.value);
                break;
            case Size::Kind::Percent:
                // With no known base a percentage asks for 0 rows, and min_height below decides.
                a.heights[i] = base >= 0 ? clamp0(base * s.height.value / 100) : 0;
                break;
            case Size::Kind::Auto:
                a.heights[i] = a.kids[i]->preferred_height(a.widths[i]);
                break;
            case Size::Kind::Fr:
                // The weight is at least 1 because a weight of 0 marks a child that is not fr. Its
                // height stays 0 until min_height is applied below.
                a.fr_weights[i] = std::max(1, s.height.value);
                break;
        }
        a.heights[i] = std::max(a.heights[i], s.min_height);
        a.total += a.heights[i] + s.margin.top + s.margin.bottom;
    }

    // A total of 12 in a room of 10 leaves 2 rows missing. The steps are tried in the order of
    // give_way_ until these are covered; steps for children not displayed are skipped.
    int missing = a.total - room;
    for (const GiveWay& step : give_way_) {
        if (missing <= 0) {
            break;
        }
        const auto it = std::find(a.kids.begin(), a.kids.end(), step.child);
        if (it == a.kids.end()) {
            continue;
        }
        const auto i = static_cast<std::size_t>(it - a.kids.begin());
        int freed = 0;
        switch (step.part) {
            case GiveWay::Part::Margin:
                // A margin goes whole, even if fewer rows are missing.
                freed = a.margins[i].top + a.margins[i].bottom;
                a.margins[i].top = 0;
                a.margins[i].bottom = 0;
                break;
            case GiveWay::Part::Rows:
                // Takes no more than is missing and never goes below the child's least height.
                // From height 8 with least 3, 2 missing rows free 2, and 9 missing rows free 5.
                // `missing` is positive here, which std::clamp needs for its bounds.
                freed = std::clamp(a.heights[i] - (*it)->least_height(a.widths[i]), 0, missing);
                a.heights[i] -= freed;
                break;
            case GiveWay::Part::Border:
                if ((*it)->computed().border.visible && !a.frameless[i]) {
                    // The flag also keeps a second Border step for the same child from freeing the
                    // rows twice.
                    a.frameless[i] = true;
                    freed = std::min(2, a.heights[i]);
                    a.heights[i] -= freed;
                }
                break;
        }
        missing -= freed;
        a.total -= freed;
    }

    // Added up only now, since the steps above may have changed margins and heights. An fr child
    // contributes just its margins; its rows come out of what remains.
    for (std::size_t i = 0; i < n; ++i) {
        a.fixed += a.margins[i].top + a.margins[i].bottom;
        if (a.fr_weights[i] == 0) {
            a.fixed += a.heights[i];
        }
    }
    return a;
}

void Vertical::layout(Rect outer) {
    Widget::layout(outer);
    const Rect content = content_rect();
    Arrangement a = arrange(content.w, content.h, percent_base_ >= 0 ? percent_base_ : content.h);
    // With 20 rows of content, 8 of them fixed, and weights 1 and 2, the shares are 4 and 8.
    const auto shares = split_shares(clamp0(content.h - a.fixed), a.fr_weights);
    int y = content.y;
    for (std::size_t i = 0; i < a.kids.size(); ++i) {
        Widget* kid = a.kids[i];
        if (a.frameless[i]) {
            // Must precede the child's layout(), which works out its content area from this
            // border; draw() reads it there too.
            kid->computed_.border = Border{};
        }
        if (a.fr_weights[i] > 0) {
            // min_height can lift a child above its share, so the heights together may exceed the
            // content; the clamp below cuts the excess.
            a.heights[i] = std::max(shares[i], kid->computed().min_height);
        }
        const Edges& m = a.margins[i];
        y += m.top;
        // With the bottom at 10, a child of height 5 starting at 8 gets 2 rows. y still advances
        // by the full 5, so a following child is pinned to the bottom edge with 0 rows.
        const int h = std::clamp(content.bottom() - y, 0, a.heights[i]);
        kid->layout(Rect{content.x + m.left, std::min(y, content.bottom()), a.widths[i], h});
        y += a.heights[i] + m.bottom;
    }
}

// Counts fr children by their min_height, because their shares depend on the very height being
// asked for.
int Vertical::content_height(int content_width) const {
    return arrange(content_width, std::numeric_limits<int>::max(), percent_base_).total;
}

int Vertical::least_height(int width) const {
    const auto& s = computed();
    // The widget's own frame is counted in full; giving up its border is a step for its parent.
    const int least = arrange(clamp0(width - s.frame_width()), 0, percent_base_).total;
    return std::max(s.min_height, s.frame_height() + least);
}

int Vertical::content_width() const {
    int widest = 0;
    for (const auto& child : children()) {
        if (!child->displayed()) {
            continue;
        }
        const auto& s = child->computed();
        // No reference width exists yet, so percent and fr children are asked for their preferred
        // width like auto ones.
        const int w = s.width.kind == Size::Kind::Cells ? s.width.value : child->preferred_width();
        widest = std::max(widest, w + s.margin.left + s.margin.right);
    }
    return widest;
}

// --- Horizontal ---

namespace {

// The widths of a horizontal container's displayed children within `room` columns.
std::vector<int> horizontal_widths(const std::vector<Widget*>& kids, int room) {
    // Nothing gives way here: sizes other than fr are taken as the child asks, even beyond `room`,
    // and layout() cuts what runs past the right edge.
    std::vector<int> widths(kids.size(), 0);
    std::vector<int> fr_weights(kids.size(), 0);
    int used = 0;
    for (std::size_t i = 0; i < kids.size(); ++i) {
        const auto& s = kids[i]->computed();
        switch (s.width.kind) {
            case Size::Kind::Cells:
                widths[i] = clamp0(s.width.value);
                break;
            case Size::Kind::Percent:
                widths[i] = clamp0(room * s.width.value / 100);
                break;
            case Size::Kind::Auto:
                widths[i] = kids[i]->preferred_width();
                break;
            case Size::Kind::Fr:
                fr_weights[i] = std::max(1, s.width.value);
                break;
        }
        used += widths[i] + s.margin.left + s.margin.right;
    }
    // An fr child has added only its margins to `used`. In 80 columns beside a child of 20,
    // weights 1 and 3 share 60 as 15 and 45.
    const auto shares = split_shares(clamp0(room - used), fr_weights);
    for (std::size_t i = 0; i < kids.size(); ++i) {
        if (fr_weights[i] > 0) {
            widths[i] = shares[i];
        }
    }
    return widths;
}

}  // namespace

void Horizontal::layout(Rect outer) {
    Widget::layout(outer);
    const Rect content = content_rect();
    const auto kids = displayed_children(*this);
    const auto widths = horizontal_widths(kids, content.w);
    int x = content.x;
    for (std::size_t i = 0; i < kids.size(); ++i) {
        Widget* kid = kids[i];
        const auto& s = kid->computed();
        const int room = clamp0(content.h - s.margin.top - s.margin.bottom);
        // Auto and fr heights fill the row between the margins. Fixed and percentage heights are
        // raised to min_height first and then capped by the room, so the room wins.
        int h = room;
        if (s.height.kind == Size::Kind::Cells) {
            h = std::min(room, std::max(s.height.value, s.min_height));
        } else if (s.height.kind == Size::Kind::Percent) {
            h = std::min(room, std::max(content.h * s.height.value / 100, s.min_height));
        }
        x += s.margin.left;
        const int w = std::clamp(content.right() - x, 0, widths[i]);
        kid->layout(Rect{std::min(x, content.right()), content.y + s.margin.top, w, h});
        // Advances by the width asked for, not the one granted, so children after an overrun get
        // no columns.
        x += widths[i] + s.margin.right;
    }
}

int Horizontal::content_height(int content_width) const {
    const auto kids = displayed_children(*this);
    // Widths come first because an auto child's height depends on the width it will get.
    const auto widths = horizontal_widths(kids, content_width);
    int tallest = 0;
    for (std::size_t i = 0; i < kids.size(); ++i) {
        const auto& s = kids[i]->computed();
        int h = 0;
        if (s.height.kind == Size::Kind::Cells) {
            h = std::max(s.height.value, s.min_height);
        } else if (s.height.kind == Size::Kind::Auto) {
            h = kids[i]->preferred_height(widths[i]);
        } else {
            // Percent and fr heights depend on the height being worked out here, so only their
            // minimum counts.
            h = s.min_height;
        }
        tallest = std::max(tallest, h + s.margin.top + s.margin.bottom);
    }
    return tallest;
}

int Horizontal::content_width() const {
    int total = 0;
    for (const auto* kid : displayed_children(*this)) {
        const auto& s = kid->computed();
        const int w = s.width.kind == Size::Kind::Cells ? s.width.value : kid->preferred_width();
        total += w + s.margin.left + s.margin.right;
    }
    return total;
}

// --- Static ---

Static::Static(std::string id) : Widget(std::move(id)) {}

Static::Static(std::vector<Line> lines, std::string id)
    : Widget(std::move(id)), lines_(std::move(lines)) {}

void Static::set_text(std::string_view text, Style style) {
    lines_ = split_lines(text, style);
}

// Joins the stored lines, not the wrapped rows, with no newline after the last.
std::string Static::plain_text() const {
    std::string out;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        if (i > 0) {
            out.push_back('\n');
        }
        for (const auto& span : lines_[i]) {
            out += span.text;
        }
    }
    return out;
}

std::vector<Line> Static::laid_out_lines(int content_width) const {
    std::vector<Line> lines = lines_at(content_width);
    if (!wrap_) {
        return lines;
    }
    std::vector<Line> out;
    for (const auto& l : lines) {
        // wrap() returns at least one row for each line, so blank lines keep their place.
        auto wrapped = tui::wrap(l, content_width);
        out.insert(out.end(), std::make_move_iterator(wrapped.begin()),
                   std::make_move_iterator(wrapped.end()));
    }
    return out;
}

// Uses the same rows as draw_content(), so the measured height matches what is drawn at the same
// width.
int Static::content_height(int content_width) const {
    return static_cast<int>(laid_out_lines(content_width).size());
}

int Static::content_width() const {
    int widest = 0;
    for (const auto& l : lines_) {
        widest = std::max(widest, display_width(l));
    }
    return widest;
}

void Static::draw_content(Canvas& canvas, Rect content) const {
    const Style base = computed().text;
    const auto shown = laid_out_lines(content.w);
    for (int i = 0; i < content.h && i < static_cast<int>(shown.size()); ++i) {
        int x = content.x;
        for (const auto& span : shown[static_cast<std::size_t>(i)]) {
            const int room = content.right() - x;
            if (room <= 0) {
                break;
            }
            // draw_text() reports how far it got, which is where the next span starts; `room`
            // keeps a span within the content's right edge.
            x += canvas.draw_text(x, content.y + i, span.text, combine(base, span.style), room);
        }
    }
}

}  // namespace korvanta::tui

/*
 * Manages one screen's widget tree: its styles, focus, key bindings, layout and drawing. Styles
 * are recomputed from the root down before each layout and each time the focus chain is built.
 * Focus moves through that chain, a depth-first list of displayed, focusable widgets, and
 * set_focus() is where the change is made and both widgets are told. The focus is a plain pointer
 * into the tree, so focused() checks that it is still there before handing it out.
 */
#include "tui/screen.hpp"

#include <algorithm>
#include <stdexcept>

namespace korvanta::tui {

namespace {

ComputedStyle resolve(const BoxStyle& b) {
    ComputedStyle c;
    c.height = b.height.value_or(Size{});
    c.width = b.width.value_or(Size{});
    c.margin = b.margin.value_or(Edges{});
    c.padding = b.padding.value_or(Edges{});
    c.border = b.border.value_or(Border{});
    c.text = b.text.value_or(Style{});
    c.min_height = b.min_height.value_or(0);
    c.display = b.display.value_or(true);
    return c;
}

// A parent comes before its children, and a widget that is not displayed takes its whole subtree
// out of the chain.
void collect_focusable(Widget& w, std::vector<Widget*>& out) {
    if (!w.displayed()) {
        return;
    }
    if (w.focusable()) {
        out.push_back(&w);
    }
    for (const auto& child : w.children()) {
        collect_focusable(*child, out);
    }
}

// Compares addresses only and never dereferences `target`, so it may point to a widget already
// destroyed.
bool contains(const Widget& root, const Widget* target) {
    if (&root == target) {
        return true;
    }
    return std::any_of(root.children().begin(), root.children().end(),
                       [&](const auto& c) { return contains(*c, target); });
}

Widget* deepest_at(Widget& w, int x, int y) {
    if (!w.displayed() || !w.rect().contains(x, y)) {
        return nullptr;
    }
    // Children are tried last to first, so the later of two overlapping siblings gets the hit. A
    // child's part outside its parent's rectangle is not reachable.
    for (auto it = w.children().rbegin(); it != w.children().rend(); ++it) {
        if (Widget* hit = deepest_at(**it, x, y)) {
            return hit;
        }
    }
    return &w;
}

}  // namespace

bool key_matches(const Key& binding_key, const Key& pressed) {
    if (binding_key == pressed) {
        return true;
    }
    // Only the pressed character is translated, and Ctrl and Alt must still agree.
    return pressed.code == Key::Code::Char && binding_key.code == Key::Code::Char &&
           pressed.ctrl == binding_key.ctrl && pressed.alt == binding_key.alt &&
           latin_of_russian_layout(pressed.ch) == binding_key.ch;
}

Screen::Screen(std::string id) : id_(std::move(id)), root_(std::make_unique<Vertical>()) {
    root_->screen_ = this;
}

Screen::~Screen() = default;

void Screen::bind(Key key, std::string action, std::string label, bool shown,
                  std::function<void()> handler) {
    bindings_.push_back(
        Binding{key, std::move(action), std::move(label), shown, std::move(handler)});
}

void Screen::set_binding_label(std::string_view action, const std::string& label) {
    for (Binding& binding : bindings_) {
        if (binding.action == action) {
            binding.label = label;
        }
    }
}

bool Screen::run_action(std::string_view) {
    return false;
}

App& Screen::app() const {
    if (app_ == nullptr) {
        throw std::logic_error("the screen is not on an application");
    }
    return *app_;
}

// The type's defaults under what the screen set: both may change from frame to frame (a
// button's variant, the focus).
void Screen::refresh_styles(Widget& widget) {
    BoxStyle merged = widget.default_style();
    // Own settings go over the defaults; the reverse order would undo what the screen set.
    merged.merge(widget.own_style_);
    widget.computed_ = resolve(merged);
    for (const auto& child : widget.children_) {
        refresh_styles(*child);
    }
}

void Screen::refresh_styles() {
    refresh_styles(*root_);
}

std::vector<Widget*> Screen::focus_chain() {
    refresh_styles();
    std::vector<Widget*> out;
    collect_focusable(*root_, out);
    return out;
}

Widget* Screen::focused() const {
    // A focused widget removed from the tree is forgotten, never touched.
    if (focused_ != nullptr && !contains(*root_, focused_)) {
        focused_ = nullptr;
    }
    return focused_;
}

// Null clears the focus. A widget outside the current chain is ignored and the old focus stays.
void Screen::set_focus(Widget* widget) {
    if (widget != nullptr) {
        const auto chain = focus_chain();
        if (std::find(chain.begin(), chain.end(), widget) == chain.end()) {
            return;
        }
    }
    // Goes through focused(), so a removed widget is not called back.
    Widget* old = focused();
    if (old == widget) {
        return;
    }
    if (old != nullptr) {
        old->focused_ = false;
        old->on_focus_changed(false);
    }
    focused_ = widget;
    if (widget != nullptr) {
        widget->focused_ = true;
        widget->on_focus_changed(true);
    }
}

void Screen::focus_next() {
    const auto chain = focus_chain();
    if (chain.empty()) {
        return;
    }
    auto it = std::find(chain.begin(), chain.end(), focused());
    // Wraps round: in a chain of three, the third leads to the first. With nothing focused it
    // starts at the first.
    set_focus(it == chain.end() || std::next(it) == chain.end() ? chain.front() : *std::next(it));
}

void Screen::focus_previous() {
    const auto chain = focus_chain();
    if (chain.empty()) {
        return;
    }
    auto it = std::find(chain.begin(), chain.end(), focused());
    set_focus(it == chain.end() || it == chain.begin() ? chain.back() : *std::prev(it));
}

void Screen::layout(Rect body, int screen_height) {
    refresh_styles();
    // Set before layout so percentages count the full screen: with a 22-row body on 24 rows, 50
    // percent is 12 rows, not 11.
    root_->percent_base_ = screen_height;
    root_->layout(body);
}

void Screen::draw(Canvas& canvas) const {
    root_->draw(canvas);
}

Widget* Screen::widget_at(int x, int y) {
    return deepest_at(*root_, x, y);
}

}  // namespace korvanta::tui

// A screen: a tree of widgets between the header and the footer, its key bindings and its
// focus.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(TUI);

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/event.hpp"
#include "tui/layout.hpp"
#include "tui/widget.hpp"

namespace korvanta::tui {

class App;
class Button;
class DataTable;

// A key that runs an action. A binding with a handler calls it; one without calls the
// screen's (or application's) run_action(action). Bindings also answer to the same physical
// key on the Russian layout (й for q, …).
struct Binding {
    Key key{};
    std::string action{};
    std::string label{};
    bool shown = true;  // listed in the footer
    std::function<void()> handler{};
};

// True when a key pressed answers to the binding's key (directly or through the Russian
// layout).
bool key_matches(const Key& binding_key, const Key& pressed);

class Screen {
  public:
    explicit Screen(std::string id = {});
    virtual ~Screen();
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    const std::string& id() const { return id_; }

    // The screen's body: a vertical container under the header and above the footer; a
    // percentage height of one of its children is of the whole screen's height.
    Vertical& root() { return *root_; }
    const Vertical& root() const { return *root_; }
    template <class W>
    W& add(std::unique_ptr<W> child) {
        return root_->add(std::move(child));
    }
    template <class W, class... Args>
    W& emplace(Args&&... args) {
        return root_->emplace<W>(std::forward<Args>(args)...);
    }
    Widget* find(std::string_view id) { return root_->find(id); }
    template <class W>
    W* find_as(std::string_view id) {
        return dynamic_cast<W*>(find(id));
    }

    void bind(Key key, std::string action, std::string label, bool shown = true,
              std::function<void()> handler = {});
    const std::vector<Binding>& bindings() const { return bindings_; }
    // Changes what the footer says for the action's bindings ("Оповещения (2)").
    void set_binding_label(std::string_view action, const std::string& label);
    // Runs the action of a binding that has no handler; returns whether it knew the action.
    virtual bool run_action(std::string_view action);

    // When the figures the screen shows were fetched; the footer then tells it at its right
    // end (Texts::freshness), where room allows. Absent: the screen shows no such figures.
    void set_fetched_at(std::optional<std::chrono::system_clock::time_point> at) {
        fetched_at_ = at;
    }
    const std::optional<std::chrono::system_clock::time_point>& fetched_at() const {
        return fetched_at_;
    }

    // Called once, when the screen is first shown (after push_screen put it on top).
    virtual void on_mount() {}
    // Called when the screen shows again because the one above it was popped.
    virtual void on_resume() {}
    virtual void on_button_pressed(Button& /*button*/) {}
    virtual void on_data_table_row_selected(DataTable& /*table*/, int /*row*/) {}

    // The application the screen was pushed on. Only valid once pushed.
    App& app() const;
    bool has_app() const { return app_ != nullptr; }

    // Focus: the focusable, displayed widgets in tree order.
    std::vector<Widget*> focus_chain();
    Widget* focused() const;
    // Focuses the widget (nullptr: nothing); ignores a widget that is not focusable here.
    void set_focus(Widget* widget);
    void focus_next();
    void focus_previous();

    // Resolves the widgets' styles and lays the body out in `body` (the screen's height is the
    // base of percentages); the application calls this on every frame.
    void layout(Rect body, int screen_height);
    void draw(Canvas& canvas) const;
    // The deepest displayed widget under a cell, or nullptr.
    Widget* widget_at(int x, int y);

  private:
    friend class ScreenStack;
    void refresh_styles();
    void refresh_styles(Widget& widget);

    std::string id_;
    std::unique_ptr<Vertical> root_;
    std::vector<Binding> bindings_;
    App* app_ = nullptr;
    mutable Widget* focused_ = nullptr;
    bool mounted_ = false;
    std::optional<std::chrono::system_clock::time_point> fetched_at_;
};

}  // namespace korvanta::tui

// Widgets: the base class every element derives from, the two containers, and Static (styled
// text, a panel when it has a border).
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(TUI);

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tui/canvas.hpp"
#include "tui/event.hpp"
#include "tui/layout.hpp"
#include "tui/style.hpp"

namespace korvanta::tui {

class App;
class Screen;

// An element of a screen. It has an id (kebab case, may be empty), a style that the screen
// sets where it builds it, children, and a rectangle that layout gives it on every frame. All
// of it lives on the interface thread.
class Widget {
  public:
    explicit Widget(std::string id = {});
    virtual ~Widget();
    Widget(const Widget&) = delete;
    Widget& operator=(const Widget&) = delete;

    const std::string& id() const { return id_; }

    // What the screen sets for the widget; wins over the type's defaults. Read on every frame.
    BoxStyle& style() { return own_style_; }
    const BoxStyle& style() const { return own_style_; }
    // The style in force: the type's defaults under style(), as the last layout left it (a
    // border that gave way is gone).
    const ComputedStyle& computed() const { return computed_; }
    // Whether the widget takes space and is drawn (style().display, default true).
    bool displayed() const { return computed_.display; }

    // Children, in order (drawn and focused in tree order).
    Widget* parent() const { return parent_; }
    const std::vector<std::unique_ptr<Widget>>& children() const { return children_; }
    template <class W>
    W& add(std::unique_ptr<W> child) {
        W& ref = *child;
        adopt(std::move(child));
        return ref;
    }
    template <class W, class... Args>
    W& emplace(Args&&... args) {
        return add(std::make_unique<W>(std::forward<Args>(args)...));
    }
    void remove_children();
    // This widget or the first descendant (tree order) with the id; nullptr when none.
    Widget* find(std::string_view id);
    template <class W>
    W* find_as(std::string_view id) {
        return dynamic_cast<W*>(find(id));
    }

    // The screen the widget is on (nullptr before it is added to one) and its application
    // (nullptr before the screen is pushed).
    Screen* screen() const;
    App* app() const;

    // Outer height (border and padding included, margin not) when the height is auto, for the
    // given outer width. The default: padding and border plus content_height().
    virtual int preferred_height(int width) const;
    // Outer width when the width is auto in a horizontal container.
    virtual int preferred_width() const;
    // The fewest rows the element gives up to when its container is short (see
    // Vertical::give_way): its min_height.
    virtual int least_height(int width) const;

    // Gives the widget its outer rectangle (margin already taken off); containers place their
    // children here. Runs on every frame.
    virtual void layout(Rect outer);
    Rect rect() const { return rect_; }
    // Inside border and padding.
    Rect content_rect() const;

    // Draws border, title and then the content, clipped to the widget's rectangle, then the
    // children.
    virtual void draw(Canvas& canvas) const;

    // Input. Return true when handled (the key then goes no further).
    virtual bool on_key(const Key& key);
    virtual bool on_mouse(const MouseEvent& event);

    virtual bool focusable() const { return false; }
    bool has_focus() const { return focused_; }
    // Asks the screen to focus this widget (when it is focusable and on a screen).
    void focus();

    // A title drawn into the top border (panels); empty: none.
    void set_border_title(std::string title) { border_title_ = std::move(title); }
    const std::string& border_title() const { return border_title_; }

  protected:
    // The type's own defaults, under style() (a button is 3 rows high, …).
    virtual BoxStyle default_style() const { return {}; }
    // Rows of content for a content width (auto heights); default 0.
    virtual int content_height(int content_width) const;
    // Columns of content when the width is auto in a horizontal container; default 0.
    virtual int content_width() const;
    // Draws what is inside border and padding (the clip is already set to `content`).
    virtual void draw_content(Canvas& canvas, Rect content) const;
    // Called when focus comes or goes.
    virtual void on_focus_changed(bool /*focused*/) {}

  private:
    friend class Screen;
    friend class Vertical;
    void adopt(std::unique_ptr<Widget> child);

    std::string id_;
    BoxStyle own_style_;
    ComputedStyle computed_;
    Widget* parent_ = nullptr;
    Screen* screen_ = nullptr;  // set on the tree's root only
    std::vector<std::unique_ptr<Widget>> children_;
    Rect rect_{};
    bool focused_ = false;
    std::string border_title_;
};

// One step of a vertical container's giving way: what of which child goes.
struct GiveWay {
    enum class Part {
        Margin,  // the child's top and bottom margins, together
        Rows,    // as many rows of the child's height as are missing, down to its least_height
        Border,  // the child's border, and the two rows it took
    };
    const Widget* child = nullptr;
    Part part = Part::Margin;
};
inline GiveWay margin_of(const Widget* child) {
    return GiveWay{child, GiveWay::Part::Margin};
}
inline GiveWay rows_of(const Widget* child) {
    return GiveWay{child, GiveWay::Part::Rows};
}
inline GiveWay border_of(const Widget* child) {
    return GiveWay{child, GiveWay::Part::Border};
}

// Stacks its children top to bottom. Width of a child: auto/fr fill the container, cells and
// percent as given. Height: cells, percent of this container's content height, auto (the
// child's preferred height), fr (shares of what the others leave), never under min_height.
// When the children do not fit, they give way in the container's stated order; what still does
// not fit is cut at the bottom. The container's own auto height is the sum of its children's.
class Vertical : public Widget {
  public:
    using Widget::Widget;
    void layout(Rect outer) override;

    // The order in which the children give way when this container is shorter than they are:
    // the steps are taken in turn while rows are missing, each whole but Rows (a margin or a
    // border may free more rows than were missing; the rest stays blank). Steps naming no
    // displayed child are skipped.
    void give_way(std::vector<GiveWay> steps) { give_way_ = std::move(steps); }
    // The container with every step of its giving way taken.
    int least_height(int width) const override;

  protected:
    int content_height(int content_width) const override;
    int content_width() const override;

  private:
    friend class Screen;
    struct Arrangement;
    // The children's places for a content width when `room` rows are there to share (what
    // gives way has given way); `base`: the rows of 100%, -1 when unknown (percentages are
    // then 0).
    Arrangement arrange(int content_width, int room, int base) const;

    int percent_base_ = -1;  // the screen's height for the screen's own body; -1: own height
    std::vector<GiveWay> give_way_;
};

// Places its children left to right. Width of a child: cells, percent of this container's
// content width, auto (the child's preferred width), fr (shares of what the others leave).
// Height: cells, percent of this container's content height, auto/fr fill it. Its own auto
// height is the tallest child's.
class Horizontal : public Widget {
  public:
    using Widget::Widget;
    void layout(Rect outer) override;

  protected:
    int content_height(int content_width) const override;
    int content_width() const override;
};

// Lines of styled text. Long lines wrap at word boundaries when wrap is on (the default);
// otherwise they are clipped at the right edge. Text that does not fit the height is cut at
// the bottom. With a border it is a panel: a rounded frame, padding and an optional title
// (set_border_title).
class Static : public Widget {
  public:
    explicit Static(std::string id = {});
    Static(std::vector<Line> lines, std::string id = {});

    void set_lines(std::vector<Line> lines) { lines_ = std::move(lines); }
    // The text split at '\n', all in one style (on top of the element's text style).
    void set_text(std::string_view text, Style style = {});
    const std::vector<Line>& lines() const { return lines_; }
    // The lines as plain text joined by '\n' (no wrapping), for tests and callers.
    std::string plain_text() const;

    void set_wrap(bool on) { wrap_ = on; }
    bool wrap() const { return wrap_; }

    // The lines as drawn at a content width (wrapped when wrap is on).
    std::vector<Line> laid_out_lines(int content_width) const;

  protected:
    // The lines before wrapping, for a content width: those set, unless the element's text
    // depends on its width (a value broken to it, a line cut with "…").
    virtual std::vector<Line> lines_at(int /*content_width*/) const { return lines_; }
    int content_height(int content_width) const override;
    int content_width() const override;
    void draw_content(Canvas& canvas, Rect content) const override;

  private:
    std::vector<Line> lines_;
    bool wrap_ = true;
};

}  // namespace korvanta::tui

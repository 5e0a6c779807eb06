/*
 * Turns spending breakdowns into table rows, percentages and bars, and shows them on a screen that
 * switches between today and the month. Today's figures arrive with the dashboard data, while the
 * month's are read in a background task, once on mounting and again for each refresh with a new
 * time. Refreshes, button presses and finished reads change the held state and then call fill(),
 * which alone chooses between a notice and the tables. Amounts stay Decimal until they are
 * formatted; doubles serve only the shares.
 */
#include "ui/costs.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "core/errors.hpp"
#include "ui/history.hpp"

namespace korvanta::ui {

namespace {

using services::Breakdown;

// Only a share's text and its bar go through doubles; every amount stays exact.
double to_double(const Decimal& value) {
    // Goes through text because from_chars ignores the locale and so expects a point as the
    // decimal mark. If the text can't be parsed or is out of range, out keeps its 0.0.
    const std::string text = value.to_string();
    double out = 0.0;
    std::from_chars(text.data(), text.data() + text.size(), out);
    return out;
}

// Plain digits as far as they stay short; beyond, the exact exponent form.
constexpr int PLAIN_DIGITS_LIMIT = 40;

// Works on the digits and the power of ten, so nothing is rounded and trailing zeros survive:
// digits 12345 with exponent -2 give 123,45, and 150 with -2 gives 1,50. A negative zero loses its
// sign.
std::string plain_number(const Decimal& value) {
    const Decimal::Parts parts = value.parts();
    const std::string sign = parts.negative && !value.is_zero() ? "−" : "";
    if (parts.exponent >= 0) {
        // Checked before the zeros are appended, so a huge exponent can't build a huge string.
        // Digits 15 with exponent 3 count as 5 places and pass; exponent 39 would make 41 and
        // falls back to to_string().
        if (parts.digits.size() + static_cast<std::size_t>(parts.exponent) > PLAIN_DIGITS_LIMIT) {
            return value.to_string();
        }
        // A zero with a positive exponent must stay a single 0, not become a row of zeros.
        const std::string whole =
            parts.digits == "0" ? parts.digits : parts.digits + std::string(parts.exponent, '0');
        return sign + group_thousands(whole);
    }
    const auto places = static_cast<std::size_t>(-static_cast<long>(parts.exponent));
    if (places > PLAIN_DIGITS_LIMIT) {
        return value.to_string();
    }
    std::string whole = "0";
    std::string fraction = parts.digits;
    // With more digits than decimal places, the split falls that many digits from the right.
    // Otherwise the whole part stays 0 and the fraction is padded on the left: digit 5 with
    // exponent -3 gives 0,005.
    if (parts.digits.size() > places) {
        whole = parts.digits.substr(0, parts.digits.size() - places);
        fraction = parts.digits.substr(parts.digits.size() - places);
    } else {
        fraction = std::string(places - parts.digits.size(), '0') + parts.digits;
    }
    return sign + group_thousands(whole) + "," + fraction;
}

// Indexed by the eighths left over after the full blocks; index 0 is empty because nothing is left
// to draw then.
constexpr std::string_view EIGHTHS[] = {"", "▏", "▎", "▍", "▌", "▋", "▊", "▉"};

}  // namespace

std::string share_text(const std::optional<Decimal>& share) {
    if (!share) {
        return "—";
    }
    // Multiplied by 100 while still a Decimal, so 0.07 becomes exactly 7; in doubles the product
    // would already be slightly off.
    return format_percent(to_double(*share * Decimal(100)));
}

// Measures the bar in eighths of a cell. A share of 0.33 at width 10 is 26.4 eighths, rounded to
// 26: three full blocks and a two-eighths one. An absent, zero or negative share gives an empty
// string.
std::string share_bar(const std::optional<Decimal>& share, int width) {
    if (!share || width <= 0 || !(*share > Decimal(0))) {
        return std::string();
    }
    const double eighths_exact = to_double(*share) * width * 8;
    // The cap comes before rounding, so a share above 1 fills exactly the width and the cast to
    // int stays within range.
    int eighths = static_cast<int>(std::lround(std::min(eighths_exact, width * 8.0)));
    // A positive share too small to round up still shows one eighth, which tells it apart from
    // zero.
    eighths = std::max(eighths, 1);
    std::string out;
    for (int i = 0; i < eighths / 8; ++i) {
        out += "█";
    }
    out += EIGHTHS[eighths % 8];
    return out;
}

// An absent quantity gives a dash, while a known zero is printed as a number.
std::string quantity_text(const services::ItemSpend& item) {
    if (!item.quantity) {
        return "—";
    }
    std::string out = plain_number(*item.quantity);
    if (!item.unit.empty()) {
        out += " " + item.unit;
    }
    return out;
}

// Row i must stay breakdown.items[i]: the exact-form callback set in fill() finds its item by row
// number alone.
std::vector<std::vector<std::string>> item_rows(const Breakdown& breakdown) {
    std::vector<std::vector<std::string>> rows;
    rows.reserve(breakdown.items.size());
    for (const auto& item : breakdown.items) {
        rows.push_back({item.name, quantity_text(item), format_rub(item.amount_rub),
                        share_text(item.share), share_bar(item.share)});
    }
    return rows;
}

std::vector<std::vector<std::string>> object_rows(const Breakdown& breakdown) {
    std::vector<std::vector<std::string>> rows;
    rows.reserve(breakdown.objects.size());
    for (const auto& object : breakdown.objects) {
        rows.push_back({object.name, object.type, format_rub(object.amount_rub),
                        share_text(object.share), share_bar(object.share)});
    }
    return rows;
}

// Keeps the five positions of item_rows, since fill() picks one cell by column number. The name,
// the share and the bar have no exact form here and stay empty.
std::vector<std::string> item_exact_row(const services::ItemSpend& item) {
    std::string quantity = "—";
    if (item.quantity) {
        quantity = format_count_exact(*item.quantity);
        if (!item.unit.empty()) {
            quantity += " " + item.unit;
        }
    }
    return {std::string(), std::move(quantity), format_rub_exact(item.amount_rub), std::string(),
            std::string()};
}

// Here the amount is in the third position again, but the second is the object's type, which has
// no exact form.
std::vector<std::string> object_exact_row(const services::ObjectSpend& object) {
    return {std::string(), std::string(), format_rub_exact(object.amount_rub), std::string(),
            std::string()};
}

std::string costs_total_text(CostsPeriod period, const Decimal& total_rub) {
    return std::string(period == CostsPeriod::today ? "Итого за сегодня: " : "Итого за месяц: ") +
           format_rub(total_rub) + " · весь аккаунт";
}

std::string month_failure_text(std::string_view reason) {
    return "Не удалось загрузить расходы за месяц: " + std::string(reason);
}

// ---------------------------------------------------------------- the tables

namespace {

using tui::Edges;

// on_button_pressed tells the two period buttons apart by these ids.
constexpr const char* TODAY_ID = "period-today";
constexpr const char* MONTH_ID = "period-month";
// Rows between the two tables when one stands under the other, while there is room.
constexpr int STACK_GAP = 1;
constexpr int SIDE_GAP = 2;

// A titled table: its bold title on the first row, the table under it.
class TitledTable : public tui::Vertical {
  public:
    // The id is moved only into the table, the last to use it, because the ids of the block and
    // the title are built from it first.
    TitledTable(std::string id, std::string title)
        : Vertical(id + "-block"), title_text_(std::move(title)) {
        title_ = &emplace<tui::Static>(id + "-title");
        title_->set_text(title_text_);
        title_->set_wrap(false);
        title_->style() = {.text = tui::bold()};
        table_ = &emplace<tui::DataTable>(std::move(id));
        table_->style() = {.height = tui::fr(1)};
    }
    tui::DataTable& table() const { return *table_; }
    // The title tells how many rows there are, where fewer may show than the table has.
    void count_rows() {
        // Rebuilt from the stored title each time, so counts from earlier fills don't pile up.
        title_->set_text(title_text_ + " (" + std::to_string(table_->row_count()) + ")");
    }
    // The title, the header and every row.
    int wanted_rows() const { return 2 + table_->row_count(); }

  private:
    std::string title_text_;
    tui::Static* title_;
    tui::DataTable* table_;
};

}  // namespace

// Side by side from COSTS_SIDE_BY_SIDE_WIDTH columns, the objects' table no wider than it
// needs; below, one under the other, each given half the rows unless the other needs fewer. Each
// table scrolls its own rows.
class CostsTables : public tui::Widget {
  public:
    CostsTables() : Widget("costs-tables") {
        items_ = &emplace<TitledTable>("costs-items", "По статьям");
        objects_ = &emplace<TitledTable>("costs-objects", "По объектам");
    }
    tui::DataTable& items() const { return items_->table(); }
    tui::DataTable& objects() const { return objects_->table(); }
    void count_rows() {
        items_->count_rows();
        objects_->count_rows();
    }

    // Splits the columns when there is width enough, otherwise the rows, and places both tables
    // itself.
    void layout(tui::Rect outer) override {
        Widget::layout(outer);
        const tui::Rect area = content_rect();
        if (area.w >= COSTS_SIDE_BY_SIDE_WIDTH) {
            // The objects' names are short and the items' long: the objects take what they
            // need, up to half, and the items the rest, so that their names cut no sooner.
            const int room = area.w - SIDE_GAP;
            // With 120 columns, room is 118; objects preferring 40 get 40, and the items get 78.
            // The objects then start at column 80, after the gap of 2.
            const int right = std::min(objects_->preferred_width(), room / 2);
            const int left = room - right;
            items_->layout({area.x, area.y, left, area.h});
            objects_->layout({area.x + left + SIDE_GAP, area.y, area.w - left - SIDE_GAP, area.h});
            return;
        }
        // The gap is spent only from 12 rows up; below that each row goes to the tables.
        const int gap = area.h >= 4 * (2 + 1) ? STACK_GAP : 0;
        const int room = std::max(area.h - gap, 0);
        const int first_wanted = items_->wanted_rows();
        const int second_wanted = objects_->wanted_rows();
        // The first table may take half the room or whatever the second leaves, if that is more,
        // but not beyond its own need. With 20 rows, wants of 30 and 6 give 14 and 6; wants of 30
        // and 30 give 10 each; wants of 5 and 30 give 5 and 15.
        int first = std::min(first_wanted, std::max(room / 2, room - second_wanted));
        first = std::clamp(first, 0, room);
        items_->layout({area.x, area.y, area.w, first});
        objects_->layout({area.x, area.y + first + gap, area.w, room - first});
    }

  protected:
    // Counts the stacked form, gap included, whatever the width.
    int content_height(int /*content_width*/) const override {
        return items_->wanted_rows() + STACK_GAP + objects_->wanted_rows();
    }

  private:
    TitledTable* items_;
    TitledTable* objects_;
};

// ---------------------------------------------------------------- the screen

CostsScreen::CostsScreen(const services::DashboardData& data, MonthSource month,
                         RefreshAction refresh)
    : Screen("costs"),
      today_(data.today_breakdown),
      keys_(data.keys),
      month_source_(std::move(month)),
      refresh_(std::move(refresh)),
      figures_at_(data.updated_at) {
    auto& title = emplace<tui::Static>("costs-title");
    title.set_text(std::string(COSTS_TITLE));
    title.style() = {.margin = Edges{.top = 1}, .text = tui::bold()};
    total_ = &emplace<tui::Static>("costs-total");
    total_->set_wrap(false);
    period_buttons_ = &emplace<tui::Horizontal>("costs-periods");
    period_buttons_->style() = {.height = tui::cells(3), .margin = Edges{.top = 1}};
    period_buttons_->emplace<tui::Button>("Сегодня", TODAY_ID).style() = {
        .width = tui::cells(11), .margin = Edges{.right = 1}};
    month_button_ =
        &period_buttons_->emplace<tui::Button>("Месяц", MONTH_ID, tui::Button::Variant::Primary);
    month_button_->style() = {.width = tui::cells(11), .margin = Edges{.right = 1}};
    notice_ = &emplace<tui::Static>("costs-notice");
    notice_->style() = {.margin = Edges{.top = 1}};
    tables_ = &emplace<CostsTables>();
    tables_->style() = {.height = tui::fr(1), .margin = Edges{.top = 1}};
    for (tui::DataTable* table : {&tables_->items(), &tables_->objects()}) {
        const auto& labels = table == &tables_->items() ? ITEM_COLUMNS : OBJECT_COLUMNS;
        // The names shrink, the type too; no figure, nor a bar, is ever cut.
        for (std::size_t i = 0; i < labels.size(); ++i) {
            // Column 0 is the name in both tables; column 1 is text only for objects, where it
            // holds the type, and a quantity for items.
            const bool text = i == 0 || (table == &tables_->objects() && i == 1);
            table->add_column(std::string(labels[i]),
                              text ? tui::ColumnKind::Text : tui::ColumnKind::Figure,
                              i + 1 == labels.size() ? tui::Align::Left : tui::Align::Auto);
        }
    }
    // Margins go first, so that the tables keep every row they can.
    root().give_way({tui::margin_of(notice_), tui::margin_of(tables_),
                     tui::margin_of(period_buttons_), tui::margin_of(&title)});

    bind(tui::Key::named(tui::Key::Code::Escape), "back", "Назад", true, [this] { action_back(); });
    // The key is bound only when there is a refresh to call, because action_refresh() calls
    // refresh_ unchecked and an empty std::function would throw.
    if (refresh_) {
        bind(tui::Key::chr(U'r'), "refresh", "Обновить", true, [this] { action_refresh(); });
    }
}

void CostsScreen::on_mount() {
    // The first fill() matters when there is no month source: request_month() then returns at once
    // without drawing anything.
    set_focus(month_button_);
    fill();
    request_month();
}

void CostsScreen::action_back() {
    app().pop_screen();
}

void CostsScreen::action_refresh() {
    refresh_();
}

// Switching the period starts no read; it only redraws from what is already held.
void CostsScreen::on_button_pressed(tui::Button& button) {
    if (button.id() != TODAY_ID && button.id() != MONTH_ID) {
        return;
    }
    period_ = button.id() == TODAY_ID ? CostsPeriod::today : CostsPeriod::month;
    for (const auto& child : period_buttons_->children()) {
        if (auto* period = dynamic_cast<tui::Button*>(child.get())) {
            period->set_variant(period == &button ? tui::Button::Variant::Primary
                                                  : tui::Button::Variant::Default);
        }
    }
    fill();
}

void CostsScreen::show_figures(const services::DashboardData& data) {
    today_ = data.today_breakdown;
    // Must be stored before request_month(), which hands keys_ to the month source.
    keys_ = data.keys;
    set_fetched_at(figures_fetched_at(data));
    // A refresh shows its figures twice (early, then as it ends): one read for each refresh.
    const bool new_refresh = data.updated_at != figures_at_;
    figures_at_ = data.updated_at;
    if (new_refresh) {
        request_month();
    }
    fill();
}

// The month source is called here, on the caller's side, and only the work it returns runs in the
// task. The result travels in a shared optional that the task writes and the completion callback
// reads.
void CostsScreen::request_month() {
    if (!month_source_) {
        return;
    }
    loading_ = true;
    auto result = std::make_shared<std::optional<Breakdown>>();
    app().run_exclusive(
        LOAD_GROUP,
        [work = month_source_(keys_), result](std::stop_token stop) {
            try {
                *result = work(stop);
            } catch (const Cancelled&) {
                // The stop was requested; the outcome says so.
            }
        },
        [this, alive = std::weak_ptr<int>(alive_), result](const tui::TaskOutcome& outcome) {
            // A newer read replaced this one, or the screen is gone.
            if (outcome.cancelled() || alive.expired()) {
                // Returns before touching any member, since the screen may be destroyed. For a
                // replaced read loading_ also stays set, as it now belongs to the newer one.
                return;
            }
            // Cleared before the failure is handled, because fill() shows a stored failure only
            // when nothing is loading.
            loading_ = false;
            if (outcome.failed() || !result->has_value()) {
                show_month_failure(outcome.message);
                return;
            }
            month_ = std::move(**result);
            month_failure_.reset();
            fill();
        });
    // Shows the loading text if no month is held yet; a month loaded earlier stays visible during
    // the new read.
    fill();
}

void CostsScreen::show_month_failure(const std::string& reason) {
    // The month shown before stays; the notice says it is not the newest.
    const std::string text = month_failure_text(reason);
    // Only without an earlier month does the failure take the tables' place; otherwise the
    // notification alone reports it.
    if (!month_) {
        month_failure_ = text;
        fill();
    }
    app().notify(text, tui::Severity::Error);
}

// Hides the tables and the total together; the later part of fill() reverses all three flags.
void CostsScreen::show_notice(std::string text, tui::Style style) {
    notice_->style().display = true;
    tables_->style().display = false;
    total_->style().display = false;
    notice_->set_lines({tui::line(std::move(text), style)});
}

void CostsScreen::fill() {
    const Breakdown* shown = nullptr;
    if (period_ == CostsPeriod::today) {
        if (!today_) {
            show_notice(std::string(month_source_ ? NO_TODAY_ROWS : NO_BILLING_ROWS), tui::dim());
            return;
        }
        shown = &*today_;
    } else if (!month_source_) {
        show_notice(std::string(NO_BILLING_ROWS), tui::dim());
        return;
    } else if (month_) {
        // A loaded month wins over both a failure and a running read.
        shown = &*month_;
    } else if (month_failure_ && !loading_) {
        show_notice(*month_failure_, tui::red());
        return;
    } else {
        // Reached while a first read runs, and also when a read has yet to start.
        show_notice(std::string(LOADING_TEXT), tui::dim());
        return;
    }
    notice_->style().display = false;
    tables_->style().display = true;
    total_->style().display = true;
    total_->set_text(costs_total_text(period_, shown->total_rub));

    const auto refill = [](tui::DataTable& table, std::vector<std::vector<std::string>> rows,
                           tui::DataTable::ExactForm exact) {
        // Saved before clear() and restored by position, not by name: row 7 becomes row 4 if only
        // five rows remain. An empty table is skipped, as the limit would be -1.
        const int cursor = table.cursor_row();
        table.clear();
        for (auto& row : rows) {
            table.add_row(std::move(row));
        }
        table.set_exact_form(std::move(exact));
        if (table.row_count() > 0) {
            table.set_cursor(std::min(cursor, table.row_count() - 1));
        }
    };
    // The exact-form callbacks stay in the tables after this call, while today_ and month_ can be
    // replaced, so both share a copy of exactly the rows shown.
    auto held = std::make_shared<const Breakdown>(*shown);
    refill(tables_->items(), item_rows(*held), [held](int row, int column) {
        const auto at = static_cast<std::size_t>(row);
        // A row past the end gives an empty string, and so does a negative one, which the cast
        // turns into a huge index.
        return at < held->items.size()
                   ? item_exact_row(held->items[at])[static_cast<std::size_t>(column)]
                   : std::string();
    });
    refill(tables_->objects(), object_rows(*held), [held](int row, int column) {
        const auto at = static_cast<std::size_t>(row);
        return at < held->objects.size()
                   ? object_exact_row(held->objects[at])[static_cast<std::size_t>(column)]
                   : std::string();
    });
    // Comes after both refills, since the titles take their counts from the tables' current rows.
    tables_->count_rows();
}

std::unique_ptr<tui::Screen> make_costs_screen(const services::DashboardData& data,
                                               MonthSource month, RefreshAction refresh) {
    auto screen = std::make_unique<CostsScreen>(data, std::move(month), std::move(refresh));
    // The constructor leaves the fetch time unset, so it is given here; show_figures() updates it
    // afterwards.
    screen->set_fetched_at(figures_fetched_at(data));
    return screen;
}

}  // namespace korvanta::ui

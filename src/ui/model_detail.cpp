/*
 * Builds the text for one model's metrics and shows it in a box fitted to the terminal.
 * detail_body makes the lines below the name and id, each tagged with a Row; model_detail_lines
 * puts the name and id on top of them with no height limit, while fit_model_detail uses the tags
 * to decide what to drop and then cuts the name and id. DetailBox takes its lines from the first
 * and draws with the second. It refers to the screen's own model_, so show_figures changes what is
 * drawn by assigning to that member, without rebuilding the box.
 */
#include "ui/model_detail.hpp"

#include <algorithm>

namespace korvanta::ui {

namespace {

// The lines after the name and the id, each marked with what may give way.
enum class Row { Catalogue, Gap, Figure, AvailabilityTrend, TtftTrend };

struct DetailLine {
    Row kind;
    tui::Line line;
};

// Returns the lines in display order, which both callers keep. With null extras, or extras that
// know nothing of the model, the result is the gap and the four figures.
std::vector<DetailLine> detail_body(const ModelMetrics& model, const ModelExtras* extras) {
    std::vector<DetailLine> out;
    const services::CatalogueEntry* entry =
        extras != nullptr ? extras->entry(model.model_id()) : nullptr;
    if (entry != nullptr) {
        for (tui::Line& line : catalogue_lines(*entry, model.model_name())) {
            out.push_back({Row::Catalogue, std::move(line)});
        }
    }
    const HourlySeries* trend = extras != nullptr ? extras->model_trend(model.model_id()) : nullptr;
    // Adds a sparkline only when the store has a trend and trend_line makes a line of it. The tag
    // tells the two sparklines apart, so that fit_model_detail can drop one and keep the other.
    const auto add_trend = [&](Row kind, const std::vector<std::optional<double>>& series) {
        if (trend != nullptr) {
            if (auto line = trend_line(series)) {
                out.push_back({kind, std::move(*line)});
            }
        }
    };
    // Added even when there are no catalogue lines, so a blank row still parts the id from the
    // figures.
    out.push_back({Row::Gap, tui::Line{}});
    out.push_back(
        {Row::Figure, tui::line("Доступность: " + format_percent(model.availability_pct()))});
    // The conditional keeps a null trend from being dereferenced; add_trend ignores the empty
    // series passed in that case.
    add_trend(Row::AvailabilityTrend,
              trend != nullptr ? trend->availability_pct : std::vector<std::optional<double>>{});
    out.push_back({Row::Figure, tui::line("Запросы: " + format_tokens(model.requests()))});
    out.push_back(
        {Row::Figure, tui::line("Средний TTFT: " + format_ms(model.avg_ttft_ms()) + " мс")});
    add_trend(Row::TtftTrend,
              trend != nullptr ? trend->avg_ttft_ms : std::vector<std::optional<double>>{});
    out.push_back(
        {Row::Figure, tui::line("Средняя задержка: " + format_ms(model.avg_latency_ms()) + " мс")});
    return out;
}

bool is_trend(Row kind) {
    return kind == Row::AvailabilityTrend || kind == Row::TtftTrend;
}

}  // namespace

std::vector<tui::Line> model_detail_lines(const ModelMetrics& model, int width,
                                          const ModelExtras* extras) {
    std::vector<tui::Line> out = {tui::line(model.model_name(), tui::bold())};
    const tui::Line id = tui::line("ID: " + model.model_id());
    // Width 0, the default, means no limit: the id stays on one line and the sparklines below are
    // kept whatever their size.
    if (width > 0) {
        for (tui::Line& row : tui::break_at_width(id, width)) {
            out.push_back(std::move(row));
        }
    } else {
        out.push_back(id);
    }
    for (DetailLine& entry : detail_body(model, extras)) {
        if (is_trend(entry.kind) && width > 0 && width < SPARKLINE_WIDTH) {
            continue;
        }
        out.push_back(std::move(entry.line));
    }
    return out;
}

namespace {

// The first `keep` rows; when that leaves rows out, the last one kept ends in "…".
std::vector<tui::Line> cut_rows(std::vector<tui::Line> rows, std::size_t keep, int width) {
    if (rows.size() <= keep) {
        return rows;
    }
    // A keep of 0 empties the vector, hence the test before back() is called.
    rows.resize(keep);
    if (!rows.empty()) {
        tui::Line& last = rows.back();
        std::string text;
        for (const tui::Span& span : last) {
            text += span.text;
        }
        const tui::Style style = last.empty() ? tui::Style{} : last.front().style;
        // One cell is reserved for "…": at width 10 the text is clipped to 9 cells. The row
        // becomes a single span in the style of its first one, so differing styles within it are
        // lost. The mark is added even to a short row, because it stands for the rows dropped
        // after it.
        last = tui::Line{tui::Span{tui::clip_to_width(text, std::max(width - 1, 0)) + "…", style}};
    }
    return rows;
}

// The model's lines fitted to the box: its content rectangle is what the layout left it, as
// tall as the screen allows.
class DetailBox : public tui::Static {
  public:
    DetailBox(const ModelMetrics& model, const ModelExtras* extras)
        : Static("model-detail"), model_(model), extras_(extras) {}

  protected:
    // Gives the full text with no regard to height; fitting to the rows really granted happens in
    // draw_content.
    std::vector<tui::Line> lines_at(int content_width) const override {
        return model_detail_lines(model_, content_width, extras_);
    }
    void draw_content(tui::Canvas& canvas, tui::Rect content) const override {
        const std::vector<tui::Line> rows = fit_model_detail(model_, content.w, content.h, extras_);
        // The fitted rows can still outnumber the box, as figures and catalogue lines are not cut.
        // With 6 such rows, one each for name and id, and a height of 5, the last 3 rows are not
        // drawn.
        for (std::size_t i = 0; i < rows.size() && static_cast<int>(i) < content.h; ++i) {
            canvas.draw_line(content.x, content.y + static_cast<int>(i), rows[i], content.w);
        }
    }

  private:
    const ModelMetrics& model_;
    const ModelExtras* extras_;  // the screen's, as long as the box
};

}  // namespace

std::vector<tui::Line> fit_model_detail(const ModelMetrics& model, int width, int height,
                                        const ModelExtras* extras) {
    // Here a width of 0 or less becomes 1, unlike in model_detail_lines, where 0 lifts the limit.
    width = std::max(width, 1);
    std::vector<tui::Line> name = tui::wrap(tui::line(model.model_name(), tui::bold()), width);
    // Keeps a row for the name even when wrapping yields none, so the id does not move up into its
    // place.
    if (name.empty()) {
        name.push_back(tui::Line{});
    }
    const std::vector<tui::Line> id =
        tui::break_at_width(tui::line("ID: " + model.model_id()), width);
    // A negative height becomes 0 before the cast, which would otherwise turn it into a huge row
    // count.
    auto room = static_cast<std::size_t>(std::max(height, 0));
    // Each body line as its rows: a sparkline is never wrapped (its blanks are hours), only
    // left out where it is wider than the box.
    std::vector<std::pair<Row, std::vector<tui::Line>>> body;
    for (DetailLine& entry : detail_body(model, extras)) {
        if (is_trend(entry.kind)) {
            if (width >= SPARKLINE_WIDTH) {
                body.push_back({entry.kind, {std::move(entry.line)}});
            }
        } else {
            body.push_back({entry.kind, tui::wrap(entry.line, width)});
        }
    }
    // Counts the body as it stands now, so it must be called again after each erase. The gap
    // counts as one row even if wrapping its empty line gave none, matching the single blank row
    // added to rest below.
    const auto rows_of = [&] {
        std::size_t n = 0;
        for (const auto& [kind, rows] : body) {
            n += std::max<std::size_t>(rows.size(), kind == Row::Gap ? 1 : 0);
        }
        return n;
    };
    // Drops one kind at a time and measures again, stopping as soon as everything fits. A kind
    // that is not in the body costs a pass and changes nothing.
    for (const Row going : {Row::TtftTrend, Row::AvailabilityTrend, Row::Gap}) {
        if (name.size() + id.size() + rows_of() <= room) {
            break;
        }
        std::erase_if(body, [&](const auto& entry) { return entry.first == going; });
    }
    std::vector<tui::Line> rest;
    for (auto& [kind, rows] : body) {
        if (kind == Row::Gap) {
            rest.emplace_back();
            continue;
        }
        for (tui::Line& row : rows) {
            rest.push_back(std::move(row));
        }
    }
    // Rows for the name and id together, at least 2 even when rest alone overfills the box.
    // Comparing before subtracting keeps the unsigned difference from wrapping: room 5 with 6 rows
    // in rest gives 2.
    const std::size_t left = room > rest.size() + 2 ? room - rest.size() : 2;
    // The id claims its share first, the name takes what it needs of the remainder, then the id is
    // sized again. With left 6, a name of 5 rows and an id of 4 get 3 each; a name of 1 row and an
    // id of 7 start at 1 and 3, and the last step raises the id to 5.
    std::size_t id_keep = std::min(id.size(), std::max<std::size_t>(1, left / 2));
    const std::size_t name_keep = std::max<std::size_t>(1, std::min(name.size(), left - id_keep));
    id_keep = std::max<std::size_t>(1, std::min(id.size(), left - name_keep));
    std::vector<tui::Line> out = cut_rows(std::move(name), name_keep, width);
    for (tui::Line& row : cut_rows(id, id_keep, width)) {
        out.push_back(std::move(row));
    }
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

ModelDetailScreen::ModelDetailScreen(ModelMetrics model, RefreshAction refresh,
                                     std::shared_ptr<const ModelExtras> extras)
    : Screen("model-detail-screen"),
      model_(std::move(model)),
      refresh_(std::move(refresh)),
      extras_(std::move(extras)) {
    // The box gets the members, not the parameters, which have been moved from by now. Its
    // reference and raw pointer hold because model_ and extras_ belong to the screen.
    auto& detail = emplace<DetailBox>(model_, extras_.get());
    detail.style() = {.margin = tui::edges(2, 4),
                      .padding = tui::edges(1, 2),
                      .border = tui::rounded_border(tui::Color::Primary)};
    // A long name wraps; when the box then outgrows the screen, its vertical margins go.
    root().give_way({tui::margin_of(&detail)});
    bind(tui::Key::named(tui::Key::Code::Escape), "back", "Назад", true, [this] { action_back(); });
    if (refresh_) {
        bind(tui::Key::chr(U'r'), "refresh", "Обновить", true, [this] { action_refresh(); });
    }
}

void ModelDetailScreen::show_figures(const services::DashboardData& data) {
    // The id names the model; a model the gateway gives no id is known by its name.
    const auto same = [&](const ModelMetrics& m) {
        // A model without an id matches only entries that also lack one, so an entry with an id is
        // not taken for it just because the names agree.
        return model_.model_id().empty()
                   ? m.model_id().empty() && m.model_name() == model_.model_name()
                   : m.model_id() == model_.model_id();
    };
    const auto it = std::find_if(data.models.begin(), data.models.end(), same);
    // Returning here leaves both the figures and their fetch time untouched, so the two stay in
    // step.
    if (it == data.models.end()) {
        return;
    }
    model_ = *it;
    set_fetched_at(figures_fetched_at(data));
}

void ModelDetailScreen::action_back() {
    app().pop_screen();
}

// Calls refresh_ untested. The `r` key is bound only when there is an action; other callers need
// to ensure the same.
void ModelDetailScreen::action_refresh() {
    refresh_();
}

// The screen gets its own copy of the row's metrics and does not depend on `data` afterwards. A
// row past the end makes at() throw std::out_of_range.
std::unique_ptr<tui::Screen> make_model_detail_screen(const services::DashboardData& data,
                                                      std::size_t row, RefreshAction refresh,
                                                      std::shared_ptr<const ModelExtras> extras) {
    auto screen = std::make_unique<ModelDetailScreen>(data.models.at(row), std::move(refresh),
                                                      std::move(extras));
    screen->set_fetched_at(figures_fetched_at(data));
    return screen;
}

}  // namespace korvanta::ui

/*
 * Lays out sections of rows from a data source, places cells only for rows that cross the visible
 * bounds, and turns taps into row selection. computeGeometry asks the data source and delegate for
 * counts, titles and heights and caches each section's offsets in sections_. geometryValid_ marks
 * that cache stale after a reload, a change of delegate or row height, or a change of width. tile
 * runs from layoutSubviews and from every bounds change, scrolling included; it compares the rows
 * in view with visible_, moves cells that left into reuse_ by identifier, and places the header
 * and footer labels. The selection is kept as an index path in selected_, so it outlives a
 * recycled cell and is put back when the row is tiled again.
 */
#include "platform/ui/TableView.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "platform/ui/Accessibility.h"
#include "platform/ui/Control.h"
#include "platform/ui/Label.h"
#include "platform/ui/TapGestureRecognizer.h"

namespace ui {

namespace {

// Rows are not selected by touches on controls inside them (switches, buttons).
struct RowTapFilter : GestureRecognizerDelegate {
    bool shouldReceiveTouch(GestureRecognizer&, const Touch& touch) override {
        // Walks up from the touched view; a control anywhere in the chain, such as a switch in a
        // cell's content, refuses the touch.
        for (View* v = touch.view(); v; v = v->superview())
            if (dynamic_cast<Control*>(v)) return false;
        return true;
    }
};

const Color kGroupedBackground = Color::rgb255(239, 239, 244);
const Color kPlainHeaderBackground = Color::rgb255(247, 247, 247);
const Color kHeaderText = Color::rgb255(109, 109, 114);
constexpr double kSideInset = 15;

// Only ASCII bytes are uppercased; bytes of 128 and above, as in UTF-8 multibyte characters, are
// copied unchanged.
std::string upper(const std::string& s) {
    std::string out = s;
    for (auto& c : out)
        if (static_cast<unsigned char>(c) < 128) c = char(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

TableView::TableView(const Rect& frame, Style style) : ScrollView(frame), style_(style) {
    setBackgroundColor(style_ == Style::Grouped ? kGroupedBackground : Color::white());
    setShowsHorizontalScrollIndicator(false);
    auto tap = std::make_shared<TapGestureRecognizer>([this](GestureRecognizer& g) {
        // Acts only when the tap ends; the location is in the table's own coordinates, the same
        // space as the cached row tops.
        if (g.state() != GestureRecognizer::State::Ended) return;
        if (auto ip = indexPathForRow(g.locationInView(this))) tapRow(*ip);
    });
    // Touches still reach the views under the finger, so cells and controls get them too.
    tap->setCancelsTouchesInView(false);
    // A single filter object is shared by every table; it keeps no state.
    static auto filter = std::make_shared<RowTapFilter>();
    tap->setDelegate(filter);
    tap_ = tap;
    addGestureRecognizer(tap_);
}

TableView::~TableView() = default;

void TableView::setDataSource(std::weak_ptr<TableViewDataSource> d) {
    dataSource_ = std::move(d);
    reloadData();
}

void TableView::setTableDelegate(std::weak_ptr<TableViewDelegate> d) {
    delegate_ = std::move(d);
    // Row heights can come from the delegate, so the cached geometry may no longer match.
    geometryValid_ = false;
    setNeedsLayout();
}

void TableView::setRowHeight(double h) {
    // Zero or a negative height falls back to kDefaultRowHeight.
    rowHeight_ = h > 0 ? h : kDefaultRowHeight;
    geometryValid_ = false;
    setNeedsLayout();
}

void TableView::reloadData() {
    // Cells with a reuse identifier go to the pool for dequeueReusableCell; cells without one are
    // dropped.
    for (auto& [ip, cell] : visible_) {
        cell->removeFromSuperview();
        if (!cell->reuseIdentifier().empty()) reuse_[cell->reuseIdentifier()].push_back(cell);
    }
    visible_.clear();
    for (auto& [s, l] : headers_) l->removeFromSuperview();
    for (auto& [s, l] : footers_) l->removeFromSuperview();
    headers_.clear();
    footers_.clear();
    // The old index path may not exist in the reloaded data.
    selected_.reset();
    geometryValid_ = false;
    setNeedsLayout();
}

int TableView::numberOfSections() {
    ensureGeometry();
    return int(sections_.size());
}

int TableView::numberOfRows(int section) {
    ensureGeometry();
    if (section < 0 || section >= int(sections_.size())) return 0;
    return int(sections_[size_t(section)].rowTops.size());
}

bool TableView::validIndexPath(IndexPath ip) {
    // numberOfSections recomputes stale geometry, so this check also works before the first
    // layout.
    return ip.section >= 0 && ip.section < numberOfSections() && ip.row >= 0 && ip.row < numberOfRows(ip.section);
}

void TableView::ensureGeometry() {
    if (!geometryValid_) computeGeometry();
}

void TableView::computeGeometry() {
    // Marked valid before the data source is asked, so a data source that calls numberOfSections
    // or numberOfRows back does not start a second computation.
    geometryValid_ = true;
    sections_.clear();
    auto source = dataSource();
    auto delegate = tableDelegate();
    double width = bounds().width();
    laidOutWidth_ = width;
    if (!source) {
        setContentSize({width, 0});
        return;
    }
    // A negative section or row count is treated as zero.
    const int count = std::max(0, source->numberOfSections(*this));
    const Font headerFont = Font::system(style_ == Style::Grouped ? 13 : 15, style_ == Style::Grouped
                                                                                 ? Font::Weight::Regular
                                                                                 : Font::Weight::Semibold);
    double y = 0;
    for (int s = 0; s < count; ++s) {
        SectionGeometry g;
        g.top = y;
        g.header = source->titleForHeader(*this, s);
        g.footer = source->titleForFooter(*this, s);
        if (style_ == Style::Grouped) {
            // Grouped header space is 35 above the title in section 0 and 17 in later sections,
            // plus the title's height and 7 below it. A one-line title 16 high in section 0 gives
            // 35 + 16 + 7 = 58; without a title it is 35 or 18.
            if (g.header)
                g.headerHeight = (s == 0 ? 35 : 17) + measureText(upper(*g.header), headerFont, width - 2 * kSideInset).height + 7;
            else
                g.headerHeight = s == 0 ? 35 : 18;
        } else {
            g.headerHeight = g.header ? 28 : 0;
        }
        g.headerTop = y;
        y += g.headerHeight;
        g.rowsTop = y;
        const int rows = std::max(0, source->numberOfRows(*this, s));
        for (int r = 0; r < rows; ++r) {
            double h = rowHeight_;
            if (delegate)
                if (auto custom = delegate->heightForRow(*this, {s, r})) h = std::max(0.0, *custom);
            g.rowTops.push_back(y);
            g.rowHeights.push_back(h);
            y += h;
        }
        g.footerTop = y;
        if (style_ == Style::Grouped)
            g.footerHeight = g.footer ? 6 + measureText(*g.footer, Font::system(13), width - 2 * kSideInset).height + 12 : 18;
        else
            g.footerHeight = g.footer ? 28 : 0;
        y += g.footerHeight;
        g.bottom = y;
        sections_.push_back(std::move(g));
    }
    setContentSize({width, y});
}

Rect TableView::rectForRow(IndexPath ip) {
    if (!validIndexPath(ip)) return {};
    const SectionGeometry& g = sections_[size_t(ip.section)];
    return {0, g.rowTops[size_t(ip.row)], bounds().width(), g.rowHeights[size_t(ip.row)]};
}

Rect TableView::rectForSection(int section) {
    ensureGeometry();
    if (section < 0 || section >= int(sections_.size())) return {};
    const SectionGeometry& g = sections_[size_t(section)];
    return {0, g.top, bounds().width(), g.bottom - g.top};
}

std::optional<IndexPath> TableView::indexPathForRow(Point p) {
    ensureGeometry();
    for (size_t s = 0; s < sections_.size(); ++s) {
        const SectionGeometry& g = sections_[s];
        // Points in a section's header or footer belong to no row.
        if (p.y < g.rowsTop || p.y >= g.footerTop) continue;
        // Finds the last row whose top is at or above-or-equal the point: with tops {35, 79, 123},
        // heights 44 and y = 100, the search stops at 123, so r = 1, and 100 < 79 + 44 selects row
        // 1. The height check rejects points past a zero-height row.
        auto it = std::upper_bound(g.rowTops.begin(), g.rowTops.end(), p.y);
        if (it == g.rowTops.begin()) continue;
        size_t r = size_t(it - g.rowTops.begin()) - 1;
        if (p.y < g.rowTops[r] + g.rowHeights[r]) return IndexPath{int(s), int(r)};
    }
    return std::nullopt;
}

TableViewCell* TableView::cellForRow(IndexPath ip) const {
    auto it = visible_.find(ip);
    return it == visible_.end() ? nullptr : it->second.get();
}

std::vector<TableViewCell*> TableView::visibleCells() const {
    std::vector<TableViewCell*> out;
    for (auto& [ip, cell] : visible_) out.push_back(cell.get());
    return out;
}

std::vector<IndexPath> TableView::indexPathsForVisibleRows() const {
    std::vector<IndexPath> out;
    for (auto& [ip, cell] : visible_) out.push_back(ip);
    return out;
}

std::optional<IndexPath> TableView::indexPathForCell(const TableViewCell& cell) const {
    for (auto& [ip, c] : visible_)
        if (c.get() == &cell) return ip;
    return std::nullopt;
}

Label* TableView::headerLabel(int section) const {
    auto it = headers_.find(section);
    return it == headers_.end() ? nullptr : it->second.get();
}

Label* TableView::footerLabel(int section) const {
    auto it = footers_.find(section);
    return it == footers_.end() ? nullptr : it->second.get();
}

std::shared_ptr<TableViewCell> TableView::dequeueReusableCell(const std::string& identifier) {
    auto it = reuse_.find(identifier);
    if (it == reuse_.end() || it->second.empty()) return nullptr;
    auto cell = it->second.back();
    it->second.pop_back();
    // The pool is last in, first out; selection and highlight are cleared before the data source
    // fills the cell.
    cell->prepareForReuse();
    return cell;
}

std::shared_ptr<TableViewCell> TableView::makeCell(IndexPath ip) {
    auto source = dataSource();
    std::shared_ptr<TableViewCell> cell = source ? source->cellForRow(*this, ip) : nullptr;
    // A data source that answers nothing still gets a row, empty.
    if (!cell) cell = std::make_shared<TableViewCell>();
    return cell;
}

void TableView::tile() {
    // Setting frames, laying out cells or calling the delegate can change bounds or layout and
    // come back here; the flag makes those nested calls return at once.
    if (tiling_) return;
    tiling_ = true;
    ensureGeometry();
    const Rect visibleRect = bounds();
    const double width = visibleRect.width();
    std::map<IndexPath, std::shared_ptr<TableViewCell>> keep;
    std::vector<std::pair<IndexPath, std::shared_ptr<TableViewCell>>> added;
    for (size_t s = 0; s < sections_.size(); ++s) {
        const SectionGeometry& g = sections_[s];
        // Whole sections outside the view are skipped without checking their rows.
        if (g.bottom < visibleRect.minY() || g.top > visibleRect.maxY()) continue;
        for (size_t r = 0; r < g.rowTops.size(); ++r) {
            Rect rr{0, g.rowTops[r], width, g.rowHeights[r]};
            // A row that only touches the edge of the view does not count as visible.
            if (rr.maxY() <= visibleRect.minY() || rr.minY() >= visibleRect.maxY()) continue;
            IndexPath ip{int(s), int(r)};
            std::shared_ptr<TableViewCell> cell;
            // An existing cell is taken out of visible_, so afterwards visible_ holds only rows
            // that have left the view.
            if (auto it = visible_.find(ip); it != visible_.end()) {
                cell = it->second;
                visible_.erase(it);
            } else {
                cell = makeCell(ip);
                added.emplace_back(ip, cell);
            }
            cell->setFrame(rr);
            cell->layoutIfNeeded();
            // The selection is set again from selected_, so a recycled cell never shows an old
            // selection.
            cell->setSelected(selected_ && *selected_ == ip);
            // Every row has a separator except the last row of a grouped section.
            cell->setShowsSeparator(r + 1 < g.rowTops.size() || style_ == Style::Plain);
            keep[ip] = cell;
        }
    }
    // What is left are the cells scrolled out of view: they are removed and pooled.
    for (auto& [ip, cell] : visible_) {
        cell->removeFromSuperview();
        if (!cell->reuseIdentifier().empty()) reuse_[cell->reuseIdentifier()].push_back(cell);
    }
    // Replaced before willDisplayCell runs, so cellForRow already finds the new rows inside that
    // callback.
    visible_ = std::move(keep);
    auto delegate = tableDelegate();
    for (auto& [ip, cell] : added) {
        // Index 0 puts new cells behind the title labels. The insert is skipped if the cell
        // already belongs to this table.
        if (cell->superview() != this) insertSubview(cell, 0);
        if (delegate) delegate->willDisplayCell(*this, *cell, ip);
    }

    // Section titles.
    for (size_t s = 0; s < sections_.size(); ++s) {
        const SectionGeometry& g = sections_[s];
        auto placeTitle = [&](std::map<int, std::shared_ptr<Label>>& labels, const std::optional<std::string>& text,
                              bool header) {
            if (!text) return;
            // A label is made once per section and reused on later tiles.
            auto& label = labels[int(s)];
            if (!label) {
                label = std::make_shared<Label>();
                label->setNumberOfLines(0);
                if (header) label->setAccessibilityTraits(TraitHeader);
                addSubview(label);
            }
            if (style_ == Style::Grouped) {
                label->setFont(Font::system(13));
                label->setTextColor(kHeaderText);
                label->setText(header ? upper(*text) : *text);
                double h = label->sizeThatFits({width - 2 * kSideInset, 10000}).height;
                // The grouped header label ends 7 above the rows and the footer label starts 6
                // below them, matching the padding reserved in computeGeometry.
                double y = header ? g.headerTop + g.headerHeight - 7 - h : g.footerTop + 6;
                label->setFrame({kSideInset, y, width - 2 * kSideInset, h});
                label->setBackgroundColor(Color::clear());
            } else {
                label->setFont(Font::system(15, Font::Weight::Semibold));
                label->setTextColor(Color::black());
                label->setText(*text);
                double top = header ? g.headerTop : g.footerTop;
                // A plain title label fills its whole 28-high bar.
                label->setFrame({0, top, width, header ? g.headerHeight : g.footerHeight});
                label->setBackgroundColor(kPlainHeaderBackground);
            }
        };
        placeTitle(headers_, g.header, true);
        placeTitle(footers_, g.footer, false);
    }
    tiling_ = false;
}

void TableView::setBounds(const Rect& b) {
    double oldWidth = bounds().width();
    ScrollView::setBounds(b);
    // A new width changes title wrapping and row widths; scrolling at the same width keeps the
    // cached geometry.
    if (bounds().width() != oldWidth) geometryValid_ = false;
    // Tiling here is what brings new rows into view while scrolling.
    if (dataSource()) tile();
}

void TableView::layoutSubviews() {
    ensureGeometry();
    tile();
    ScrollView::layoutSubviews();
}

void TableView::selectRow(std::optional<IndexPath> ip, bool animated, ScrollPosition position) {
    if (selected_)
        if (TableViewCell* old = cellForRow(*selected_)) old->setSelected(false, animated);
    selected_.reset();
    // A nullopt or invalid path leaves nothing selected.
    if (!ip || !validIndexPath(*ip)) return;
    // Stored even when the row is off screen; tile applies it once the cell appears.
    selected_ = ip;
    if (TableViewCell* cell = cellForRow(*ip)) cell->setSelected(true, animated);
    if (position != ScrollPosition::None) scrollToRow(*ip, position, animated);
}

void TableView::deselectRow(IndexPath ip, bool animated) {
    if (!selected_ || *selected_ != ip) return;
    selected_.reset();
    if (TableViewCell* cell = cellForRow(ip)) cell->setSelected(false, animated);
}

void TableView::scrollToRow(IndexPath ip, ScrollPosition position, bool animated) {
    if (!validIndexPath(ip)) return;
    Rect r = rectForRow(ip);
    Rect b = bounds();
    double y = b.y();
    switch (position) {
        case ScrollPosition::Top: y = r.minY(); break;
        case ScrollPosition::Middle: y = r.midY() - b.height() / 2; break;
        case ScrollPosition::Bottom: y = r.maxY() - b.height(); break;
        case ScrollPosition::None:
            // With None the view scrolls only as far as needed: with the view at y 0 and 400 high,
            // a row spanning 440 to 484 gives y = 84, and a row already fully in view leaves the
            // offset as it is.
            if (r.minY() < b.minY()) y = r.minY();
            else if (r.maxY() > b.maxY()) y = r.maxY() - b.height();
            break;
    }
    setContentOffset({contentOffset().x, y}, animated);
}

void TableView::tapRow(IndexPath ip) {
    if (!allowsSelection_ || !validIndexPath(ip)) return;
    // Keeps the table alive while the delegate callbacks below run.
    auto keep = shared_from_this();
    auto delegate = tableDelegate();
    std::optional<IndexPath> target = ip;
    // The delegate may choose another row or cancel by returning nullopt.
    if (delegate) target = delegate->willSelectRow(*this, ip);
    if (!target || !validIndexPath(*target)) return;
    // Tapping the row that is already selected skips the deselection, but didSelectRow is still
    // called.
    if (selected_ && *selected_ != *target) {
        IndexPath old = *selected_;
        deselectRow(old, false);
        if (delegate) delegate->didDeselectRow(*this, old);
    }
    selected_ = target;
    if (TableViewCell* cell = cellForRow(*target)) cell->setSelected(true);
    if (delegate) delegate->didSelectRow(*this, *target);
}

}  // namespace ui

#pragma once
// ui::TableView — a scrolling list of rows in sections, filled by a data source: plain
// (sections one after the other, a grey bar for a header title) or grouped (sections as
// white blocks on a grey ground, header titles in small capitals above them and footer
// titles below). Only the rows in view have cells; a cell scrolled away is kept for
// dequeueReusableCell().
//
// A tap on a row (not on a control in it) asks the delegate's willSelectRow, selects the
// row (deselecting the previous one) and calls didSelectRow. Rows scroll by dragging, the
// wheel, or scrollToRow(). Main thread only.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/IndexPath.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/TableViewCell.h"

namespace ui {

class Label;
class TableView;

class TableViewDataSource {
public:
    virtual ~TableViewDataSource() = default;
    virtual int numberOfSections(TableView&) { return 1; }
    virtual int numberOfRows(TableView&, int section) = 0;
    virtual std::shared_ptr<TableViewCell> cellForRow(TableView&, IndexPath indexPath) = 0;
    virtual std::optional<std::string> titleForHeader(TableView&, int /*section*/) { return std::nullopt; }
    virtual std::optional<std::string> titleForFooter(TableView&, int /*section*/) { return std::nullopt; }
};

class TableViewDelegate {
public:
    virtual ~TableViewDelegate() = default;
    virtual std::optional<double> heightForRow(TableView&, IndexPath) { return std::nullopt; }
    // The row to select instead (nullopt: none).
    virtual std::optional<IndexPath> willSelectRow(TableView&, IndexPath indexPath) { return indexPath; }
    virtual void didSelectRow(TableView&, IndexPath) {}
    virtual void didDeselectRow(TableView&, IndexPath) {}
    virtual bool shouldHighlightRow(TableView&, IndexPath) { return true; }
    virtual void willDisplayCell(TableView&, TableViewCell&, IndexPath) {}
};

class TableView : public ScrollView {
public:
    enum class Style { Plain, Grouped };
    enum class ScrollPosition { None, Top, Middle, Bottom };
    static constexpr double kDefaultRowHeight = 44;

    explicit TableView(const Rect& frame, Style style = Style::Plain);
    ~TableView() override;

    Style style() const { return style_; }
    std::shared_ptr<TableViewDataSource> dataSource() const { return dataSource_.lock(); }
    void setDataSource(std::weak_ptr<TableViewDataSource> d);
    std::shared_ptr<TableViewDelegate> tableDelegate() const { return delegate_.lock(); }
    void setTableDelegate(std::weak_ptr<TableViewDelegate> d);

    double rowHeight() const { return rowHeight_; }
    void setRowHeight(double h);
    bool allowsSelection() const { return allowsSelection_; }
    void setAllowsSelection(bool on) { allowsSelection_ = on; }

    // Asks the data source again for everything; drops the cells and the selection.
    void reloadData();
    int numberOfSections();
    int numberOfRows(int section);

    // The visible row's cell, or nullptr.
    TableViewCell* cellForRow(IndexPath indexPath) const;
    std::vector<TableViewCell*> visibleCells() const;
    std::vector<IndexPath> indexPathsForVisibleRows() const;
    std::optional<IndexPath> indexPathForCell(const TableViewCell& cell) const;
    // The row under a point in the table's own (content) coordinates.
    std::optional<IndexPath> indexPathForRow(Point p);
    Rect rectForRow(IndexPath indexPath);
    Rect rectForSection(int section);
    // The header and footer title labels of a section (nullptr without a title or before layout).
    Label* headerLabel(int section) const;
    Label* footerLabel(int section) const;

    std::shared_ptr<TableViewCell> dequeueReusableCell(const std::string& identifier);

    std::optional<IndexPath> indexPathForSelectedRow() const { return selected_; }
    // Selects in code (the delegate is not asked or told).
    void selectRow(std::optional<IndexPath> indexPath, bool animated, ScrollPosition position);
    void deselectRow(IndexPath indexPath, bool animated);
    void scrollToRow(IndexPath indexPath, ScrollPosition position, bool animated);

    // What a tap on the row does.
    void tapRow(IndexPath indexPath);

    void setBounds(const Rect& bounds) override;
    void layoutSubviews() override;

private:
    struct SectionGeometry {
        double top = 0;        // where the section's space begins
        double headerTop = 0;  // header label area
        double headerHeight = 0;
        double rowsTop = 0;
        std::vector<double> rowTops, rowHeights;
        double footerTop = 0, footerHeight = 0;
        double bottom = 0;
        std::optional<std::string> header, footer;
    };
    void computeGeometry();
    void ensureGeometry();
    void tile();
    bool validIndexPath(IndexPath ip);
    std::shared_ptr<TableViewCell> makeCell(IndexPath ip);

    Style style_;
    std::weak_ptr<TableViewDataSource> dataSource_;
    std::weak_ptr<TableViewDelegate> delegate_;
    double rowHeight_ = kDefaultRowHeight;
    bool allowsSelection_ = true;
    bool geometryValid_ = false;
    bool tiling_ = false;
    std::vector<SectionGeometry> sections_;
    std::map<IndexPath, std::shared_ptr<TableViewCell>> visible_;
    std::map<std::string, std::vector<std::shared_ptr<TableViewCell>>> reuse_;
    std::map<int, std::shared_ptr<Label>> headers_, footers_;
    std::optional<IndexPath> selected_;
    std::shared_ptr<GestureRecognizer> tap_;
    double laidOutWidth_ = -1;
};

}  // namespace ui

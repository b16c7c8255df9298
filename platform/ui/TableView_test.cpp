/*
 * Tests TableView inside a window, driven by simulated input whose time comes from the fixture's
 * virtual clock. Two tables are used: a grouped seven-section settings table, backed by the
 * Settings data source and delegate, and a plain hundred-row list declared inside its own test.
 * SetUp places a 540 by 576 grouped table 44 points below the top of a 540 by 620 window, connects
 * one Settings object as both data source and delegate, and lays the window out before any test
 * body runs. TearDown resets the shared touch dispatcher so that touches from one test do not
 * reach the next. The tests check headers, footers, row geometry, which rows have cells, cell
 * reuse while scrolling, accessories and selection with a delegate veto.
 */
#include "platform/ui/TableView.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/dispatch/VirtualClock.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/Application.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/InputSimulator.h"
#include "platform/ui/Label.h"
#include "platform/ui/Renderer.h"
#include "platform/ui/Switch.h"
#include "platform/ui/TouchDispatcher.h"
#include "platform/ui/Window.h"

namespace ui {
namespace {

// A settings-like table: seven sections; switches, a checkmark group, value-1 rows, an
// image accessory.
struct Settings : TableViewDataSource, TableViewDelegate {
    // Rows per section: seven entries give seven sections, 4+7+5+3+4+6+1 = 30 rows in all.
    std::vector<int> rows{4, 7, 5, 3, 4, 6, 1};
    // Switch states keyed by (section, row). The operator[] in cellForRow inserts false for a row
    // never touched, so a new switch starts off.
    std::map<std::pair<int, int>, bool> switches;
    // The row of section 2 that carries the checkmark; it starts as row 0.
    int mode = 0;
    // The switch callbacks and didSelectRow append "switch [s, r]" and "select [s, r]" here, for
    // the tests to compare.
    std::vector<std::string> log;
    // Counts cellForRow calls so the drag test can bound how many cells were asked for.
    int made = 0;

    int numberOfSections(TableView&) override { return int(rows.size()); }
    int numberOfRows(TableView&, int s) override { return rows[size_t(s)]; }
    // The grouped table shows this title in capitals: the first test expects "SECTION 1" for
    // section 1.
    std::optional<std::string> titleForHeader(TableView&, int s) override { return "Section " + std::to_string(s); }
    std::optional<std::string> titleForFooter(TableView&, int s) override {
        // Only section 6 has a footer, and it is two spaces. The test still expects a label for
        // it, while nullopt gives no label at all.
        if (s == 6) return std::string("  ");
        return std::nullopt;
    }
    std::shared_ptr<TableViewCell> cellForRow(TableView& t, IndexPath ip) override {
        ++made;
        auto style = ip.section == 0 ? TableViewCell::Style::Value1 : TableViewCell::Style::Default;
        // There is one reuse identifier per style. A dequeued cell of the wrong style is replaced,
        // so section 0 always has a Value1 cell whose detail label is non-null.
        auto cell = t.dequeueReusableCell(ip.section == 0 ? "value" : "plain");
        if (!cell || cell->style() != style)
            cell = std::make_shared<TableViewCell>(style, ip.section == 0 ? "value" : "plain");
        // A reused cell may still carry the switch, checkmark, image or None selection style of
        // the row it last showed, so every cell is reset before it is configured.
        cell->setAccessoryView(nullptr);
        cell->setAccessoryType(TableViewCell::AccessoryType::None);
        cell->setSelectionStyle(TableViewCell::SelectionStyle::Default);
        cell->textLabel().setText("Row " + std::to_string(ip.section) + "." + std::to_string(ip.row));
        if (ip.section == 0) cell->detailTextLabel()->setText("detail");
        if (ip.section == 1 || ip.section == 3 || ip.section == 4 || ip.section == 5) {
            auto sw = std::make_shared<Switch>();
            sw->setOn(switches[{ip.section, ip.row}]);
            // The callback captures ip by value, so each switch records its own row even after its
            // cell is reused for another row.
            sw->addTarget(ValueChanged, [this, ip](Control& c) {
                switches[{ip.section, ip.row}] = static_cast<Switch&>(c).isOn();
                log.push_back("switch " + ip.description());
            });
            cell->setAccessoryView(sw);
            // With selection style None, tapping a switch row does not select it; the scrolling
            // test checks that no row ends up selected.
            cell->setSelectionStyle(TableViewCell::SelectionStyle::None);
        }
        if (ip.section == 2 && ip.row == mode) cell->setAccessoryType(TableViewCell::AccessoryType::Checkmark);
        if (ip.section == 6) cell->setAccessoryView(std::make_shared<ImageView>(Image::blank(16, 16)));
        return cell;
    }
    void didSelectRow(TableView& t, IndexPath ip) override {
        log.push_back("select " + ip.description());
        if (ip.section == 2) {
            // The table's cellForRow returns null for a row that has no cell on screen, hence the
            // null checks. The mark is moved first and mode is updated last, so {2, mode} still
            // names the old row here.
            if (TableViewCell* old = t.cellForRow({2, mode})) old->setAccessoryType(TableViewCell::AccessoryType::None);
            t.deselectRow(ip, true);
            if (TableViewCell* now = t.cellForRow(ip)) now->setAccessoryType(TableViewCell::AccessoryType::Checkmark);
            mode = ip.row;
        }
    }
};

class TableTest : public ::testing::Test {
protected:
    void SetUp() override {
        window = std::make_shared<Window>(Rect{0, 0, 540, 620});
        window->makeKeyAndVisible();
        table = std::make_shared<TableView>(Rect{0, 44, 540, 576}, TableView::Style::Grouped);
        window->addSubview(table);
        table->setDataSource(data);
        table->setTableDelegate(data);
        // Laying the window out now fills the rows in view, so test bodies can ask for their cells
        // at once.
        window->layoutIfNeeded();
    }
    void TearDown() override { TouchDispatcher::shared().reset(); }

    dispatch::VirtualClock clock;
    InputSimulator input{&clock};
    std::shared_ptr<Window> window;
    std::shared_ptr<TableView> table;
    std::shared_ptr<Settings> data = std::make_shared<Settings>();
};

TEST_F(TableTest, GroupedSectionsWithTitlesAndOnlyVisibleRowsHaveCells) {
    EXPECT_EQ(table->numberOfSections(), 7);
    EXPECT_EQ(table->numberOfRows(5), 6);
    ASSERT_NE(table->headerLabel(1), nullptr);
    EXPECT_EQ(table->headerLabel(1)->text(), "SECTION 1");
    ASSERT_NE(table->footerLabel(6), nullptr);
    EXPECT_EQ(table->footerLabel(6)->text(), "  ");
    EXPECT_EQ(table->footerLabel(0), nullptr);

    // The first section starts below its header; rows are 44 points and in order.
    Rect first = table->rectForRow({0, 0});
    // The header of section 0 sits above its first row, so that row starts more than 35 points
    // down.
    EXPECT_GT(first.minY(), 35);
    EXPECT_EQ(first.height(), TableView::kDefaultRowHeight);
    EXPECT_EQ(table->rectForRow({0, 1}).minY(), first.maxY());
    // Row {0, 3} is the last row of section 0. The first row of section 1 lies more than 20 points
    // below it.
    EXPECT_GT(table->rectForRow({1, 0}).minY(), table->rectForRow({0, 3}).maxY() + 20) << "a gap and a header";
    // Thirty 44-point rows need about 1320 points, more than the 576-point bounds, so the table
    // can scroll.
    EXPECT_GT(table->contentSize().height, table->bounds().height());

    ASSERT_NE(table->cellForRow({0, 0}), nullptr);
    EXPECT_EQ(table->cellForRow({6, 0}), nullptr) << "not on screen";
    // There are 30 rows in all, so fewer than 30 cells shows that only some rows got a cell.
    EXPECT_LT(table->visibleCells().size(), 30u);
    TableViewCell* value = table->cellForRow({0, 2});
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->accessibilityLabel(), "Row 0.2, detail");
    // The detail label's bounds are converted into cell coordinates. In the 540-wide cell a Value1
    // detail ends kMargin from the right edge, at 540 − 15 = 525.
    Rect detail = value->detailTextLabel()->convertRectTo(value->detailTextLabel()->bounds(), value);
    EXPECT_NEAR(detail.maxX(), 540 - TableViewCell::kMargin, 1) << "value-1 detail at the right";
}

TEST_F(TableTest, ScrolledToItsLastRowAndTapsReachSwitchesAndCheckmarks) {
    // With the Bottom position, the last row's bottom meets the table's bottom edge, so the offset
    // is lastRect.maxY − 576.
    table->scrollToRow({6, 0}, TableView::ScrollPosition::Bottom, false);
    TableViewCell* last = table->cellForRow({6, 0});
    ASSERT_NE(last, nullptr);
    Rect lastRect = table->rectForRow({6, 0});
    EXPECT_DOUBLE_EQ(table->contentOffset().y, lastRect.maxY() - table->bounds().height());
    EXPECT_EQ(table->cellForRow({0, 0}), nullptr) << "scrolled away";
    EXPECT_NE(dynamic_cast<ImageView*>(last->accessoryView().get()), nullptr);
    Rect onScreen = last->convertRectTo(last->bounds(), nullptr);
    // The table spans y = 44 to 620 in the window, so the last cell's bottom, converted to window
    // coordinates, is 44 + 576 = 620.
    EXPECT_DOUBLE_EQ(onScreen.maxY(), 620);

    // A switch in a visible row flips without selecting its row.
    TableViewCell* row = table->cellForRow({5, 5});
    ASSERT_NE(row, nullptr);
    auto* sw = dynamic_cast<Switch*>(row->accessoryView().get());
    ASSERT_NE(sw, nullptr);
    EXPECT_EQ(sw->accessibilityLabel(), "Row 5.5") << "a switch is named after its row";
    // The tap flips the switch through its ValueChanged callback. The log gets only the switch
    // entry and no select entry.
    input.tap(*sw);
    EXPECT_TRUE(sw->isOn());
    EXPECT_EQ(data->log, (std::vector<std::string>{"switch [5, 5]"}));
    EXPECT_FALSE(table->indexPathForSelectedRow());

    // The checkmark group: tapping a row moves the mark and deselects it again.
    table->scrollToRow({2, 4}, TableView::ScrollPosition::Middle, false);
    ASSERT_NE(table->cellForRow({2, 0}), nullptr);
    EXPECT_EQ(table->cellForRow({2, 0})->accessoryType(), TableViewCell::AccessoryType::Checkmark);
    // didSelectRow moves the mark from row 0 to row 3 and deselects the row. The selected trait
    // therefore comes from the checkmark, not from a table selection.
    input.tap(*table->cellForRow({2, 3}));
    EXPECT_EQ(data->log.back(), "select [2, 3]");
    EXPECT_EQ(data->mode, 3);
    EXPECT_EQ(table->cellForRow({2, 0})->accessoryType(), TableViewCell::AccessoryType::None);
    EXPECT_EQ(table->cellForRow({2, 3})->accessoryType(), TableViewCell::AccessoryType::Checkmark);
    EXPECT_TRUE(table->cellForRow({2, 3})->accessibilityTraits() & TraitSelected);
    EXPECT_FALSE(table->indexPathForSelectedRow());
}

TEST_F(TableTest, DraggingScrollsAndScrolledAwayCellsAreReused) {
    int madeBefore = data->made;
    std::vector<TableViewCell*> before = table->visibleCells();
    Point c = InputSimulator::centerOf(*table);
    // The finger drags 400 points upward, from 200 below the table's centre to 200 above it.
    input.drag({c.x, c.y + 200}, {c.x, c.y - 200}, 0.5, 20, 0.2);
    // Advancing the virtual clock lets any timed scrolling after the lift run to its end.
    clock.advance(2);
    EXPECT_GT(table->contentOffset().y, 100);
    EXPECT_GT(data->made, madeBefore);
    // Cells that left the screen came back for new rows: no more than a screenful was made.
    EXPECT_LT(data->made - madeBefore, 20);
    bool reused = false;
    for (TableViewCell* cell : table->visibleCells())
        if (std::find(before.begin(), before.end(), cell) != before.end() && !table->cellForRow({0, 0})) reused = true;
    EXPECT_TRUE(reused);
}

TEST_F(TableTest, PlainTableSelectsAndAsksTheDelegateFirst) {
    struct List : TableViewDataSource, TableViewDelegate {
        std::vector<std::string> log;
        int numberOfRows(TableView&, int) override { return 100; }
        std::shared_ptr<TableViewCell> cellForRow(TableView&, IndexPath ip) override {
            // Every call makes a new Subtitle cell, with no dequeue.
            auto cell = std::make_shared<TableViewCell>(TableViewCell::Style::Subtitle);
            cell->textLabel().setText("Song " + std::to_string(ip.row));
            cell->detailTextLabel()->setText("Artist");
            cell->setAccessoryType(TableViewCell::AccessoryType::DisclosureIndicator);
            return cell;
        }
        std::optional<IndexPath> willSelectRow(TableView&, IndexPath ip) override {
            // Returning nullopt vetoes the selection of row 1.
            if (ip.row == 1) return std::nullopt;  // not selectable
            return ip;
        }
        void didSelectRow(TableView&, IndexPath ip) override { log.push_back("select " + ip.description()); }
        void didDeselectRow(TableView&, IndexPath ip) override { log.push_back("deselect " + ip.description()); }
    };
    auto list = std::make_shared<List>();
    auto plain = std::make_shared<TableView>(Rect{0, 0, 320, 400}, TableView::Style::Plain);
    window->addSubview(plain);
    plain->setDataSource(list);
    plain->setTableDelegate(list);
    window->layoutIfNeeded();
    // The plain table has no headers or footers, so its height is 100 × 44 = 4400 points.
    EXPECT_EQ(plain->contentSize().height, 100 * TableView::kDefaultRowHeight);
    input.tap(*plain->cellForRow({0, 0}));
    input.tap(*plain->cellForRow({0, 1}));
    input.tap(*plain->cellForRow({0, 2}));
    // Row 1 never appears in the log, because of the veto. The deselect of row 0 is logged before
    // the select of row 2.
    EXPECT_EQ(list->log, (std::vector<std::string>{"select [0, 0]", "deselect [0, 0]", "select [0, 2]"}));
    EXPECT_EQ(plain->indexPathForSelectedRow(), (IndexPath{0, 2}));
    EXPECT_TRUE(plain->cellForRow({0, 2})->isSelected());
    // Selection survives scrolling the row away and back.
    plain->scrollToRow({0, 99}, TableView::ScrollPosition::Bottom, false);
    EXPECT_EQ(plain->cellForRow({0, 2}), nullptr);
    plain->scrollToRow({0, 0}, TableView::ScrollPosition::Top, false);
    ASSERT_NE(plain->cellForRow({0, 2}), nullptr);
    EXPECT_TRUE(plain->cellForRow({0, 2})->isSelected());
    // The wheel scrolls too.
    Application::shared().sendWheel(InputSimulator::centerOf(*plain), 0, 120);
    EXPECT_EQ(plain->contentOffset().y, 120);
    // An index path outside the table is ignored.
    plain->selectRow(IndexPath{0, 500}, false, TableView::ScrollPosition::None);
    EXPECT_FALSE(plain->indexPathForSelectedRow());
    plain->scrollToRow({3, 0}, TableView::ScrollPosition::Top, false);
    EXPECT_EQ(plain->contentOffset().y, 120);
}

}  // namespace
}  // namespace ui

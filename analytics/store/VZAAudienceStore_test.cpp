/*
 * Runs VZAAudienceStore against the fixture's scratch database. It checks that filter flags come
 * from the stored message, that audience and session-scoped listings follow the stored rows, that
 * a failed batch write keeps its earlier rows, and how filter results handle NULL previous data
 * and duplicate deletes.
 */
#include "analytics/store/VZAAudienceStore.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "analytics/messages/NanoAccessors.h"
#include "analytics/messages/VZAPBEventFilter.h"
#include "analytics/store/VZADatabase.h"
#include "analytics/store/VZAScratchDatabaseTest.h"
#include "platform/foundation/FileManager.h"

namespace {

class VZAAudienceStoreTest : public VZAScratchDatabaseTest {};

// Filter (3,2) carries bytes that do not decode, together with record flags false, true and true.
// It must read back with all flags false, while filter (3,1) gets session-scoped and sequence from
// the message.
TEST_F(VZAAudienceStoreTest, FiltersTakeTheirFlagsFromTheMessage) {
    auto& audiences = db_->audiences();
    VZAPBEventFilter message;
    NanoSetBool(&message, VZAPBSlot::EventFilter::kSessionScoped, true);
    NanoSetBool(&message, VZAPBSlot::EventFilter::kSequence, true);
    auto bytes = *message.protoBuffer();
    // The record's own flags are ignored on reading: the message decides.
    std::vector<VZAEventFilter> filters{
        VZAEventFilter(3, 1, "purchase", bytes, true, false, false),
        VZAEventFilter(3, 2, "purchase", fnd::Data{0xFF, 0xFF}, false, true, true),
        VZAEventFilter(7, 1, "tap", bytes, true, false, false)};
    ASSERT_TRUE(audiences.updateEventFilters(filters, nullptr));
    auto read = audiences.eventFiltersForEventName("purchase", nullptr);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 2u);
    EXPECT_TRUE((*read)[0].isSessionScoped());
    EXPECT_FALSE((*read)[0].isDynamic());
    EXPECT_TRUE((*read)[0].isSequence());
    EXPECT_FALSE((*read)[1].isSessionScoped() || (*read)[1].isDynamic() || (*read)[1].isSequence());
    // The three filters belong to audiences 3 and 7, so UNION yields two IDs.
    auto ids = *audiences.allAudienceIDs(nullptr);
    EXPECT_EQ(ids.size(), 2u);
    // The listing reads the session_scoped column, filled from the record's own flag: true for
    // (3,1) and (7,1), false for (3,2), which is therefore absent.
    auto scoped = *audiences.allSessionScopedFilters(nullptr);
    EXPECT_EQ(scoped[3], (std::vector<int32_t>{1}));
    EXPECT_EQ(scoped[7], (std::vector<int32_t>{1}));

    // The second of three has no data: the first is written, the third is not.
    ASSERT_TRUE(audiences.deleteAllEventFilters(nullptr));
    // The batch fails at filter 2 with code 3, so filter 3 is never tried.
    fnd::Error error;
    EXPECT_FALSE(audiences.updateEventFilters({VZAEventFilter(1, 1, "a", bytes, false, false, false),
                                               VZAEventFilter(1, 2, "a", {}, false, false, false),
                                               VZAEventFilter(1, 3, "a", bytes, false, false, false)},
                                              &error));
    EXPECT_EQ(error.localizedDescription(),
              "Received event filter with empty data for getting dictionary representation");
    // The count is exactly 1 only because deleteAllEventFilters emptied the table first.
    EXPECT_EQ(*db_->store()->rowCountForTable("event_filters", nullptr), 1);
}

// The three results cover empty previous data, non-empty previous data and absent previous data.
TEST_F(VZAAudienceStoreTest, FilterResultsUpdateAndDelete) {
    auto& audiences = db_->audiences();
    std::vector<VZAFilterResult> results{VZAFilterResult(3, fnd::Data{1}, fnd::Data{}),
                                         VZAFilterResult(7, fnd::Data{2}, fnd::Data{9}),
                                         VZAFilterResult(9, fnd::Data{3}, std::nullopt)};
    ASSERT_TRUE(audiences.updateFilterResults(results, nullptr));
    auto three = audiences.filterResultForAudienceID(3, nullptr);
    ASSERT_TRUE(three);
    EXPECT_FALSE(three->previousResults());  // empty previous results are stored as NULL
    EXPECT_EQ(*audiences.filterResultForAudienceID(7, nullptr)->previousResults(), (fnd::Data{9}));
    EXPECT_EQ(audiences.allFilterResults(nullptr)->size(), 3u);
    // Repeats audience 3 to show that the delete condition removes duplicates and sorts.
    std::vector<VZAFilterResult> doomed{results[0], results[0], results[1]};
    EXPECT_EQ(VZAAudienceStore::filterResultsDeleteCondition(doomed), "audience_id IN (3,7)");
    ASSERT_TRUE(audiences.deleteFilterResults(doomed, nullptr));
    auto left = *audiences.allFilterResults(nullptr);
    ASSERT_EQ(left.size(), 1u);
    // Only audience 9 was not in the delete list.
    EXPECT_EQ(left.begin()->first, 9);
    fnd::Error error;
    // An absent current result is rejected like an empty one, with code 3.
    EXPECT_FALSE(audiences.updateFilterResults({VZAFilterResult(4, std::nullopt, std::nullopt)}, &error));
    EXPECT_EQ(error.localizedDescription(),
              "Received filter result with empty data for getting dictionary representation");
}

}  // namespace

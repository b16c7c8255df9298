/*
 * Holds fixed tables that pair public event, parameter and user-property names with short
 * underscore-prefixed names, plus fixed name lists and small predicates over names and parameter
 * dictionaries. Each table accessor builds its vector on the first call and returns the same
 * reference afterwards. VZANameTableHasPublicName searches any of the tables by the public side.
 * The list predicates compare exact, case-sensitive strings, and some lists hold short names
 * ("_iap", "_f", "_err"), so a caller must pass whichever form a list holds.
 */
#include "analytics/model/VZANameTables.h"

#include <algorithm>
#include <array>

#include "analytics/engine/VZAMonitor.h"

const VZANameTable& VZAPublicToInternalEventNames() {
    // The function-local static is initialised once even when first calls run concurrently, and
    // the heap table is never deleted, so the returned reference stays valid during process exit.
    // Short names can repeat: "za_campaign" and "ruzoduve_campaign" both give "_cmp".
    static const auto& table = *new VZANameTable{
        {"adunit_exposure", "_xu"},
        {"ad_activeview", "_aa"},
        {"ad_click", "_ac"},
        {"ad_exposure", "_xa"},
        {"ad_impression", "_ai"},
        {"ad_query", "_aq"},
        {"ad_reward", "_ar"},
        {"app_background", "_ab"},
        {"app_clear_data", "_cd"},
        {"app_exception", "_ae"},
        {"app_remove", "_ui"},
        {"app_store_refund", "_asr"},
        {"app_store_subscription_cancel", "_asse"},
        {"app_store_subscription_convert", "_assc"},
        {"app_store_subscription_renew", "_assr"},
        {"app_update", "_au"},
        {"app_upgrade", "_ug"},
        {"first_open", "_f"},
        {"first_visit", "_v"},
        {"za_campaign", "_cmp"},
        {"za_extra_parameter", "_ep"},
        {"in_app_purchase", "_iap"},
        {"notification_dismiss", "_nd"},
        {"notification_foreground", "_nf"},
        {"notification_open", "_no"},
        {"notification_receive", "_nr"},
        {"os_update", "_ou"},
        {"screen_view", "_vs"},
        {"session_start", "_s"},
        {"session_start_with_rollout", "_ssr"},
        {"user_engagement", "_e"},
        {"error", "_err"},
        {"ruzoduve_campaign", "_cmp"},
    };
    return table;
}

const VZANameTable& VZAEventNameAliases() {
    // A single pair, which also appears in VZAPublicToInternalEventNames.
    static const auto& table = *new VZANameTable{{"ad_impression", "_ai"}};
    return table;
}

const VZANameTable& VZAEventParameterShortNames() {
    // Most "ruzoduve_" entries have a "za_" twin with the same short name ("ruzoduve_screen" and
    // "za_screen" both give "_sn"). Short names also collide across tables: "_ai" is ad_unit_id
    // here but ad_impression among event names, so a short name only means something together with
    // its table.
    static const auto& table = *new VZANameTable{
        {"ad_event_id", "_aeid"},
        {"ad_unit_id", "_ai"},
        {"app_in_background", "_aib"},
        {"deferred_analytics_collection", "_dac"},
        {"engagement_time_msec", "_et"},
        {"exposure_time", "_xt"},
        {"ruzoduve_conversion", "_c"},
        {"ruzoduve_debug", "_dbg"},
        {"ruzoduve_error", "_err"},
        {"ruzoduve_error_length", "_el"},
        {"ruzoduve_error_value", "_ev"},
        {"ruzoduve_event_origin", "_o"},
        {"ruzoduve_feature_rollouts", "_ffr"},
        {"ruzoduve_previous_class", "_pc"},
        {"ruzoduve_previous_id", "_pi"},
        {"ruzoduve_previous_screen", "_pn"},
        {"ruzoduve_realtime", "_r"},
        {"ruzoduve_screen", "_sn"},
        {"ruzoduve_screen_class", "_sc"},
        {"ruzoduve_screen_id", "_si"},
        {"za_conversion", "_c"},
        {"za_debug", "_dbg"},
        {"za_dedupe_id", "_did"},
        {"za_error", "_err"},
        {"za_error_length", "_el"},
        {"za_error_value", "_ev"},
        {"za_event_id", "_eid"},
        {"za_event_name", "_en"},
        {"za_event_origin", "_o"},
        {"za_extra_params_ct", "_epc"},
        {"za_group_name", "_gn"},
        {"za_index", "_i"},
        {"za_list_length", "_ll"},
        {"za_previous_class", "_pc"},
        {"za_previous_id", "_pi"},
        {"za_previous_screen", "_pn"},
        {"za_realtime", "_r"},
        {"za_screen", "_sn"},
        {"za_screen_class", "_sc"},
        {"za_screen_id", "_si"},
        {"message_id", "_nmid"},
        {"message_name", "_nmn"},
        {"message_time", "_nmt"},
        {"message_tracking_id", "_nmtid"},
        {"message_type", "_nmc"},
        {"message_device_time", "_ndt"},
        {"previous_app_version", "_pv"},
        {"previous_first_open_count", "_pfo"},
        {"previous_zav_app_id", "_pzav"},
        {"previous_os_version", "_po"},
        {"session_id", "_sid"},
        {"session_number", "_sno"},
        {"topic", "_nt"},
        {"update_with_analytics", "_uwa"},
    };
    return table;
}

const VZANameTable& VZAUserPropertyShortNames() {
    // "_sid" and "_sno" are the same strings as the session parameter short names in
    // VZAEventParameterShortNames.
    static const auto& table = *new VZANameTable{
        {"ruzoduve_last_notification", "_ln"}, {"first_open_after_install", "_fi"},
        {"first_open_time", "_fot"},           {"za_session_id", "_sid"},
        {"za_session_number", "_sno"},         {"last_advertising_id_reset", "_lair"},
        {"last_deep_link_referrer", "_ldl"},   {"lifetime_user_engagement", "_lte"},
        {"session_user_engagement", "_se"},    {"user_id", "_id"},
    };
    return table;
}

bool VZANameTableHasPublicName(const VZANameTable& table, std::string_view publicName) {
    // A linear scan that compares only the public side of each pair, so a short name never
    // matches. For example, "ad_impression" gives true on the event table and "_ai" gives false;
    // an empty table gives false.
    return std::any_of(table.begin(), table.end(),
                       [&](const auto& pair) { return pair.first == publicName; });
}

namespace {

template <size_t N>
bool VZANameTablesListContains(const std::array<std::string_view, N>& list, std::string_view name) {
    // A linear, exact, case-sensitive comparison against every entry of a fixed list of any length
    // N.
    return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

bool VZAIsEcommerceEventName(std::string_view name) {
    // Both item-based names and names such as "ecommerce_purchase" and "checkout_progress" are
    // listed. Short names are not, so "_iap" gives false.
    static constexpr std::array<std::string_view, 20> names = {"add_payment_info",
                                                               "add_shipping_info",
                                                               "add_to_cart",
                                                               "add_to_wishlist",
                                                               "begin_checkout",
                                                               "purchase",
                                                               "refund",
                                                               "remove_from_cart",
                                                               "select_item",
                                                               "select_promotion",
                                                               "view_cart",
                                                               "view_item",
                                                               "view_item_list",
                                                               "view_promotion",
                                                               "ecommerce_purchase",
                                                               "checkout_progress",
                                                               "purchase_refund",
                                                               "select_content",
                                                               "set_checkout_option",
                                                               "view_search_results"};
    return VZANameTablesListContains(names, name);
}

bool VZAIsItemParameterName(std::string_view name) {
    // Matching is by whole name, so "item_category6" or "Item_id" gives false.
    static constexpr std::array<std::string_view, 33> names = {
        "affiliation",     "coupon",         "creative_name",
        "creative_slot",   "currency",       "discount",
        "index",           "item_id",        "item_brand",
        "item_category",   "item_category2", "item_category3",
        "item_category4",  "item_category5", "item_list_name",
        "item_list_id",    "item_name",      "item_variant",
        "location_id",     "payment_type",   "price",
        "promotion_id",    "promotion_name", "quantity",
        "shipping",        "shipping_tier",  "tax",
        "transaction_id",  "value",          "checkout_step",
        "checkout_option", "item_list",      "item_location_id"};
    return VZANameTablesListContains(names, name);
}

bool VZAIsPurchaseEventName(std::string_view name) {
    // Mixes public names with short ones. "_f" and "_iap" are the short names of first_open and
    // in_app_purchase, while "first_open" and "in_app_purchase" themselves give false.
    static constexpr std::array<std::string_view, 5> names = {"ecommerce_purchase", "_f", "_iap", "purchase",
                                                              "refund"};
    return VZANameTablesListContains(names, name);
}

bool VZAHasReservedPrefixes(std::string_view name) {
    // A case-sensitive prefix test: a bare "za" or "ZA_x" gives false, while "za_" alone gives
    // true.
    return name.starts_with("ruzoduve_") || name.starts_with("vodade_") || name.starts_with("za_");
}

bool VZAIsCustomName(std::string_view name) {
    // An empty name is logged and reported as not custom.
    if (name.empty()) {
        VZAMonitor::shared()->logWithLevel(2, 18003, "Cannot check the name. Name is empty");
        return false;
    }
    // Only the first character decides: "my_event" is custom and "_s" is not. "za_x" also counts
    // as custom here, even though VZAHasReservedPrefixes flags it.
    return name[0] != '_';
}

bool VZAIsErrorEventName(std::string_view name) {
    if (name.empty()) {
        VZAMonitor::shared()->logWithLevel(2, 18004, "Cannot check the event name. Name is empty");
        return false;
    }
    // Matches only the short error name; the public name "error" gives false.
    return name == "_err";
}

bool VZAIsNotErrorName(std::string_view name) {
    // Has no empty-name check and no log, so an empty name gives true.
    return name != "_err";
}

bool VZAIsSubscriptionEvent(std::string_view name, const VZAParameters& parameters) {
    // Expects short names. "_assc" and "_assr" always count, no other name except "_iap" ever
    // does, and "in_app_purchase" gives false.
    if (name == "_assc" || name == "_assr") return true;
    if (name != "_iap") return false;
    const VZAValue* subscription = parameters.value("subscription");
    // A missing key, a value that is not int64, or an int64 other than 1 all give false.
    return subscription && subscription->isInt64() && subscription->int64Value() == 1;
}

bool VZAHasScreenParameters(const VZAParameters& parameters) {
    return parameters.contains("_si") || parameters.contains("_sc") || parameters.contains("_sn");
}

VZAParameters VZAExtractScreenParameters(const VZAParameters& parameters) {
    VZAParameters screen;
    // Copies in the order "_sn", "_sc", "_si" and skips absent names, so an input without screen
    // entries yields an empty dictionary. All other entries are left out.
    for (const char* name : {"_sn", "_sc", "_si"})
        if (const VZAObject* object = parameters.find(name)) screen.set(name, *object);
    return screen;
}

size_t VZACountArrayParameters(const VZAParameters& parameters) {
    size_t count = 0;
    for (const auto& [name, object] : parameters)
        if (const VZAValue* value = VZAObjectValue(object); value && value->isArray())
            count += value->arrayValue().size();
    return count;
}

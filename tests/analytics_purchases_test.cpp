// Purchases end to end: the larkspan program with a scripted store (LARKSPAN_TEST_STORE)
// and a receipt made by receipt-fixture for this device and app, uploading to the analytics
// stand-in. A purchase arrives as "_iap" with its amounts and "validated" = 1 and sets the
// lifetime value "_ltv_USD"; after a relaunch the store handing over the same transaction
// again adds nothing, and a non-consumable bought a second time (the receipt shows only the
// first) arrives as "_iapx". The player on its default store reports no purchase at all.
// The program runs in analytics debug mode, so what it logs is printed and uploaded within
// a second; every wait is bounded.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/testing/ChildProcess.h"
#include "tools/analytics-service/AnalyticsService.h"

namespace {

using lktest::ChildProcess;

constexpr const char* kPurchasesVendorID = "8F2C1A4E-5B6D-4E7F-9A0B-1C2D3E4F5061";
constexpr const char* kPurchasesCoins = "com.larkspan.Larkspan.coins";
constexpr const char* kPurchasesUnlock = "com.larkspan.Larkspan.unlock";
// What debug mode prints once an event is stored.
constexpr const char* kPurchasesLogged = "Event logged. Event name, event params: ";

std::string purchasesProgram() {
    return std::string(LK_BINARY_DIR) + "/app/testing/larkspan";
}
std::string purchasesReceiptTool() {
    return std::string(LK_BINARY_DIR) + "/tools/receipt-fixture";
}

// One uploaded event: its name and its parameters as text (strings bare, numbers printed).
struct PurchasesEvent {
    std::string name;
    std::map<std::string, std::string> parameters;
};

struct PurchasesSeen {
    std::vector<PurchasesEvent> events;
    // Each user property's last uploaded value.
    std::map<std::string, std::string> userProperties;

    std::vector<PurchasesEvent> named(const std::string& name) const {
        std::vector<PurchasesEvent> out;
        std::copy_if(events.begin(), events.end(), std::back_inserter(out),
                     [&](const PurchasesEvent& e) { return e.name == name; });
        return out;
    }
    bool has(const std::string& name) const { return !named(name).empty(); }
};

// A parameter as the stand-in prints it, string values without their quotes.
std::string purchasesParamText(const std::string& printed) {
    if (printed.size() >= 2 && printed.front() == '"' && printed.back() == '"')
        return printed.substr(1, printed.size() - 2);
    return printed;
}

class AnalyticsPurchases : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const auto& program : {purchasesProgram(), purchasesReceiptTool()})
            if (access(program.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << program;
        std::string pattern = (std::filesystem::temp_directory_path() / "lk-purchases-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        std::filesystem::create_directories(dir_ + "/StoreKit");
    }
    void TearDown() override {
        service_.stop();
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }

    void write(const std::string& path, const std::string& text) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        ASSERT_TRUE(out.good()) << path;
    }

    // The app's receipt, as the store would leave it after the two first purchases (coins:
    // consumable, type 1; unlock: non-consumable, type 0): issued to this device (vendor
    // ID) for this app (bundle ID and version of the staged bundle).
    void makeReceipt() {
        write(dir_ + "/receipt.json", std::string(R"({
          "bundle_id": "com.larkspan.Larkspan", "app_version": "1.0", "original_version": "1",
          "opaque": "0a1b2c3d4e5f60718293", "vendor_id": ")") +
                                          kPurchasesVendorID + R"(",
          "creation_date": "2024-03-02T10:05:00Z",
          "in_app": [
            {"quantity": 2, "product_id": ")" +
                                          kPurchasesCoins +
                                          R"(", "transaction_id": "1000",
             "original_transaction_id": "1000", "purchase_date": "2024-03-01T10:00:00Z", "purchase_type": 1},
            {"quantity": 1, "product_id": ")" +
                                          kPurchasesUnlock +
                                          R"(", "transaction_id": "1100",
             "original_transaction_id": "1100", "purchase_date": "2024-03-02T10:00:00Z", "purchase_type": 0}]})");
        ChildProcess tool;
        ASSERT_TRUE(tool.start({purchasesReceiptTool(), "make", dir_ + "/receipt.json", receiptPath()},
                               {"PATH=/usr/bin:/bin", lktest::leakCheckOptions()}, 2));
        std::string output;
        for (std::string line; tool.readLine(line, lktest::after(30 * lktest::kLoadAllowance));)
            output += line + "\n";
        ASSERT_EQ(tool.waitExit(10), 0) << output;
        ASSERT_TRUE(std::filesystem::exists(receiptPath()));
    }
    std::string receiptPath() const {
        return dir_ + "/StoreKit/receipt";
    }

    // A store selling coins (consumable, 0.99 USD) and an unlock (4.99 USD) whose queue
    // hands over `transactions` (JSON list items).
    std::string storeScript(const std::string& name, const std::string& transactions) {
        const std::string path = dir_ + "/" + name + ".json";
        write(path, std::string(R"({"products": [
            {"id": ")") +
                        kPurchasesCoins +
                        R"(", "price": "0.99", "currency": "USD", "title": "Coins"},
            {"id": ")" + kPurchasesUnlock +
                        R"(", "price": "4.99", "currency": "USD", "title": "Unlock"}],
          "receipt": ")" +
                        receiptPath() + R"(", "transactions": [)" + transactions + "]}");
        return path;
    }

    std::vector<std::string> environment(const std::string& storeScriptPath) const {
        const std::string url = service_.baseURL();
        std::vector<std::string> env = {"LARKSPAN_HOME=" + dir_ + "/home",
                                        "SDL_VIDEODRIVER=offscreen",
                                        "SDL_AUDIODRIVER=dummy",
                                        "LARKSPAN_SCREEN=1024x768@1",
                                        "PATH=/usr/bin:/bin",
                                        std::string("LARKSPAN_VENDOR_ID=") + kPurchasesVendorID,
                                        "LARKSPAN_ANALYTICS_URL=" + url,
                                        "LARKSPAN_ANALYTICS_CONFIG_URL=" + url,
                                        "LARKSPAN_AD_ATTRIBUTION_URL=" + url};
        if (!storeScriptPath.empty()) env.push_back("LARKSPAN_TEST_STORE=" + storeScriptPath);
        for (const char* name : {"HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
        env.push_back(lktest::leakCheckOptions());
        return env;
    }

    // Launches the program in debug mode, waits for each of `lines` in the order printed (a
    // line found once is not found again) and then until
    // every event in `uploaded` has reached the stand-in, and quits it as the system would.
    // Returns what it printed.
    std::string runPlayer(const std::string& storeScriptPath, const std::vector<std::string>& lines,
                          const std::vector<std::string>& uploaded) {
        ChildProcess app;
        std::string log;
        auto printed = [&] {
            log.clear();
            for (const auto& line : app.lines) log += line + "\n";
            return log;
        };
        EXPECT_TRUE(
            app.start({purchasesProgram(), "-VZAAnalyticsDebugEnabled"}, environment(storeScriptPath), 2));
        for (const auto& line : lines)
            EXPECT_FALSE(app.waitFor(line, 30).empty()) << line << "\n" << printed();
        for (const auto& name : uploaded)
            EXPECT_TRUE(waitForUploaded(name, 1)) << name << " never uploaded\n" << printed();
        EXPECT_EQ(app.stop(SIGTERM, 30), 0) << printed();
        return printed();
    }

    // Real time, bounded: until the stand-in has received `count` events named `name`.
    bool waitForUploaded(const std::string& name, size_t count) const {
        const auto deadline = lktest::after(60 * lktest::kLoadAllowance);
        while (seen().named(name).size() < count) {
            const double left = std::chrono::duration<double>(deadline - lktest::SteadyClock::now()).count();
            if (left <= 0) return false;
            service_.waitForRequests(service_.requests().size() + 1, std::min(left, 5.0));
        }
        return true;
    }

    PurchasesSeen seen() const {
        PurchasesSeen out;
        for (const auto& upload : service_.uploads()) {
            for (const auto& bundle : upload.bundles) {
                for (size_t i = 0; i < bundle.eventNames.size(); ++i) {
                    PurchasesEvent e;
                    e.name = bundle.eventNames[i];
                    for (const auto& [name, value] : bundle.eventParameters[i])
                        e.parameters[name] = purchasesParamText(value);
                    out.events.push_back(std::move(e));
                }
                for (const auto& [name, value] : bundle.userProperties) out.userProperties[name] = value;
            }
        }
        return out;
    }

    static void expectParameters(const PurchasesEvent& event,
                                 const std::map<std::string, std::string>& expected) {
        for (const auto& [key, value] : expected) {
            auto found = event.parameters.find(key);
            if (found == event.parameters.end())
                ADD_FAILURE() << event.name << " has no " << key;
            else
                EXPECT_EQ(found->second, value) << event.name << " " << key;
        }
    }

    analytics_service::Service service_;
    std::string dir_;
};

}  // namespace

TEST_F(AnalyticsPurchases, ScriptedPurchasesAreReportedOnceAndARepeatedNonConsumableIsNotValidated) {
    makeReceipt();

    // First launch: the store hands over the coins (two of them) and the unlock, both shown
    // by the receipt.
    const std::string first = storeScript("first", std::string(R"(
        {"id": "1000", "product": ")") + kPurchasesCoins +
                                                       R"(", "quantity": 2, "date": "2024-03-01T10:00:00Z"},
        {"id": "1100", "product": ")" + kPurchasesUnlock +
                                                       R"(", "date": "2024-03-02T10:00:00Z"})");
    const std::string iapLogged = kPurchasesLogged + std::string("in_app_purchase (_iap)");
    std::string log = runPlayer(first,
                                {"store scripted: 2 product(s), 2 transaction(s)",
                                 "Analytics collection enabled", iapLogged, iapLogged},
                                {"_iap"});
    EXPECT_TRUE(waitForUploaded("_iap", 2)) << log;
    const PurchasesSeen bought = seen();
    const auto purchases = bought.named("_iap");
    ASSERT_EQ(purchases.size(), 2u) << log;
    const bool coinsFirst = purchases[0].parameters.count("product_id") &&
                            purchases[0].parameters.at("product_id") == kPurchasesCoins;
    const auto& coins = purchases[coinsFirst ? 0 : 1];
    const auto& unlock = purchases[coinsFirst ? 1 : 0];
    expectParameters(coins, {{"product_id", kPurchasesCoins},
                             {"product_name", "Coins"},
                             {"price", "990000"},
                             {"quantity", "2"},
                             {"value", "1980000"},
                             {"currency", "USD"},
                             {"validated", "1"}});
    expectParameters(unlock, {{"product_id", kPurchasesUnlock},
                              {"price", "4990000"},
                              {"quantity", "1"},
                              {"value", "4990000"},
                              {"currency", "USD"},
                              {"validated", "1"}});
    EXPECT_FALSE(bought.has("_iapx")) << log;
    ASSERT_TRUE(bought.userProperties.count("_ltv_USD")) << log;
    EXPECT_EQ(bought.userProperties.at("_ltv_USD"), "6970000");

    // Relaunch: the store hands over the coins' transaction again (it was never finished)
    // and the unlock bought a second time: a new transaction going back to the first one.
    service_.clear();
    const std::string second = storeScript("second", std::string(R"(
        {"id": "1000", "product": ")") + kPurchasesCoins +
                                                         R"(", "quantity": 2, "date": "2024-03-01T10:00:00Z"},
        {"id": "1101", "product": ")" + kPurchasesUnlock +
                                                         R"(", "date": "2024-03-05T09:30:00Z",
         "original": {"id": "1100", "date": "2024-03-02T10:00:00Z"}})");
    log = runPlayer(
        second,
        {"store scripted: 2 product(s), 2 transaction(s)", "Analytics collection enabled",
         "Purchase is a duplicate and will not be reported", kPurchasesLogged + std::string("_iapx")},
        {"_iapx"});
    const PurchasesSeen again = seen();
    EXPECT_FALSE(again.has("_iap")) << log;
    const auto repeated = again.named("_iapx");
    ASSERT_EQ(repeated.size(), 1u) << log;
    expectParameters(repeated[0],
                     {{"product_id", kPurchasesUnlock}, {"value", "4990000"}, {"currency", "USD"}});
    EXPECT_FALSE(repeated[0].parameters.count("validated"));
    // Only validated purchases count towards the lifetime value.
    if (again.userProperties.count("_ltv_USD")) {
        EXPECT_EQ(again.userProperties.at("_ltv_USD"), "6970000");
    }
}

TEST_F(AnalyticsPurchases, ThePlayerOnItsDefaultStoreReportsNoPurchase) {
    const std::string log = runPlayer("", {"Analytics collection enabled"}, {"_f"});
    const PurchasesSeen heard = seen();
    for (const char* name : {"_iap", "_iapx", "_assr", "_assc"}) EXPECT_FALSE(heard.has(name)) << name;
    for (const auto& [name, value] : heard.userProperties) EXPECT_NE(name.rfind("_ltv_", 0), 0u) << name;
    EXPECT_EQ(log.find("store scripted"), std::string::npos);
    EXPECT_EQ(log.find("Parsed purchase items"), std::string::npos) << log;
}

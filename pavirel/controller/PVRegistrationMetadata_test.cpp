/*
 * Tests the published registration metadata through a controller that uses its own metadata
 * writer: which keys appear and in what order, how trigger and port indexes are counted, how full
 * metadata waits on the registry, and how the launch-URL table is sliced. A final test covers how
 * the launch URL is picked from the URL schemes of an info dictionary.
 */
#include "pavirel/controller/PVRegistrationMetadata.h"

#include <gtest/gtest.h>

#include "pavirel/controller/testing/ControllerFixture.h"
#include "pavirel/databus/DBLocalEndpoint.h"
#include "pavirel/ports/PVAudioSenderPort.h"
#include "pavirel/triggers/PVButtonTrigger.h"
#include "pavirel/triggers/PVVariableTrigger.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"

using namespace pvtest;

namespace {

class MetadataTest : public ControllerTest {
  protected:
    std::shared_ptr<PVPavirelController> makeWithMetadata() {
        auto e = environment();
        // A null metadata writer makes the controller build its own, which is the writer under
        // test.
        e.metadata = nullptr;  // the controller's own writer
        auto c = PVPavirelController::make(std::move(e));
        made.push_back(c);
        return c;
    }
    // Reads what the fixture's endpoint last received, so each check sees exactly what
    // updateRegistrationMetadata() handed over.
    fnd::Dictionary published() const { return endpoint->metadata(); }
    // Returns the keys in the dictionary's iteration order, which the ordering test compares with
    // the order of set() calls.
    static std::vector<std::string> keys(const fnd::Dictionary& d) {
        std::vector<std::string> out;
        for (const auto& [k, v] : d) out.push_back(k);
        return out;
    }
    std::shared_ptr<PVAudioSenderPort> sender(const std::string& name) {
        return PVAudioSenderPort::create(
            name, name, {audio::fourCC("aurg"), audio::fourCC("lksp"), audio::fourCC("vdlk")});
    }
};

}  // namespace

TEST_F(MetadataTest, SenderOnlyAppPublishesItsKeysInOrder) {
    // Clears the start/stop-sync default so that "beatStartStopSyncEnabled" is left out of the
    // expected key list.
    fnd::UserDefaults::standard().removeObject("TMSStartStopSyncEnabled");
    auto c = makeWithMetadata();
    c->addAudioSenderPort(sender("Out"));
    clock.runUntilIdle();
    const auto m = published();
    // The expected list has no "appIconResourceID" or "displayName", so the fixture environment
    // supplies neither a resource host nor a display name.
    EXPECT_EQ(keys(m), (std::vector<std::string>{"version", "SDK version", "launchURL", "capabilities",
                                                 "outputs[0]", "allowsMultipleInstances", "inForeground",
                                                 "launchPeersOverPavirel", "isMultitrackAudioHost"}));
    EXPECT_EQ(m.find("version")->stringValue(), "3");
    EXPECT_EQ(m.find("SDK version")->stringValue(), "3.0.12");
    EXPECT_EQ(m.find("capabilities")->stringValue(), "1");
    EXPECT_EQ(m.find("launchURL")->stringValue(), "Larkspan-1.0.pavirel://");
    EXPECT_TRUE(m.find("outputs[0]")->isData());
    EXPECT_EQ(m.find("inForeground")->stringValue(), "1");
}

TEST_F(MetadataTest, ExtraInfoSharesItsTriggersIndexAndDefaultsAppearWhenSet) {
    auto c = makeWithMetadata();
    auto variable = [] { return PVVariableTrigger::variableTriggerWithTitle("V", nullptr); };
    c->addTrigger(variable());
    c->addTrigger(PVButtonTrigger::buttonTriggerWithTitle("B", {}, nullptr));
    c->addTrigger(variable());
    // The default is set after the triggers are added, so the explicit update is what brings
    // "beatEnabled" into the dictionary.
    fnd::UserDefaults::standard().setObject("TMSBeatEnabledKey", fnd::Value(true));
    c->updateRegistrationMetadata();
    const auto m = published();
    for (const char* k : {"triggers[0]", "triggers[1]", "triggers[2]", "triggersExtraInfo[1]"})
        EXPECT_TRUE(m.contains(k)) << k;
    // Variable triggers write no extra info, so indexes 0 and 2 stay empty while index 1 belongs
    // to the button.
    EXPECT_FALSE(m.contains("triggersExtraInfo[0]"));
    EXPECT_FALSE(m.contains("triggersExtraInfo[2]"));
    EXPECT_EQ(m.find("beatEnabled")->stringValue(), "1");
    fnd::UserDefaults::standard().removeObject("TMSBeatEnabledKey");
}

TEST_F(MetadataTest, PortIndexesCountOnlyWrittenPortsAndFullMetadataWaitsForTheRegistry) {
    auto c = makeWithMetadata();
    auto copy = sender("Copy");
    copy->setIsMultiInstanceCopy(true);
    auto hubEnd = sender("Hub end");
    hubEnd->setIsIntermediatePort(true);
    hubEnd->setIsVirtualPort(true);
    // The copy is unconnected and is always skipped, so "Main" takes outputs[0].
    c->addAudioSenderPort(copy);
    c->addAudioSenderPort(sender("Main"));
    // The intermediate virtual sender is appended after the app's own senders; it becomes
    // outputs[1], but only once the registry is ready.
    c->addVirtualPort(hubEnd);
    c->addRemoteTrigger(PVButtonTrigger::buttonTriggerWithTitle("R", {}, nullptr));
    registry->setReadyForFullMetadata(false);
    c->updateRegistrationMetadata();
    auto m = published();
    EXPECT_TRUE(m.contains("outputs[0]"));
    EXPECT_FALSE(m.contains("outputs[1]"));
    EXPECT_FALSE(m.contains("remoteTriggers[0]"));
    registry->setReadyForFullMetadata(true);
    c->updateRegistrationMetadata();
    m = published();
    EXPECT_TRUE(m.contains("outputs[1]"));
    EXPECT_TRUE(m.contains("remoteTriggers[0]"));
    // The remote trigger is a button, so it also gets extra info under the same index.
    EXPECT_TRUE(m.contains("remoteTriggersExtraInfo[0]"));
}

TEST_F(MetadataTest, LaunchURLTableTravelsIn200ByteSlices) {
    auto c = makeWithMetadata();
    // Twelve peers make the serialized table larger than 400 bytes, so it must take at least three
    // slices.
    for (int i = 0; i < 12; ++i) {
        auto peer =
            PVPeer::localStandInPeerWithName("App" + std::to_string(i), std::nullopt, std::nullopt, "3.0.12");
        c->iaaLaunchURLManager()->setIAALaunchURL("app" + std::to_string(i) + "-host.pavirel://x", peer);
    }
    c->updateRegistrationMetadata();
    const auto m = published();
    const auto whole = *fnd::plist::serialize(fnd::Value(c->iaaLaunchURLManager()->ownIAALaunchURLDict()),
                                              fnd::plist::Format::Binary);
    ASSERT_GT(whole.size(), 400u);
    fnd::Data joined;
    size_t slices = 0;
    for (;; ++slices) {
        const fnd::Value* v = m.find("iaaPeerURLs[" + std::to_string(slices) + "]");
        if (!v) break;
        EXPECT_LE(v->data().size(), 200u);
        // Every slice except the last must be full: 450 bytes, for example, split as 200, 200 and
        // 50.
        if (m.contains("iaaPeerURLs[" + std::to_string(slices + 1) + "]")) {
            EXPECT_EQ(v->data().size(), 200u);
        }
        joined.insert(joined.end(), v->data().begin(), v->data().end());
    }
    // Rounds up: (450 + 199) / 200 = 3 slices.
    EXPECT_EQ(slices, (whole.size() + 199) / 200);
    EXPECT_EQ(joined, whole);
}

// Only schemes ending in ".pavirel" count: "x" is ignored, the later "b.pavirel" wins over
// "a.pavirel", and the duplicate logs exactly one warning.
TEST(PVRegistrationMetadataLaunchURL, LastPavirelSchemeWinsWithOneWarning) {
    const std::string xml =
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleURLTypes</key><array><dict>"
        "<key>CFBundleURLSchemes</key><array><string>x</string><string>a.pavirel</string>"
        "<string>b.pavirel</string></array></dict></array></dict></plist>";
    auto plist = *fnd::plist::parse(fnd::Data(xml.begin(), xml.end()));
    fnd::LogCapture log;
    EXPECT_EQ(DBLocalEndpoint::findLaunchURL(plist.dictionary()), "b.pavirel://");
    EXPECT_EQ(log.count("More than one Pavirel URL"), 1u);
}

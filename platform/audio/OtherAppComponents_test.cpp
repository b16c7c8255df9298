#include "platform/audio/OtherAppComponents.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/audio/MainQueuePost.h"
#include "platform/audio/StandInExtension.h"
#include "platform/audio/StandInNode.h"
#include "platform/dispatch/VirtualClock.h"

namespace {

constexpr audio::ComponentDescription kOACGenerator{audio::component::typeRemoteGenerator,
                                                    audio::fourCC("oacg"), audio::fourCC("test")};
constexpr audio::ComponentDescription kOACExtension{audio::fourCC("augn"), audio::fourCC("oacx"),
                                                    audio::fourCC("test")};

// Filled by a completion on a worker thread; `calls` counts answers, so a test can check there is
// exactly one and none before a delay runs out.
struct OACOutcome {
    std::atomic<int> calls{0};
    std::atomic<audio::Status> status{1};
    std::shared_ptr<audio::Unit> unit;
};

// The outcome is captured by reference, so it must outlive the answer; the returned request is
// dropped because nothing here cancels.
void oacInstantiate(OACOutcome& outcome) {
    audio::OtherAppComponents::instantiate(audio::Component::find(kOACGenerator), 0,
                                           [&outcome](std::shared_ptr<audio::Unit> unit, audio::Status st) {
                                               outcome.unit = std::move(unit);
                                               outcome.status.store(st);
                                               outcome.calls.fetch_add(1);
                                           });
}

class OtherAppComponentsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        script = audio::OtherAppComponents::registerNode(
            kOACGenerator, "Stand-in Generator", [](const audio::ComponentDescription& d) {
                return std::make_shared<audio::StandInNode>(d, audio::StandInNode::Kind::Generator,
                                                            "standin-generator://");
            });
    }
    void TearDown() override { audio::OtherAppComponents::unregister(kOACGenerator); }

    dispatch::VirtualClock clock;
    std::shared_ptr<audio::InstantiationScript> script;
};

TEST_F(OtherAppComponentsTest, ScriptedStatusesDelaysHangsAndAbsence) {
    // Two scripted failures, then a success, each answered only once the 0.5 s delay has passed:
    // nothing at 0.4 s, exactly one answer at 0.5 s, and a unit only with ok.
    script->failNext(audio::status::tooManyInstances, 2);
    script->setDelay(0.5);
    for (audio::Status expected :
         {audio::status::tooManyInstances, audio::status::tooManyInstances, audio::status::ok}) {
        OACOutcome outcome;
        oacInstantiate(outcome);
        clock.advance(0.4);
        EXPECT_EQ(outcome.calls.load(), 0) << "answered before its delay";
        clock.advance(0.1);
        ASSERT_EQ(outcome.calls.load(), 1);
        EXPECT_EQ(outcome.status.load(), expected);
        EXPECT_EQ(outcome.unit != nullptr, expected == audio::status::ok);
    }
    script->setDelay(0);
    // A hung request ignores the clock: 60 s later it has not answered and still waits, until
    // release() answers it with a new unit.
    script->setHang(true);
    OACOutcome hung;
    oacInstantiate(hung);
    clock.advance(60);
    EXPECT_EQ(hung.calls.load(), 0);
    EXPECT_EQ(script->waiting(), 1);
    script->release();
    clock.runUntilIdle();
    EXPECT_EQ(hung.calls.load(), 1);
    EXPECT_NE(hung.unit, nullptr);
    // Four requests are counted: the three delayed ones and the hung one.
    EXPECT_EQ(script->instantiations(), 4);

    audio::OtherAppComponents::unregister(kOACGenerator);
    // After unregister, find returns null, and instantiating a null component answers
    // componentNotFound.
    EXPECT_EQ(audio::Component::find(kOACGenerator), nullptr);
    OACOutcome absent;
    oacInstantiate(absent);
    clock.runUntilIdle();
    EXPECT_EQ(absent.status.load(), audio::status::componentNotFound);
}

TEST_F(OtherAppComponentsTest, NodeRendersStampedAudioAndAnswersScriptedStatuses) {
    std::shared_ptr<audio::Unit> unit;
    ASSERT_EQ(audio::Component::find(kOACGenerator)->newInstance(&unit), audio::status::ok);
    auto* node = static_cast<audio::StandInNode*>(unit.get());
    float left[64], right[64];
    audio::BufferList list;
    list.count = 2;
    list.buffers[0] = {1, sizeof left, left};
    list.buffers[1] = {1, sizeof right, right};
    audio::TimeStamp ts;
    ts.sampleTime = 1000;
    ts.flags = audio::TimeStamp::sampleTimeValid;
    // Rendering before initialize is refused with uninitialized.
    EXPECT_EQ(unit->render(nullptr, ts, 0, 64, &list), audio::status::uninitialized);
    ASSERT_EQ(unit->initialize(), audio::status::ok);
    ASSERT_EQ(unit->render(nullptr, ts, 0, 64, &list), audio::status::ok);
    // Each left sample is standInSample of its own sample time (1000 + i) on channel 0, and the
    // right is its negation.
    for (uint32_t i = 0; i < 64; ++i) {
        EXPECT_EQ(left[i], audio::standInSample(1000 + i, 0));
        EXPECT_EQ(right[i], -left[i]);
    }
    // After failRenders the next render answers the scripted instanceInvalidated.
    node->failRenders(audio::status::instanceInvalidated);
    EXPECT_EQ(unit->render(nullptr, ts, 0, 64, &list), audio::status::instanceInvalidated);
    uint32_t count = 9;
    EXPECT_EQ(unit->elementCountInScope(audio::Scope::Input, &count), audio::status::ok);
    EXPECT_EQ(count, 0u);
    // The input-scope count of 0 is answered normally; the output-scope answer is scripted to
    // invalidProperty.
    node->setElementCountAnswer(audio::Scope::Output, audio::status::invalidProperty, 0);
    EXPECT_EQ(unit->elementCountInScope(audio::Scope::Output, &count), audio::status::invalidProperty);
    std::string url;
    EXPECT_EQ(unit->peerURL(&url), audio::status::ok);
    EXPECT_EQ(url, "standin-generator://");
}

TEST_F(OtherAppComponentsTest, ExtensionPullsInputTimesOutAndIsInvalidatedFromAnyThread) {
    audio::OtherAppComponents::registerExtension(
        kOACExtension, "Stand-in Effect", [](const audio::ComponentDescription& d) {
            return std::make_shared<audio::StandInExtension>(d, audio::StandInExtension::Kind::Effect);
        });
    std::shared_ptr<audio::AudioUnitV3> made;
    audio::OtherAppComponents::instantiateExtension(
        kOACExtension, 0,
        [&made](std::shared_ptr<audio::AudioUnitV3> u, audio::Status) { made = std::move(u); });
    // The completion runs on the dispatch queue, so `made` is set only once the clock has run
    // until idle.
    clock.runUntilIdle();
    ASSERT_NE(made, nullptr);
    auto* ext = static_cast<audio::StandInExtension*>(made.get());
    EXPECT_EQ(made->inputBusCount(), 1u);
    // The maximum frame count is accepted before render resources are allocated and refused with
    // cannotDoInCurrentContext afterwards.
    ASSERT_EQ(made->setMaximumFramesToRender(4096), audio::status::ok);
    auto block = made->renderBlock();
    float left[32], right[32];
    audio::BufferList list;
    list.count = 2;
    list.buffers[0] = {1, sizeof left, left};
    list.buffers[1] = {1, sizeof right, right};
    audio::TimeStamp ts;
    audio::AudioUnitV3::PullInputBlock pull = [](audio::RenderActionFlags*, const audio::TimeStamp* t,
                                                 uint32_t frames, int64_t, audio::BufferList* data) {
        for (uint32_t b = 0; b < data->count; ++b)
            for (uint32_t i = 0; i < frames; ++i)
                static_cast<float*>(data->buffers[b].data)[i] = audio::standInSample(t->sampleTime + i, b);
        return audio::status::ok;
    };
    // The render block answers uninitialized until allocateRenderResources.
    EXPECT_EQ(block(nullptr, &ts, 32, 0, &list, &pull), audio::status::uninitialized);
    ASSERT_EQ(made->allocateRenderResources(), audio::status::ok);
    EXPECT_EQ(made->setMaximumFramesToRender(512), audio::status::cannotDoInCurrentContext);
    ASSERT_EQ(block(nullptr, &ts, 32, 0, &list, &pull), audio::status::ok);
    EXPECT_EQ(left[5], audio::standInSample(5, 0) * 0.5f);
    // The next two renders fail with renderTimeout, and the third renders again.
    ext->failRenders(audio::status::renderTimeout, 2);
    EXPECT_EQ(block(nullptr, &ts, 32, 0, &list, &pull), audio::status::renderTimeout);
    EXPECT_EQ(block(nullptr, &ts, 32, 0, &list, &pull), audio::status::renderTimeout);
    EXPECT_EQ(block(nullptr, &ts, 32, 0, &list, &pull), audio::status::ok);

    std::atomic<int> told{0};
    const uint64_t token = made->addInvalidationObserver([&told](audio::AudioUnitV3*) { told.fetch_add(1); });
    // Invalidating from another thread still tells the observer, once; after the observer is
    // removed, a second invalidate tells no one.
    std::thread([&] { made->invalidate(); }).join();
    EXPECT_EQ(told.load(), 1);
    made->removeInvalidationObserver(token);
    made->invalidate();
    EXPECT_EQ(told.load(), 1);
    // Unregistered here because TearDown removes only the generator.
    audio::OtherAppComponents::unregister(kOACExtension);
}

TEST_F(OtherAppComponentsTest, MainQueuePostFromAnotherThreadRunsOnceOnTheMainThread) {
    int runs = 0;
    std::thread::id where;
    audio::MainQueuePost post([&] {
        ++runs;
        where = std::this_thread::get_id();
    });
    std::thread([&] {
        post.post();
        // Two posts made before the main queue runs are coalesced into a single run.
        post.post();
    }).join();
    EXPECT_TRUE(post.pending());
    clock.runUntilIdle();
    EXPECT_EQ(runs, 1);
    // The callback ran on the thread that ran the clock, which here is the test's own.
    EXPECT_EQ(where, std::this_thread::get_id());
    post.post();
    clock.runUntilIdle();
    // Once run, the post can be made again, and it runs a second time.
    EXPECT_EQ(runs, 2);
}

}  // namespace

/*
 * Tests for the MIDI port classes. They check that a multi-instance prototype makes fifteen
 * numbered copies of its own kind, and that a copy's instance blocks follow its graph node. They
 * check that sources and destinations are read from the graph node, that copies join and leave a
 * controller together with their prototype, and which settings reach the copies and which answers
 * stay fixed. A controller double records every add and remove call as text, so a test can compare
 * the order of calls and the port names.
 */
#include "pavirel/midi/PVMIDIPort.h"

#include <gtest/gtest.h>

#include <vector>

#include "pavirel/midi/PVMIDIGraphNodePorts.h"
#include "pavirel/midi/PVMIDIReceiverPort.h"
#include "pavirel/midi/PVMIDISenderPort.h"

namespace {

// Records each call as "<add|remove> <kind> <port name>" in the order received, so a test can
// check which kind was used, which ports were passed and in what order, without a real controller.
struct PortControllerDouble : PVMIDIPortController {
    std::vector<std::string> calls;
    void addMIDISenderPort(const std::shared_ptr<PVMIDIPort>& p) override {
        calls.push_back("add sender " + p->name());
    }
    void addMIDIFilterPort(const std::shared_ptr<PVMIDIPort>& p) override {
        calls.push_back("add filter " + p->name());
    }
    void addMIDIReceiverPort(const std::shared_ptr<PVMIDIPort>& p) override {
        calls.push_back("add receiver " + p->name());
    }
    void removeMIDISenderPort(const std::shared_ptr<PVMIDIPort>& p) override {
        calls.push_back("remove sender " + p->name());
    }
    void removeMIDIFilterPort(const std::shared_ptr<PVMIDIPort>& p) override {
        calls.push_back("remove filter " + p->name());
    }
    void removeMIDIReceiverPort(const std::shared_ptr<PVMIDIPort>& p) override {
        calls.push_back("remove receiver " + p->name());
    }
};

TEST(PVMIDIPort, APrototypeHasFifteenNumberedCopies) {
    auto noop = [](const std::shared_ptr<PVMIDIPort>&) {};
    // Giving both instance blocks makes the port a prototype. The no-op blocks only satisfy make.
    auto filter = PVMIDIFilterPort::make("Arp", "Arpeggiator", noop, noop);
    EXPECT_TRUE(filter->allowsMultipleInstances());
    EXPECT_TRUE(filter->isMultiInstancePrototype());
    EXPECT_EQ(filter->prototypePortName(), "Arp");
    const auto& copies = filter->multiInstanceCopies();
    ASSERT_EQ(copies.size(), 15u);
    for (size_t i = 0; i < copies.size(); ++i) {
        // Copies are numbered from 1, so index i holds "Arp i+1". Each copy keeps the prototype's
        // type and title and reports the prototype's name as its prototypePortName.
        EXPECT_EQ(copies[i]->name(), "Arp " + std::to_string(i + 1));
        EXPECT_EQ(copies[i]->type(), PVPortTypeMIDIFilter);
        EXPECT_EQ(copies[i]->title(), "Arpeggiator");
        EXPECT_TRUE(copies[i]->isMultiInstanceCopy());
        EXPECT_FALSE(copies[i]->isMultiInstancePrototype());
        EXPECT_EQ(copies[i]->prototypePortName(), "Arp");
        // A null result here would mean makeInstanceCopy produced a different subclass than the
        // prototype.
        EXPECT_NE(dynamic_cast<PVMIDIFilterPort*>(copies[i].get()), nullptr);
    }
    // Siblings of copy 3: the prototype first, then copies 1, 2, 4 … 15.
    auto siblings = copies[2]->multiInstanceSiblings();
    // The asking port is left out of its own siblings: the prototype plus 15 copies is 16 ports,
    // minus copy 3 gives 15.
    ASSERT_EQ(siblings.size(), 15u);
    EXPECT_EQ(siblings[0], filter);
    EXPECT_EQ(siblings[1]->name(), "Arp 1");
    EXPECT_EQ(siblings[2]->name(), "Arp 2");
    EXPECT_EQ(siblings[3]->name(), "Arp 4");
    EXPECT_EQ(siblings[14]->name(), "Arp 15");
    // The prototype's siblings are its 15 copies, because it is likewise left out.
    EXPECT_EQ(filter->multiInstanceSiblings().size(), 15u);
    // A port made without instance blocks has no copies, so it has no siblings.
    EXPECT_TRUE(PVMIDISenderPort::make("Solo", "Solo")->multiInstanceSiblings().empty());
}

TEST(PVMIDIPort, InstanceBlocksFollowConnectionAndDisconnectClearsBlockAndContext) {
    std::vector<std::string> events;
    // The two lambdas are the connected and disconnected instance blocks. Each logs the name of
    // the port it was called for, so the test can tell a copy from the prototype.
    auto receiver = PVMIDIReceiverPort::make(
        "Keys", "Keys", [&](const std::shared_ptr<PVMIDIPort>& p) { events.push_back("on " + p->name()); },
        [&](const std::shared_ptr<PVMIDIPort>& p) { events.push_back("off " + p->name()); });
    // Index 4 is the fifth copy, named "Keys 5".
    auto copy = receiver->multiInstanceCopies()[4];
    auto context = std::make_shared<fnd::Object>();
    copy->setContext(context);
    copy->setMIDIReceiverBlock([](PVPort*, midi::PacketListRef) {});
    auto node = std::make_shared<fnd::Object>();
    // A non-null graph node connects the copy and calls the connected block. A null node calls the
    // disconnected block and drops the context and receiver block set above.
    copy->setGraphNode(node);
    EXPECT_TRUE(copy->connected());
    EXPECT_TRUE(copy->pavirelConnected());
    copy->setGraphNode(nullptr);
    EXPECT_FALSE(copy->connected());
    EXPECT_EQ(events, (std::vector<std::string>{"on Keys 5", "off Keys 5"}));
    EXPECT_EQ(copy->context(), nullptr);
    EXPECT_FALSE(copy->MIDIReceiverBlock());
    // The prototype's own connection goes through the same block under its own name, "Keys".
    receiver->setConnected(true);
    EXPECT_EQ(events.back(), "on Keys");
}

// A graph node that answers fixed source and destination lists, so the port's answers can be
// compared with them directly.
struct NodeDouble : fnd::Object, PVMIDIGraphNodePorts {
    std::vector<std::shared_ptr<PVPort>> from, to;
    std::vector<std::shared_ptr<PVPort>> sourcePorts() const override { return from; }
    std::vector<std::shared_ptr<PVPort>> destinationPorts() const override { return to; }
};

TEST(PVMIDIPort, SourcesAndDestinationsComeFromTheGraphNode) {
    auto port = PVMIDISenderPort::make("Out", "Out");
    EXPECT_TRUE(port->sources().empty());
    auto node = std::make_shared<NodeDouble>();
    // A nullptr receiver block is accepted here, because these ports only fill the lists.
    node->from = {PVMIDIReceiverPort::make("A", "A", nullptr)};
    node->to = {PVMIDIReceiverPort::make("B", "B", nullptr), PVMIDIReceiverPort::make("C", "C", nullptr)};
    port->setGraphNode(node);
    EXPECT_EQ(port->sources(), node->from);
    EXPECT_EQ(port->destinations(), node->to);
    port->setGraphNode(nullptr);
    EXPECT_TRUE(port->destinations().empty());
}

TEST(PVMIDIPort, CopiesJoinAndLeaveTheControllerWithThePrototype) {
    auto controller = std::make_shared<PortControllerDouble>();
    auto noop = [](const std::shared_ptr<PVMIDIPort>&) {};
    auto sender = PVMIDISenderPort::make("Out", "Out", noop, noop);
    // Adding the prototype sends each copy to the controller through the call of its kind: 15
    // calls, starting with "Out 1". The prototype itself is not among them.
    sender->wasAddedToPavirelController(controller);
    EXPECT_EQ(sender->pavirelController(), controller);
    ASSERT_EQ(controller->calls.size(), 15u);
    EXPECT_EQ(controller->calls[0], "add sender Out 1");
    sender->wasRemovedFromPavirelController(controller);
    EXPECT_EQ(controller->calls.back(), "remove sender Out 15");
    EXPECT_EQ(sender->pavirelController(), nullptr);
}

TEST(PVMIDIPort, SettingsAndFixedAnswers) {
    auto noop = [](const std::shared_ptr<PVMIDIPort>&) {};
    auto sender = PVMIDISenderPort::make("Out", "Out", noop, noop);
    EXPECT_TRUE(sender->localOn());
    // A new sender starts on MIDI channel 16.
    EXPECT_EQ(sender->MIDIChannel(), 16);
    sender->setMIDIChannel(3);
    // Index 7 is "Out 8". The channel set on the prototype is read back from a copy, and so is the
    // CoreMIDI flag below.
    EXPECT_EQ(sender->multiInstanceCopies()[7]->MIDIChannel(), 3);
    sender->setIsCoreMIDIPort(true);
    EXPECT_TRUE(sender->multiInstanceCopies()[0]->isCoreMIDIPort());
    struct Case {
        uint64_t set, stored;
    };
    // Sizes under 16384 are raised to 16384 (100 is stored as 16384). Sizes of 16384 and above are
    // stored as given.
    for (Case c : {Case{100, 16384}, Case{16384, 16384}, Case{16385, 16385}, Case{20000, 20000}}) {
        sender->setOutPacketListMaxSize(c.set);
        EXPECT_EQ(sender->outPacketListMaxSize(), c.stored);
    }
    // The launch state reads back 1 after being set to 5, and hidden stays false after being set
    // to true: these getters answer fixed values.
    sender->setLaunchState(5);
    EXPECT_EQ(sender->launchState(), 1);
    sender->setIsHidden(true);
    EXPECT_FALSE(sender->isHidden());
    // A second call, and a call on a copy, are refused and change nothing.
    sender->setAllowsMultipleInstances(true, noop, noop);
    // Still 15 copies: the second call added none.
    EXPECT_EQ(sender->multiInstanceCopies().size(), 15u);
    auto copy = sender->multiInstanceCopies()[0];
    copy->setAllowsMultipleInstances(true, noop, noop);
    EXPECT_FALSE(copy->allowsMultipleInstances());
    EXPECT_TRUE(copy->multiInstanceCopies().empty());

    // The one-block make gives a plain receiver rather than a prototype, with its receiver block
    // set.
    auto plain = PVMIDIReceiverPort::make("In", "In", [](PVPort*, midi::PacketListRef) {});
    EXPECT_FALSE(plain->allowsMultipleInstances());
    EXPECT_TRUE(plain->MIDIReceiverBlock());
    EXPECT_EQ(plain->type(), PVPortTypeMIDIReceiver);
}

}  // namespace

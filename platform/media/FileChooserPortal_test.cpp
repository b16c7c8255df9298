/*
 * Tests that a document picker hands the choice of a file to a desktop file-chooser portal over a
 * test session bus, and how it reacts to each way that choice can end. FileChooserPortalService
 * stands in for the portal. It answers OpenFile, records each call's sender, parent, title and
 * options, and serves a request object per call whose Close it records; respond() withdraws that
 * object and emits its Response signal. The fixture points the music folder at a temporary home
 * holding one song and one text file, and installs a FileChooserPortal as the picker's desktop
 * chooser. waitFor then drives the bus's main loop and a virtual clock together. The last two
 * tests use FileChooserPortal directly: with no bus at all, and through its static request-path
 * and filter helpers.
 */
#include "platform/media/FileChooserPortal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/URL.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/media/SessionBus.h"
#include "platform/media/testing/SessionBusClient.h"
#include "platform/media/testing/SessionBusService.h"
#include "platform/ui/AlertController.h"
#include "platform/ui/Button.h"
#include "platform/ui/DocumentPicker.h"
#include "platform/ui/InputSimulator.h"
#include "platform/ui/TouchDispatcher.h"
#include "platform/ui/UserDirectories.h"
#include "platform/ui/Window.h"
#include "platform/ui/testing/SelfSpawn.h"

namespace media {
namespace {

namespace fs = std::filesystem;

// The service publishes this at the portal path, so a client's OpenFile call with these argument
// types reaches openFile; it declares no other method.
constexpr const char* kFileChooserPortalIntrospection = R"XML(
<node>
  <interface name="org.freedesktop.portal.FileChooser">
    <method name="OpenFile">
      <arg direction="in" name="parent_window" type="s"/>
      <arg direction="in" name="title" type="s"/>
      <arg direction="in" name="options" type="a{sv}"/>
      <arg direction="out" name="handle" type="o"/>
    </method>
  </interface>
</node>
)XML";

// Each request object offers only Close, which lets the picker end a request it no longer wants.
constexpr const char* kFileChooserPortalRequestIntrospection = R"XML(
<node>
  <interface name="org.freedesktop.portal.Request">
    <method name="Close"/>
  </interface>
</node>
)XML";

// The file-chooser portal as xdg-desktop-portal runs it: OpenFile makes a request object
// at /org/freedesktop/portal/desktop/request/SENDER/TOKEN (or, as older portals do, at a
// path of its own), answers with its path, and later sends that object's Response signal
// to the caller; Close on the request ends it without a Response.
class FileChooserPortalService {
  public:
    // One OpenFile call as it arrived, kept in opened_ so tests can inspect what the picker sent.
    struct Opened {
        std::string sender, parent, title, handle;
        // g_variant_get's @ format gives this a reference of its own, which the service's
        // destructor drops; copies of Opened share the pointer without adding a reference.
        GVariant* options = nullptr;  // a{sv}
    };

    // When pathsOfItsOwn is true, handles ignore any handle_token, so the client must take the
    // path from the reply rather than predict it.
    explicit FileChooserPortalService(bool pathsOfItsOwn = false)
        : pathsOfItsOwn_(pathsOfItsOwn), service_(kPortalService) {
        EXPECT_TRUE(service_.ready());
        EXPECT_TRUE(service_.serve(kPortalPath, kFileChooserPortalIntrospection,
                                   [this](const std::string& sender, const std::string&, const std::string&,
                                          GVariant* parameters, GDBusMethodInvocation* invocation) {
                                       // The handler ignores interface and method names because
                                       // the introspection declares OpenFile alone.
                                       openFile(sender, parameters, invocation);
                                   }));
    }
    ~FileChooserPortalService() {
        // Takes the same lock the bus handlers use before releasing each recorded options variant.
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& o : opened_) g_variant_unref(o.options);
    }

    size_t openedCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return opened_.size();
    }
    Opened lastOpened() {
        std::lock_guard<std::mutex> lock(mutex_);
        // back() on an empty vector is undefined, so callers first wait until openedCount() is at
        // least 1.
        return opened_.back();
    }
    std::vector<std::string> closed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return closed_;
    }

    // The user is done with the chooser of the last request: 0 chose `uris`, 1 cancelled.
    void respond(uint32_t response, const std::vector<std::string>& uris) {
        // Only the most recent request is answered.
        Opened last = lastOpened();
        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
        // With no URIs the results dictionary stays empty, as for a cancel: respond(1, {}).
        if (!uris.empty()) {
            GVariantBuilder list;
            g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
            for (auto& u : uris) g_variant_builder_add(&list, "s", u.c_str());
            g_variant_builder_add(&results, "{sv}", "uris", g_variant_builder_end(&list));
        }
        // The object goes before the Response, so a Close sent after the answer finds nothing to
        // record; that keeps closed() empty after a normal answer.
        service_.withdraw(last.handle);
        // The signal goes to the request's sender alone, from the request's own path; the
        // "(ua{sv})" format with &results ends the builder.
        service_.emit(last.sender, last.handle, kPortalRequestInterface, "Response",
                      g_variant_new("(ua{sv})", response, &results));
    }

  private:
    void openFile(const std::string& sender, GVariant* parameters, GDBusMethodInvocation* invocation) {
        Opened o;
        o.sender = sender;
        const gchar* parent = nullptr;
        const gchar* title = nullptr;
        // The &s strings point into parameters, so they are copied into std::string at once;
        // @a{sv} keeps options alive beyond the call.
        g_variant_get(parameters, "(&s&s@a{sv})", &parent, &title, &o.options);
        o.parent = parent;
        o.title = title;
        const gchar* token = nullptr;
        // Own paths count from 1, so the third call gets kPortalPath + "/request/own/3"; otherwise
        // the path is derived as the portal would, e.g. ":1.42" plus a token gives
        // .../request/1_42/<token>.
        if (pathsOfItsOwn_ || !g_variant_lookup(o.options, "handle_token", "&s", &token))
            o.handle = std::string(kPortalPath) + "/request/own/" + std::to_string(++counter_);
        else
            o.handle = FileChooserPortal::requestPath(sender, token);
        const std::string handle = o.handle;
        // The request object is served before the reply carries its path, so a Close sent right
        // after the reply already has a receiver.
        service_.serve(handle, kFileChooserPortalRequestIntrospection,
                       [this](const std::string&, const std::string& path, const std::string&, GVariant*,
                              GDBusMethodInvocation* close) {
                           {
                               std::lock_guard<std::mutex> lock(mutex_);
                               // closed_ records the path; the Close is then answered with no
                               // value and the object withdrawn, so a second Close on it finds
                               // nothing.
                               closed_.push_back(path);
                           }
                           g_dbus_method_invocation_return_value(close, nullptr);
                           service_.withdraw(path);
                       });
        {
            std::lock_guard<std::mutex> lock(mutex_);
            opened_.push_back(o);
        }
        // The reply's object path is how a client that gets a path of the service's own learns
        // where its Response will come from.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle.c_str()));
    }

    bool pathsOfItsOwn_;
    // Numbers the own-path requests; it is changed only inside openFile.
    int counter_ = 0;
    std::mutex mutex_;
    std::vector<Opened> opened_;
    std::vector<std::string> closed_;
    // Declared last, so it is destroyed first and its handlers stop before mutex_ and the vectors
    // they touch go away.
    testing::SessionBusService service_;
};

// The delegate the picker reports to: picked holds the last list of URLs, and cancelled counts
// cancellations.
struct FileChooserPortalWatcher : ui::DocumentPickerDelegate {
    std::vector<std::string> picked;
    int cancelled = 0;
    void documentPickerDidPick(ui::DocumentPicker&, const std::vector<std::string>& urls) override { picked = urls; }
    void documentPickerWasCancelled(ui::DocumentPicker&) override { ++cancelled; }
};

// Reads a whole file as text; a file that cannot be opened yields an empty string.
std::string fileChooserPortalSlurp(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class FileChooserPortalBus : public ::testing::Test {
  protected:
    void SetUp() override {
        LK_REQUIRE_TEST_SESSION_BUS();
        home = dir.path() + "/home";
        fs::create_directories(home + "/.config");
        // Names the music folder $HOME/Tunes, which the picker must send back as current_folder.
        std::ofstream(home + "/.config/user-dirs.dirs") << "XDG_MUSIC_DIR=\"$HOME/Tunes\"\n";
        fs::create_directories(home + "/Tunes");
        // One song and one non-song, so the list shows a.m4a alone and notes.txt can exercise the
        // rejection path.
        std::ofstream(home + "/Tunes/a.m4a") << "song a";
        std::ofstream(home + "/Tunes/notes.txt") << "notes";
        ui::UserDirectories::setHomeOverride(home);
        fnd::FileManager::setSandboxRoot(dir.path() + "/sandbox");
        window = std::make_shared<ui::Window>(ui::Rect{0, 0, 1024, 768});
        root = std::make_shared<ui::ViewController>();
        ui::ViewController::setRootViewController(*window, root);
        window->makeKeyAndVisible();
        // Lets the window's presentation finish before each test presents its picker.
        clock.runUntilIdle();
        ui::DocumentPicker::setDesktopChooser(portal);
    }
    void TearDown() override {
        // Detaches the chooser before the portal is released, and undoes each global override so
        // later tests start clean.
        ui::DocumentPicker::setDesktopChooser(nullptr);
        if (window) ui::ViewController::setRootViewController(*window, nullptr);
        portal.reset();
        ui::UserDirectories::setHomeOverride("");
        fnd::FileManager::setSandboxRoot("");
        ui::TouchDispatcher::shared().reset();
    }

    // Runs the main loop (the bus's answers) and the clock (the sheet's animations) until
    // `done`, for at most 20 s of real time.
    bool waitFor(const std::function<bool()>& done) {
        // Each poll advances the virtual clock by 50 ms, so sheet animations keep pace with bus
        // traffic; the real-time bound is 20 s.
        return testing::pumpMainLoopUntil(
            [&] {
                clock.advance(0.05);
                return done();
            },
            20);
    }

    std::shared_ptr<ui::DocumentPicker> presentPicker() {
        // These types give the title "Choose a Song or Video" and the "Songs and Videos" filter
        // the first test expects.
        auto picker = ui::DocumentPicker::forOpening({"public.audio", "public.video", "public.audiovisual-content"});
        picker->setDelegate(watcher);
        root->presentViewController(picker, true);
        // One second of virtual time completes the presentation animation.
        clock.advance(1);
        return picker;
    }

    lktest::TempDir dir;
    std::string home;
    dispatch::VirtualClock clock;
    ui::InputSimulator input{&clock};
    std::shared_ptr<ui::Window> window;
    std::shared_ptr<ui::ViewController> root;
    // Created with the fixture, before SetUp hands it to DocumentPicker.
    std::shared_ptr<FileChooserPortal> portal = std::make_shared<FileChooserPortal>();
    std::shared_ptr<FileChooserPortalWatcher> watcher = std::make_shared<FileChooserPortalWatcher>();
};

std::string fileChooserPortalString(GVariant* options, const char* key) {
    const gchar* s = nullptr;
    // Yields "" when the key is missing or is not a string.
    return g_variant_lookup(options, key, "&s", &s) ? s : "";
}

// Whether the portal puts the request where the caller expects it or at a path of its own,
// the file chosen there is imported as one chosen in our list.
TEST_F(FileChooserPortalBus, AFileChosenInTheDesktopsChooserIsImported) {
    // Each pass gets a fresh service but shares the fixture's watcher, so picked is cleared first.
    for (bool pathsOfItsOwn : {false, true}) {
        SCOPED_TRACE(pathsOfItsOwn ? "paths of its own" : "the expected path");
        FileChooserPortalService service(pathsOfItsOwn);
        watcher->picked.clear();
        auto picker = presentPicker();
        // Waits until the picker's OpenFile call has reached the service.
        ASSERT_TRUE(waitFor([&] { return service.openedCount() == 1; }));
        EXPECT_TRUE(picker->isWaitingForDesktopChooser());
        ASSERT_TRUE(picker->desktopChooserCover());
        EXPECT_FALSE(picker->desktopChooserCover()->isHidden()) << "our list is covered while the desktop's is open";

        auto opened = service.lastOpened();
        EXPECT_EQ(opened.title, "Choose a Song or Video");
        EXPECT_EQ(opened.parent, "") << "offscreen there is no window to name";
        EXPECT_EQ(fileChooserPortalString(opened.options, "accept_label"), "Import");
        // Both start opposite to the expected values, so a missing key or a wrong value fails the
        // check.
        gboolean modal = FALSE, multiple = TRUE;
        EXPECT_TRUE(g_variant_lookup(opened.options, "modal", "b", &modal) && modal);
        EXPECT_TRUE(g_variant_lookup(opened.options, "multiple", "b", &multiple) && !multiple);
        GVariant* folder = g_variant_lookup_value(opened.options, "current_folder", G_VARIANT_TYPE_BYTESTRING);
        ASSERT_TRUE(folder);
        EXPECT_EQ(std::string(g_variant_get_bytestring(folder)), home + "/Tunes") << "the music folder";
        // A bytestring's size counts its NUL: home plus "/Tunes" is home.size() + 6 characters,
        // plus 1.
        EXPECT_EQ(g_variant_get_size(folder), home.size() + 7) << "with its terminating NUL";
        g_variant_unref(folder);
        GVariant* filters = g_variant_lookup_value(opened.options, "filters", G_VARIANT_TYPE("a(sa(us))"));
        ASSERT_TRUE(filters);
        // One filter for the requested types, and one more after it.
        ASSERT_EQ(g_variant_n_children(filters), 2u);
        const gchar* name = nullptr;
        GVariantIter* patterns = nullptr;
        g_variant_get_child(filters, 0, "(&sa(us))", &name, &patterns);
        EXPECT_STREQ(name, "Songs and Videos");
        std::vector<std::string> mimes;
        guint32 kind = 0;
        const gchar* pattern = nullptr;
        // Collected as "kind:pattern"; in the portal's filter format kind 1 marks a MIME type and
        // 0 a glob.
        while (g_variant_iter_next(patterns, "(u&s)", &kind, &pattern))
            mimes.push_back(std::to_string(kind) + ":" + pattern);
        g_variant_iter_free(patterns);
        g_variant_unref(filters);
        EXPECT_EQ(mimes, (std::vector<std::string>{"1:audio/*", "1:video/*"}));

        // Response 0, meaning a choice, carrying the song's file URI.
        service.respond(0, {fnd::URL::fileURL(home + "/Tunes/a.m4a").absoluteString()});
        ASSERT_TRUE(waitFor([&] { return !watcher->picked.empty(); }));
        // The chosen file is copied into the incoming directory, and the delegate receives the
        // copy's URL, not the original's.
        const std::string copy = ui::DocumentPicker::incomingDirectory() + "/a.m4a";
        EXPECT_EQ(watcher->picked, std::vector<std::string>{fnd::URL::fileURL(copy).absoluteString()});
        EXPECT_EQ(fileChooserPortalSlurp(copy), "song a");
        // The folder of the choice is remembered; it is removed at the end of the pass so the next
        // pass starts without it.
        EXPECT_EQ(fnd::UserDefaults::standard().stringForKey(ui::DocumentPicker::kLastFolderKey), home + "/Tunes");
        EXPECT_EQ(root->presentedViewController(), nullptr);
        // A request that answered is never closed.
        EXPECT_TRUE(service.closed().empty());
        fnd::UserDefaults::standard().removeObject(ui::DocumentPicker::kLastFolderKey);
    }
}

// Cancel in the desktop's chooser cancels the picker; Escape on ours (or Browse Here)
// closes the desktop's request, and no answer of it counts after that.
TEST_F(FileChooserPortalBus, CancelInEitherChooserEndsTheOther) {
    // The three ways the desktop chooser can end without a pick being kept.
    enum class How { CancelInPortal, EscapeInApp, BrowseHere };
    for (How how : {How::CancelInPortal, How::EscapeInApp, How::BrowseHere}) {
        SCOPED_TRACE(int(how));
        FileChooserPortalService service;
        watcher->cancelled = 0;
        watcher->picked.clear();
        auto picker = presentPicker();
        ASSERT_TRUE(waitFor([&] { return service.openedCount() == 1; }));
        const std::string handle = service.lastOpened().handle;
        switch (how) {
            case How::CancelInPortal:
                // Response 1 is a cancel; it must reach the delegate without any Close being sent.
                service.respond(1, {});
                ASSERT_TRUE(waitFor([&] { return watcher->cancelled == 1; }));
                EXPECT_TRUE(service.closed().empty());
                break;
            case How::EscapeInApp:
                input.key(ui::Key::Escape);
                ASSERT_TRUE(waitFor([&] { return service.closed().size() == 1 && watcher->cancelled == 1; }));
                // The Close went to the same path the service handed out.
                EXPECT_EQ(service.closed()[0], handle);
                break;
            case How::BrowseHere:
                ASSERT_TRUE(picker->browseHereButton());
                // Browse Here drops the desktop chooser but keeps our picker presented.
                input.tap(*picker->browseHereButton());
                ASSERT_TRUE(waitFor([&] { return service.closed().size() == 1; }));
                EXPECT_TRUE(picker->desktopChooserCover()->isHidden());
                EXPECT_FALSE(picker->isWaitingForDesktopChooser());
                EXPECT_EQ(root->presentedViewController(), picker.get()) << "our chooser stays, with its list";
                break;
        }
        if (how != How::CancelInPortal) {
            // A late answer from the portal (it had already sent it) changes nothing.
            service.respond(0, {fnd::URL::fileURL(home + "/Tunes/a.m4a").absoluteString()});
            // It could only be wrongly taken: a short look gives it the chance.
            testing::pumpMainLoopUntil([] { return false; }, 0.2);
            EXPECT_TRUE(watcher->picked.empty());
        }
        if (how == How::BrowseHere) {
            // After Browse Here our own list still works: a pick there ends the presentation.
            picker->pickFile(home + "/Tunes/a.m4a");
            ASSERT_TRUE(waitFor([&] { return !watcher->picked.empty(); }));
        }
        EXPECT_EQ(root->presentedViewController(), nullptr);
        fnd::UserDefaults::standard().removeObject(ui::DocumentPicker::kLastFolderKey);
    }
}

// No portal on the bus: our chooser's list, at once usable.
TEST_F(FileChooserPortalBus, WithoutAPortalOurOwnChooserIsShown) {
    // No service is on the bus, so OpenFile fails and the picker falls back to its own list.
    auto picker = presentPicker();
    ASSERT_TRUE(waitFor([&] { return !picker->isWaitingForDesktopChooser(); }));
    EXPECT_TRUE(picker->desktopChooserCover()->isHidden());
    // notes.txt is filtered out; only the song is listed.
    ASSERT_EQ(picker->entries().size(), 1u);
    EXPECT_EQ(picker->entries()[0].name, "a.m4a");
    EXPECT_EQ(root->presentedViewController(), picker.get());
    picker->cancel();
    clock.advance(1);
    EXPECT_EQ(watcher->cancelled, 1);
}

// A file chosen there that is not a song or video is said, and our list is shown.
TEST_F(FileChooserPortalBus, AChoiceThatIsNotASongIsSaidAndOurListShown) {
    FileChooserPortalService service;
    auto picker = presentPicker();
    ASSERT_TRUE(waitFor([&] { return service.openedCount() == 1; }));
    // A choice the picker cannot import.
    service.respond(0, {fnd::URL::fileURL(home + "/Tunes/notes.txt").absoluteString()});
    ASSERT_TRUE(waitFor([&] { return !picker->isWaitingForDesktopChooser(); }));
    clock.advance(1);
    // The error is shown as an alert presented over the picker itself.
    auto* alert = dynamic_cast<ui::AlertController*>(picker->presentedViewController());
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title(), "Larkspan can\u2019t open this file");
    EXPECT_TRUE(picker->desktopChooserCover()->isHidden());
    EXPECT_TRUE(watcher->picked.empty());
    // Dismisses the alert, then cancels the picker so TearDown finds nothing presented.
    picker->dismissViewController(false);
    picker->cancel();
    clock.advance(1);
}

// Without a session bus the picker's own list is there before the picker has appeared.
TEST(FileChooserPortal, WithoutASessionBusTheAnswerIsUnavailableAtOnce) {
    // kNoBusAddress makes the portal run with no bus connection.
    FileChooserPortal portal(SessionBus::kNoBusAddress);
    int answers = 0;
    // Starts at Picked so the check can tell the callback really changed it.
    ui::DesktopFileChooser::Outcome outcome = ui::DesktopFileChooser::Outcome::Picked;
    // open() calls back synchronously and exactly once, before it returns.
    portal.open({}, [&](ui::DesktopFileChooser::Outcome o, const std::vector<std::string>&) {
        ++answers;
        outcome = o;
    });
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(outcome, ui::DesktopFileChooser::Outcome::Unavailable);
}

TEST(FileChooserPortal, RequestPathsAndFiltersAreThePortals) {
    // The sender's leading ':' is dropped and '.' becomes '_': ":1.42" gives "1_42".
    EXPECT_EQ(FileChooserPortal::requestPath(":1.42", "larkspan7_1"),
              "/org/freedesktop/portal/desktop/request/1_42/larkspan7_1");
    struct Case {
        std::vector<std::string> types;
        const char* first;  // the first filter's name, or null for none
    };
    // Audio alone, movie alone, both, a generic item, and an unknown type; the last two yield no
    // filters.
    for (const Case& c : std::vector<Case>{{{"public.audio"}, "Songs"},
                                           {{"public.movie"}, "Videos"},
                                           {{"public.audio", "public.video"}, "Songs and Videos"},
                                           {{"public.item"}, nullptr},
                                           {{"com.example.unknown"}, nullptr}}) {
        GVariant* filters = FileChooserPortal::filters(c.types);
        if (!c.first) {
            EXPECT_EQ(filters, nullptr);
            continue;
        }
        ASSERT_TRUE(filters);
        // filters() returns a floating variant; sinking it gives the test a reference it can
        // unref.
        g_variant_ref_sink(filters);
        const gchar* name = nullptr;
        g_variant_get_child(filters, 0, "(&s@a(us))", &name, nullptr);
        EXPECT_STREQ(name, c.first);
        const gchar* last = nullptr;
        // The last filter is always "All Files" whenever any filters are made.
        g_variant_get_child(filters, g_variant_n_children(filters) - 1, "(&s@a(us))", &last, nullptr);
        EXPECT_STREQ(last, "All Files");
        g_variant_unref(filters);
    }
}

}  // namespace
}  // namespace media

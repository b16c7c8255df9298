/*
 * Checks DesktopEntry against a made-up Info.plist dictionary and against the bundle in the
 * resources folder. The tests cover the MIME type list built from document and URL types, the
 * table look-up for content types that gather others, Exec quoting and the entry's text, and icon
 * writing. Each test builds its own DesktopEntry. The icon test writes into a fresh temporary
 * folder and removes it at the end.
 */
#include "platform/ui/DesktopEntry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "platform/foundation/Bundle.h"
#include "platform/ui/Image.h"

namespace {

// Mixes known content types with one the table lacks ("com.example.unknown"). The URL schemes
// include "bad scheme" (a space) and "9x" (a leading digit), which are not URL scheme syntax and
// are absent from the expected list. "Tune-1.0.paste" is mixed case, so it is expected in both its
// lower-case and its written form.
fnd::Dictionary desktopEntryInfo() {
    fnd::Dictionary audio{{"CFBundleTypeName", "Audio"},
                          {"LSItemContentTypes", fnd::Value::array({"org.xiph.flac", "public.mp3", "com.example.unknown"})}};
    fnd::Dictionary video{{"CFBundleTypeName", "Video"},
                          {"LSItemContentTypes", fnd::Value::array({"com.apple.quicktime-movie", "public.mpeg-4"})}};
    fnd::Dictionary paste{{"CFBundleURLSchemes", fnd::Value::array({"Tune-1.0.paste", "tune", "bad scheme", "9x"})}};
    return {{"CFBundleIdentifier", "com.example.Tune"},
            {"CFBundleDisplayName", "Tune"},
            {"CFBundleDocumentTypes", fnd::Value::array({audio, video})},
            {"CFBundleURLTypes", fnd::Value::array({paste})}};
}

}  // namespace

TEST(DesktopEntry, MimeTypesComeFromTheDocumentTypesAndTheUrlSchemes) {
    ui::DesktopEntry entry(desktopEntryInfo(), "/opt/tune/bin/tune");
    // Order is first met: the unknown type adds nothing, and "public.mpeg-4" gives "video/mp4"
    // then "audio/mp4". The URL schemes come after every document type.
    const std::vector<std::string> expected = {
        "audio/flac", "audio/x-flac", "audio/mpeg", "audio/mp3", "audio/x-mp3", "video/quicktime", "video/mp4",
        "audio/mp4",
        // lower case as desktops write it, and as written for xdg-open's look-up
        "x-scheme-handler/tune-1.0.paste", "x-scheme-handler/Tune-1.0.paste", "x-scheme-handler/tune"};
    EXPECT_EQ(entry.mimeTypes(), expected);
    EXPECT_EQ(entry.fileName(), "com.example.Tune.desktop");
    EXPECT_EQ(entry.iconName(), "com.example.Tune");
}

TEST(DesktopEntry, ContentTypesThatGatherOthersStandForAllOfThem) {
    // "public.audio" must stand for the whole audio family, not one MIME type; a few members are
    // checked by search, so the test does not depend on order.
    const auto audio = ui::DesktopEntry::mimeTypesForContentType("public.audio");
    for (const char* mime : {"audio/mpeg", "audio/flac", "audio/ogg", "audio/x-wav", "audio/x-aiff", "audio/x-m4a"})
        EXPECT_NE(std::find(audio.begin(), audio.end(), mime), audio.end()) << mime;
    // "public.audiovisual-content" gathers both audio and video types.
    const auto both = ui::DesktopEntry::mimeTypesForContentType("public.audiovisual-content");
    EXPECT_NE(std::find(both.begin(), both.end(), "video/mp4"), both.end());
    EXPECT_NE(std::find(both.begin(), both.end(), "audio/mpeg"), both.end());
    EXPECT_TRUE(ui::DesktopEntry::mimeTypesForContentType("com.example.unknown").empty());
}

TEST(DesktopEntry, ExecQuotesWhatTheFormatReserves) {
    // Each case pairs a path with the exact Exec argument. In the escaped cases the C++ literal
    // holds two backslashes: the backslash that escapes $ or " is itself escaped by the desktop
    // entry string rules. A space only needs quotes, and % is doubled without quotes.
    struct Case {
        const char* path;
        const char* exec;
    } cases[] = {
        {"/usr/bin/tune", "/usr/bin/tune"},
        {"/home/me/my apps/tune", "\"/home/me/my apps/tune\""},
        {"/opt/$x/tune", "\"/opt/\\\\$x/tune\""},
        {"/opt/100%/tune", "/opt/100%%/tune"},
        {"/opt/a\"b/tune", "\"/opt/a\\\\\"b/tune\""},
    };
    for (const Case& c : cases) EXPECT_EQ(ui::DesktopEntry::quotedExecArgument(c.path), c.exec) << c.path;
    // The quoted path must reach the Exec line followed by %U, and the file must begin with the
    // group header.
    const std::string text = ui::DesktopEntry(desktopEntryInfo(), "/home/me/my apps/tune").text();
    EXPECT_NE(text.find("\nExec=\"/home/me/my apps/tune\" %U\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nName=Tune\n"), std::string::npos);
    EXPECT_NE(text.find("\nIcon=com.example.Tune\n"), std::string::npos);
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
}

TEST(DesktopEntry, IconsAreWrittenAtEveryThemeSizeFromTheLargestVariant) {
    // mkdtemp replaces the XXXXXX in place, so `pattern` holds the created folder's name
    // afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "lk-desktop-entry-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const std::string dir = pattern;
    const std::string resources = std::string(LK_SOURCE_DIR) + "/resources";
    // Uses the Info.plist of the resources bundle under LK_SOURCE_DIR, so the primary icon is
    // looked up there.
    ui::DesktopEntry entry(fnd::Bundle(resources).infoDictionary(), "/usr/bin/larkspan");
    ASSERT_TRUE(entry.writeIcons(resources, dir + "/hicolor").ok());
    for (int size : ui::DesktopEntry::kIconSizes) {
        auto icon = ui::Image::fromFile(dir + "/hicolor/" + std::to_string(size) + "x" + std::to_string(size) + "/apps/" +
                                        entry.iconName() + ".png", 1);
        ASSERT_TRUE(icon.ok()) << size;
        EXPECT_EQ((*icon)->pixelWidth(), size);
        EXPECT_EQ((*icon)->pixelHeight(), size);
        // The icon's centre is drawn, not left transparent.
        EXPECT_GT((*icon)->pixel(size / 2, size / 2).a, 0.5) << size;
    }
    // A bundle folder that does not exist has no icon to scale from, so writing must fail.
    EXPECT_FALSE(entry.writeIcons(dir + "/nowhere", dir + "/hicolor").ok());
    std::filesystem::remove_all(dir);
}

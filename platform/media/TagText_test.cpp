/*
 * Checks the tag parsers against tables covering blanks, signs, missing halves, trailing text,
 * overflow, range limits and NUL padding. Also checks that hasMediaExtension accepts media
 * extensions in any letter case and refuses other names.
 */
#include "platform/media/TagText.h"

#include <gtest/gtest.h>

#include "platform/media/MusicFolder.h"

namespace media {
namespace {

// Each part is dropped on its own: a 20-digit number overflows while its count 3 survives, and
// 1000001 exceeds the limit while 1000000 stays.
TEST(TagText, TrackAndDiscNumbers) {
    struct Case {
        std::string_view text;
        TagNumberPair expected;
    } cases[] = {
        {"7/12", {7, 12}},
        {"7", {7, 0}},
        {" 07 / 12 ", {7, 12}},
        {"+3/+4", {3, 4}},
        {"/5", {0, 5}},
        {"7/", {7, 0}},
        {"0/0", {0, 0}},
        {"7 of 12", {7, 0}},
        {"3a/4", {3, 0}},
        {"", {0, 0}},
        {"x", {0, 0}},
        {"-1/5", {0, 0}},
        {"99999999999999999999/3", {0, 3}},
        {"1000000/1000001", {1000000, 0}},
        {std::string_view("2\0/9", 4), {2, 9}},  // NUL padding counts as a blank
    };
    for (const Case& c : cases) EXPECT_EQ(parseTagNumberPair(c.text), c.expected) << c.text;
    EXPECT_EQ(parseTagCount("12"), 12);
    // Zero lies outside 1 ... 1,000,000, so it reads as absent.
    EXPECT_EQ(parseTagCount(" 0 "), 0);
    EXPECT_EQ(parseTagCount("many"), 0);
}

// Halves round up and a comma serves as the decimal point. Trailing words are ignored and a bare
// leading point is allowed, while zero, negatives and 10001 give 0.
TEST(TagText, Tempo) {
    struct Case {
        const char* text;
        int64_t expected;
    } cases[] = {
        {"120", 120}, {"119.6", 120}, {"119.4", 119}, {"119,5", 120}, {" 98 BPM", 98}, {".7", 1},
        {"0", 0},     {"", 0},        {"fast", 0},    {"-120", 0},    {"10001", 0},    {".", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(parseTagTempo(c.text), c.expected) << c.text;
}

TEST(MusicFolderNames, MediaExtensionsInAnyCase) {
    for (const char* name :
         {"a.mp3", "b.M4A", "c.flac", "d.Ogg", "e.opus", "f.wav", "g.aiff", "h.caf", "i.mp4"})
        EXPECT_TRUE(hasMediaExtension(name)) << name;
    // Refused: no extension, an empty one, a last extension that is not a media one, and an
    // overlong one.
    for (const char* name : {"notes.txt", "cover.jpg", "mp3", "a.", "song.mp3.part", "a.verylongextension"})
        EXPECT_FALSE(hasMediaExtension(name)) << name;
}

}  // namespace
}  // namespace media

#include "platform/ui/TextLayout.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

struct Measure {
    std::string text;
    ui::Font font;
    double width;  // < 0: unwrapped
};

struct Measured {
    ui::Size size;
    double baseline;
    int lines;
    bool operator==(const Measured&) const = default;
};

std::vector<Measured> measureAll(const std::vector<Measure>& cases) {
    std::vector<Measured> out;
    for (const Measure& m : cases) {
        const ui::TextLayout layout(m.text, ui::TextStyle{m.font}, m.width);
        out.push_back({layout.size(), layout.baseline(), layout.lineCount()});
    }
    return out;
}

}  // namespace

// A context prepared on a worker goes to the first thread that lays out text; the threads
// racing it make their own. Every one measures exactly what a thread that never saw a
// prepared context does (the same font options), whichever it got.
TEST(TextLayoutPreparedContext, ThreadsThatTakeItOrMakeTheirOwnMeasureAlike) {
    using Weight = ui::Font::Weight;
    const std::vector<ui::Font> fonts = {ui::Font::system(17), ui::Font::system(17, Weight::Bold),
                                         ui::Font::monospaced(17)};
    const std::vector<Measure> cases = {
        {"1.00 x", ui::Font::system(20, Weight::Bold), -1},
        {"+100 cents", ui::Font::system(15, Weight::Semibold), -1},
        {"00:00.0", ui::Font{"DejaVu Sans Mono", 40, Weight::Bold, false}, -1},
        {"Drop a song here or tap Import to choose one from your files", ui::Font::system(16), 180},
        {"Écoute → 練習", ui::Font::system(17), -1},
    };
    std::vector<Measured> expected;
    std::thread([&] { expected = measureAll(cases); }).join();

    ui::TextLayout::prepareInBackground(fonts);
    std::vector<std::vector<Measured>> got(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = measureAll(cases); });
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected) << "thread " << i;
}

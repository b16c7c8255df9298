// larkspan-pavirel-artwork: draws the bus user interface's own images (the built-in images
// the SDK embeds and the "Blank-Trigger" icon of the app's resources) and writes them as
// 8-bit RGBA PNG files. Run by hand when the artwork changes; its output is committed:
//
//   larkspan-pavirel-artwork <source tree>
//
// writes <source tree>/pavirel/util/images/*.png and <source tree>/resources/images/
// Blank-Trigger.png. Trigger icons are drawn in one flat colour on transparency: the panel
// tints them through their alpha, so only their shape counts.

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>

#include "platform/ui/BitmapContext.h"

namespace {

using ui::Color;
using ui::Point;
using ui::Rect;

const Color kInk = Color::white(0.15);

void triangle(ui::GraphicsContext& c, Point a, Point b, Point d) {
    c.beginPath();
    c.moveTo(a);
    c.lineTo(b);
    c.lineTo(d);
    c.closePath();
    c.fillPath();
}

struct Artwork {
    const char* file;
    int width, height;
    std::function<void(ui::GraphicsContext&, double w, double h)> draw;
};

const Artwork kArtwork[] = {
    {"Blank-App.png", 128, 128,
     [](ui::GraphicsContext& c, double w, double h) {
         c.setFillColor(Color::white(0.82));
         c.fill(ui::Path::roundedRect({0, 0, w, h}, 28));
         c.setFillColor(Color::white(0.62));
         for (int row = 0; row < 3; ++row)
             for (int col = 0; col < 3; ++col) c.fillEllipse({30.0 + col * 26, 30.0 + row * 26, 16, 16});
         c.setStrokeColor(Color::white(0.55));
         c.setLineWidth(3);
         c.stroke(ui::Path::roundedRect({1.5, 1.5, w - 3, h - 3}, 27));
     }},
    {"Bypass-Off.png", 68, 38,
     [](ui::GraphicsContext& c, double w, double h) {
         // A signal path that leaves its line: the effect is bypassed.
         c.setStrokeColor(kInk);
         c.setLineWidth(5);
         c.setLineCap(ui::LineCap::Round);
         c.strokeLine({4, h - 10}, {w * 0.3, h - 10});
         c.strokeLine({w * 0.3, h - 10}, {w * 0.7, 8});
         c.strokeLine({w * 0.7, h - 10}, {w - 4, h - 10});
         c.setFillColor(kInk);
         c.fillEllipse({w * 0.7 - 5, h - 15, 10, 10});
     }},
    {"Bypass-On.png", 50, 38,
     [](ui::GraphicsContext& c, double w, double h) {
         c.setStrokeColor(kInk);
         c.setLineWidth(5);
         c.setLineCap(ui::LineCap::Round);
         c.strokeLine({4, h / 2}, {w - 14, h / 2});
         c.setFillColor(kInk);
         triangle(c, {w - 16, h / 2 - 9}, {w - 2, h / 2}, {w - 16, h / 2 + 9});
     }},
    {"Pause.png", 42, 46,
     [](ui::GraphicsContext& c, double, double h) {
         c.setFillColor(kInk);
         c.fill(ui::Path::roundedRect({6, 3, 11, h - 6}, 2));
         c.fill(ui::Path::roundedRect({25, 3, 11, h - 6}, 2));
     }},
    {"Play.png", 42, 50,
     [](ui::GraphicsContext& c, double w, double h) {
         c.setFillColor(kInk);
         triangle(c, {6, 3}, {w - 3, h / 2}, {6, h - 3});
     }},
    {"Record.png", 56, 56,
     [](ui::GraphicsContext& c, double w, double h) {
         c.setFillColor(kInk);
         c.fillEllipse({4, 4, w - 8, h - 8});
     }},
    {"Rewind.png", 50, 46,
     [](ui::GraphicsContext& c, double w, double h) {
         c.setFillColor(kInk);
         c.fillRect({3, 4, 6, h - 8});
         triangle(c, {w / 2 + 2, 4}, {10, h / 2}, {w / 2 + 2, h - 4});
         triangle(c, {w - 3, 4}, {w / 2 - 1, h / 2}, {w - 3, h - 4});
     }},
    {"Skip.png", 48, 46,
     [](ui::GraphicsContext& c, double w, double h) {
         c.setFillColor(kInk);
         triangle(c, {3, 4}, {w / 2 - 1, h / 2}, {3, h - 4});
         triangle(c, {w / 2 - 2, 4}, {w - 10, h / 2}, {w / 2 - 2, h - 4});
         c.fillRect({w - 9, 4, 6, h - 8});
     }},
    {"Switch-To-App.png", 74, 52,
     [](ui::GraphicsContext& c, double w, double h) {
         // A window with an arrow leaving it towards the top right.
         c.setStrokeColor(kInk);
         c.setLineWidth(5);
         c.stroke(ui::Path::roundedRect({4, 12, w - 26, h - 16}, 7));
         c.setLineCap(ui::LineCap::Round);
         c.strokeLine({w / 2 - 4, h / 2 + 2}, {w - 12, 10});
         c.setFillColor(kInk);
         triangle(c, {w - 24, 3}, {w - 3, 3}, {w - 3, 24});
     }},
    {"Blank-Trigger.png", 76, 76,
     [](ui::GraphicsContext& c, double w, double h) {
         // A plain round button: shown for a trigger whose icon has not arrived.
         c.setStrokeColor(kInk);
         c.setLineWidth(6);
         c.strokeEllipse({6, 6, w - 12, h - 12});
         c.setFillColor(kInk);
         c.fillEllipse({w / 2 - 9, h / 2 - 9, 18, 18});
     }},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <source tree>\n", argv[0]);
        return 2;
    }
    const std::string root = argv[1];
    for (const Artwork& art : kArtwork) {
        ui::BitmapContext context({double(art.width), double(art.height)}, 1.0);
        art.draw(context, art.width, art.height);
        const std::string name = art.file;
        const std::string dir = name == "Blank-Trigger.png" ? "/resources/images/" : "/pavirel/util/images/";
        const std::string path = root + dir + name;
        if (auto status = context.makeImage()->writePNG(path); !status.ok()) {
            std::fprintf(stderr, "%s: %s\n", path.c_str(), status.error().description().c_str());
            return 1;
        }
        std::printf("%s %dx%d\n", path.c_str(), art.width, art.height);
    }
    return 0;
}

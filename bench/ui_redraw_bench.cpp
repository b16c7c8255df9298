// How long a full redraw of a busy 1920 × 1080 screen takes: a few hundred views (panels
// with rounded corners and borders, labels, images, custom drawing, a few shadows) drawn
// and composited offscreen. A frame at 30 Hz has 33 ms.
//
//   BM_CompositeScreen   every view composited again, cached content reused (a frame
//                        after something moved)
//   BM_FullRedraw        every view's content drawn again as well (a frame after
//                        everything changed)

#include <benchmark/benchmark.h>
#include <cairo.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Application.h"
#include "platform/ui/BitmapContext.h"
#include "platform/ui/GraphicsContext.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "platform/ui/Renderer.h"
#include "platform/ui/Screen.h"
#include "platform/ui/Window.h"

namespace {

struct Meter : ui::View {
    using ui::View::View;
    void draw(ui::GraphicsContext& ctx, const ui::Rect&) override {
        ui::Rect b = bounds();
        ctx.setFillColor(ui::Color::rgb255(126, 137, 153));
        for (double x = 0; x < b.width(); x += 3) {
            double h = (0.5 + 0.5 * std::sin(x * 0.15)) * b.height();
            ctx.fillRect({x, b.height() - h, 2, h});
        }
    }
};

struct Scene {
    std::shared_ptr<ui::Window> window;
    std::vector<ui::View*> views;
};

Scene buildScene() {
    ui::Screen::main().configure({1920, 1080}, 1);
    Scene s;
    s.window = std::make_shared<ui::Window>(ui::Rect{0, 0, 1920, 1080});
    s.window->setBackgroundColor(ui::Color::white(0.95));
    s.window->setHidden(false);
    ui::BitmapContext iconCtx({32, 32}, 1);
    iconCtx.setFillColor(ui::Color::rgb255(0, 166, 247));
    iconCtx.fillEllipse({2, 2, 28, 28});
    auto icon = iconCtx.makeImage();
    // 12 × 8 panels, each with a title, an icon and a meter: 96 panels, 384 views.
    const int cols = 12, rows = 8;
    double w = 1920.0 / cols, h = 1080.0 / rows;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            auto panel = std::make_shared<ui::View>(ui::Rect{c * w + 6, r * h + 6, w - 12, h - 12});
            panel->setBackgroundColor(ui::Color::white());
            panel->layer().setCornerRadius(10);
            panel->layer().setBorderWidth(1);
            panel->layer().setBorderColor(ui::Color::white(0.8));
            if ((r * cols + c) % 12 == 0) {
                panel->layer().setShadowOpacity(0.3);
                panel->layer().setShadowRadius(6);
                panel->layer().setShadowOffset({0, 3});
            }
            s.window->addSubview(panel);
            auto title = std::make_shared<ui::Label>(ui::Rect{44, 8, w - 60, 24});
            title->setText("Track " + std::to_string(r * cols + c + 1));
            panel->addSubview(title);
            auto image = std::make_shared<ui::ImageView>(icon);
            image->setFrame({8, 6, 28, 28});
            panel->addSubview(image);
            auto meter = std::make_shared<Meter>(ui::Rect{8, 42, w - 28, h - 62});
            panel->addSubview(meter);
            s.views.insert(s.views.end(), {panel.get(), title.get(), image.get(), meter.get()});
        }
    }
    return s;
}

void BM_CompositeScreen(benchmark::State& state) {
    Scene s = buildScene();
    cairo_surface_t* screen = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1920, 1080);
    std::vector<ui::Window*> windows{s.window.get()};
    ui::Renderer::renderScreen(screen, 1, windows);  // first frame draws every view once
    for (auto _ : state) {
        ui::Renderer::renderScreen(screen, 1, windows);
        benchmark::ClobberMemory();
    }
    state.counters["views"] = static_cast<double>(s.views.size());
    cairo_surface_destroy(screen);
}
BENCHMARK(BM_CompositeScreen)->Unit(benchmark::kMillisecond);

void BM_FullRedraw(benchmark::State& state) {
    Scene s = buildScene();
    cairo_surface_t* screen = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1920, 1080);
    std::vector<ui::Window*> windows{s.window.get()};
    ui::Renderer::renderScreen(screen, 1, windows);
    for (auto _ : state) {
        for (ui::View* v : s.views) v->setNeedsDisplay();
        ui::Renderer::renderScreen(screen, 1, windows);
        benchmark::ClobberMemory();
    }
    state.counters["views"] = static_cast<double>(s.views.size());
    cairo_surface_destroy(screen);
}
BENCHMARK(BM_FullRedraw)->Unit(benchmark::kMillisecond);

}  // namespace

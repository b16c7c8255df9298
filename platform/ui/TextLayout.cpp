#include "platform/ui/TextLayout.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "platform/dispatch/Queue.h"

namespace ui {

namespace {

// One Pango context per thread with fixed font options: greyscale antialiasing, no
// hinting, unhinted metrics. That makes metrics independent of the target's scale. The
// context lives as long as the process: text is drawn on the main thread, and tearing
// Pango down during exit races with libraries that still hold fonts then.
PangoContext* newPangoContext() {
    PangoFontMap* map = pango_cairo_font_map_new();
    PangoContext* c = pango_font_map_create_context(map);
    g_object_unref(map);  // the context keeps its font map
    cairo_font_options_t* opts = cairo_font_options_create();
    cairo_font_options_set_antialias(opts, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_style(opts, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(opts, CAIRO_HINT_METRICS_OFF);
    pango_cairo_context_set_font_options(c, opts);
    cairo_font_options_destroy(opts);
    pango_context_set_round_glyph_positions(c, FALSE);
    return c;
}

// A context made and used on a worker ahead of the first layout (prepareInBackground).
// Pango's objects may move between threads but not be used by two at once: the worker
// hands the context over under the mutex and never touches it again, and only the one
// thread that takes it uses it from then on. Kept for the process, as every context is.
struct PreparedContext {
    std::mutex mutex;
    std::condition_variable ready;
    bool pending = false;
    PangoContext* context = nullptr;
};
PreparedContext& prepared() {
    static PreparedContext* p = new PreparedContext;
    return *p;
}

// The prepared context, waiting for its worker if it is still at work (a worker that has
// not run within the limit, as when the workers have stopped, is not waited for); null when
// none was prepared or another thread took it.
constexpr std::chrono::seconds kPreparedContextWait{2};
PangoContext* takePreparedContext() {
    PreparedContext& p = prepared();
    std::unique_lock lock(p.mutex);
    p.ready.wait_for(lock, kPreparedContextWait, [&] { return !p.pending; });
    return std::exchange(p.context, nullptr);
}

PangoContext* pangoContext() { return threadPangoContext(); }

PangoFontDescription* describe(const Font& font) {
    PangoFontDescription* d = pango_font_description_new();
    pango_font_description_set_family(d, font.family.c_str());
    pango_font_description_set_absolute_size(d, std::max(font.size, 0.1) * PANGO_SCALE);
    pango_font_description_set_weight(d, static_cast<PangoWeight>(static_cast<int>(font.weight)));
    pango_font_description_set_style(d, font.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    return d;
}

bool noWrap(const TextStyle& s, double width) {
    return width < 0 || (s.maxLines == 1 && s.lineBreak == LineBreakMode::Clip);
}

}  // namespace

PangoContext* threadPangoContext() {
    thread_local PangoContext* ctx = [] {
        PangoContext* c = takePreparedContext();
        return c ? c : newPangoContext();
    }();
    return ctx;
}

void TextLayout::prepareInBackground(std::vector<Font> fonts) {
    {
        std::lock_guard lock(prepared().mutex);
        if (prepared().pending || prepared().context) return;
        prepared().pending = true;
    }
    dispatch::Queue::global(dispatch::Priority::High).async([fonts = std::move(fonts)] {
        PangoContext* context = newPangoContext();
        // Every letter, digit and sign a label is likely to show, in each font: Pango's
        // font selection, the font files, their shaping tables and these glyphs' extents
        // are then ready in the context.
        static const char kSample[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZ abcdefghijklmnopqrstuvwxyz 0123456789 .,:;!?'\"-+=%/()[]#&*@";
        for (const Font& font : fonts) {
            PangoLayout* layout = pango_layout_new(context);
            PangoFontDescription* d = describe(font);
            pango_layout_set_font_description(layout, d);
            pango_font_description_free(d);
            pango_layout_set_text(layout, kSample, -1);
            int width = 0, height = 0;
            pango_layout_get_size(layout, &width, &height);
            g_object_unref(layout);
        }
        PreparedContext& p = prepared();
        {
            std::lock_guard lock(p.mutex);
            p.context = context;
            p.pending = false;
        }
        p.ready.notify_all();
    });
}

double Font::ascender() const {
    PangoFontDescription* d = describe(*this);
    PangoFontMetrics* m = pango_context_get_metrics(pangoContext(), d, nullptr);
    double v = pango_font_metrics_get_ascent(m) / double(PANGO_SCALE);
    pango_font_metrics_unref(m);
    pango_font_description_free(d);
    return v;
}

double Font::descender() const {
    PangoFontDescription* d = describe(*this);
    PangoFontMetrics* m = pango_context_get_metrics(pangoContext(), d, nullptr);
    double v = pango_font_metrics_get_descent(m) / double(PANGO_SCALE);
    pango_font_metrics_unref(m);
    pango_font_description_free(d);
    return v;
}

double Font::lineHeight() const {
    TextLayout l("Ag", TextStyle{*this});
    return l.size().height;
}

TextLayout::TextLayout(const std::string& text, const TextStyle& style, double width)
    : layout_(pango_layout_new(pangoContext())), style_(style) {
    PangoFontDescription* d = describe(style.font);
    pango_layout_set_font_description(layout_, d);
    pango_font_description_free(d);
    pango_layout_set_text(layout_, text.c_str(), static_cast<int>(text.size()));

    if (!noWrap(style, width)) {
        pango_layout_set_width(layout_, static_cast<int>(width * PANGO_SCALE));
        pango_layout_set_wrap(layout_, style.lineBreak == LineBreakMode::CharWrap ? PANGO_WRAP_CHAR
                                                                                 : PANGO_WRAP_WORD_CHAR);
        switch (style.alignment) {
            case TextAlignment::Center: pango_layout_set_alignment(layout_, PANGO_ALIGN_CENTER); break;
            case TextAlignment::Right: pango_layout_set_alignment(layout_, PANGO_ALIGN_RIGHT); break;
            case TextAlignment::Justified:
                pango_layout_set_justify(layout_, TRUE);
                pango_layout_set_alignment(layout_, PANGO_ALIGN_LEFT);
                break;
            default: pango_layout_set_alignment(layout_, PANGO_ALIGN_LEFT); break;
        }
        PangoEllipsizeMode mode = PANGO_ELLIPSIZE_NONE;
        if (style.lineBreak == LineBreakMode::TruncateTail) mode = PANGO_ELLIPSIZE_END;
        if (style.lineBreak == LineBreakMode::TruncateHead) mode = PANGO_ELLIPSIZE_START;
        if (style.lineBreak == LineBreakMode::TruncateMiddle) mode = PANGO_ELLIPSIZE_MIDDLE;
        if (mode != PANGO_ELLIPSIZE_NONE) {
            pango_layout_set_ellipsize(layout_, mode);
            pango_layout_set_height(layout_, style.maxLines > 0 ? -style.maxLines : -1000000);
        }
    } else {
        pango_layout_set_width(layout_, -1);
        if (width >= 0) {
            // One unwrapped line placed by hand inside the given width.
            double w = size().width;
            double dx = 0;
            if (style.alignment == TextAlignment::Center) dx = (width - w) / 2;
            if (style.alignment == TextAlignment::Right) dx = width - w;
            offsetX_ = dx;
        }
    }
}

TextLayout::~TextLayout() { g_object_unref(layout_); }

Size TextLayout::size() const {
    PangoRectangle logical;
    pango_layout_get_extents(layout_, nullptr, &logical);
    double w = logical.width / double(PANGO_SCALE);
    double h = logical.height / double(PANGO_SCALE);
    int lines = pango_layout_get_line_count(layout_);
    if (style_.maxLines > 0 && lines > style_.maxLines) {
        PangoLayoutIter* it = pango_layout_get_iter(layout_);
        double bottom = 0;
        double widest = 0;
        int n = 0;
        do {
            PangoRectangle r;
            pango_layout_iter_get_line_extents(it, nullptr, &r);
            bottom = (r.y + r.height) / double(PANGO_SCALE);
            widest = std::max(widest, r.width / double(PANGO_SCALE));
        } while (++n < style_.maxLines && pango_layout_iter_next_line(it));
        pango_layout_iter_free(it);
        h = bottom;
        w = widest;
    }
    return {w, h};
}

double TextLayout::baseline() const { return pango_layout_get_baseline(layout_) / double(PANGO_SCALE); }

int TextLayout::lineCount() const {
    int lines = pango_layout_get_line_count(layout_);
    return style_.maxLines > 0 ? std::min(lines, style_.maxLines) : lines;
}

void TextLayout::draw(cairo_t* cr, Point origin, double alpha) const {
    cairo_save(cr);
    const Color& c = style_.color;
    cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a * alpha);
    if (style_.maxLines > 0 && pango_layout_get_line_count(layout_) > style_.maxLines) {
        Size s = size();
        cairo_rectangle(cr, origin.x - 1e4, origin.y, 2e4, s.height);
        cairo_clip(cr);
    }
    cairo_move_to(cr, origin.x + offsetX_, origin.y);
    pango_cairo_show_layout(cr, layout_);
    cairo_restore(cr);
}

Size measureText(const std::string& text, const Font& font, double maxWidth, int maxLines,
                 LineBreakMode lineBreak) {
    TextStyle style{font};
    style.maxLines = maxLines;
    style.lineBreak = lineBreak;
    return TextLayout(text, style, maxWidth).size();
}

}  // namespace ui

#pragma once
// ui::TextLayout — a laid-out paragraph of UTF-8 text (Pango): measure it, then draw it
// at a point. Layout does not depend on the target's scale (hinting is off), so a
// measured size holds on every screen.

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Color.h"
#include "platform/ui/Font.h"
#include "platform/ui/Geometry.h"

typedef struct _cairo cairo_t;
typedef struct _PangoLayout PangoLayout;

typedef struct _PangoContext PangoContext;

namespace ui {

enum class TextAlignment { Left, Center, Right, Justified, Natural };
enum class LineBreakMode { WordWrap, CharWrap, Clip, TruncateHead, TruncateTail, TruncateMiddle };

struct TextStyle {
    Font font;
    Color color = Color::black();
    TextAlignment alignment = TextAlignment::Natural;
    LineBreakMode lineBreak = LineBreakMode::WordWrap;
    int maxLines = 0;  // 0: as many as the text needs
};

class TextLayout {
public:
    // `width` < 0: no wrapping width (one line per paragraph; alignment has no room).
    TextLayout(const std::string& text, const TextStyle& style, double width = -1);
    ~TextLayout();
    TextLayout(const TextLayout&) = delete;
    TextLayout& operator=(const TextLayout&) = delete;

    // Makes, on a worker, the text context that the first thread to lay out text will use,
    // and lays out a sample of every letter, digit and sign in each of `fonts` there: the
    // font configuration, the font files, their shaping tables and those glyphs are then
    // loaded off that thread. That first layout waits for whatever of this is left. A
    // launch calls it once, before the main thread lays out its first text; later calls do
    // nothing while a prepared context waits to be taken.
    static void prepareInBackground(std::vector<Font> fonts);

    // Size of the laid-out text: the widest line and the total line height.
    Size size() const;
    // Distance from the layout's top to the first line's baseline.
    double baseline() const;
    int lineCount() const;
    // Draws with the layout's top-left corner at `origin`, in the style's colour
    // (times `alpha`).
    void draw(cairo_t* cr, Point origin, double alpha = 1) const;

private:
    PangoLayout* layout_;
    TextStyle style_;
    double offsetX_ = 0;  // alignment of an unwrapped line inside its width
};

// This thread's Pango context, with the toolkit's font options (greyscale antialiasing, no
// hinting, unhinted metrics); kept for the process. For drawing text outside TextLayout.
PangoContext* threadPangoContext();

// The size the text needs, wrapped at `maxWidth` (< 0: unbounded).
Size measureText(const std::string& text, const Font& font, double maxWidth = -1, int maxLines = 0,
                 LineBreakMode lineBreak = LineBreakMode::WordWrap);

}  // namespace ui

#pragma once
// ui::HTMLDocument — the part of HTML that help pages use, read into blocks for WebView:
// headings (h1–h6), paragraphs (p, div, blockquote, and loose text), list items of bulleted
// and numbered lists (nested), preformatted text, images, horizontal rules, and inside
// them bold (b, strong), italic (i, em), code (code, tt, kbd) and links (a href), line
// breaks (br) and character references. The page title comes from <title>; elements with
// an id (and <a name>) become anchors. Scripts, styles and everything else in <head> are
// left out; unknown tags are ignored but their text is kept.
//
// Input is not trusted: unclosed or misnested tags, stray '<' and '&', broken references
// and odd attribute quoting are read as well as they can be, never crash, and the parse is
// linear in the input. Text is collapsed like a browser does (runs of white space become
// one space, except in <pre>).

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ui {

struct HTMLSpan {
    size_t start = 0, end = 0;  // byte range in the block's text
    bool bold = false, italic = false, code = false;
    std::string href;           // a link, when not empty
};

struct HTMLBlock {
    enum class Kind { Heading, Paragraph, ListItem, Preformatted, Image, Rule };
    Kind kind = Kind::Paragraph;
    int level = 0;          // heading level 1–6; list depth from 1
    std::string marker;     // list items: "•" or "3."
    std::string text;       // UTF-8, white space collapsed ('\n' only from <br> and <pre>)
    std::vector<HTMLSpan> spans;  // styled or linked ranges, in order, not overlapping
    std::string src, alt;   // images
    double width = 0, height = 0;  // images: width/height attributes, 0 when absent
    std::string href;       // images inside a link
    std::vector<std::string> ids;  // anchors that point at this block
};

class HTMLDocument {
public:
    static HTMLDocument parse(std::string_view html);

    std::string title;
    std::vector<HTMLBlock> blocks;
    // Anchor name → index of the block it points at.
    std::map<std::string, size_t> anchors;

    // Character references (&amp;, &#233;, &#x2014;, ...) decoded; unknown ones kept as text.
    static std::string decodeEntities(std::string_view text);
};

}  // namespace ui

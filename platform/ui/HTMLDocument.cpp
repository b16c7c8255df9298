/*
 * Turns an HTML string into a flat HTMLDocument of blocks with styled spans, anchors and a title,
 * in one forward pass. parse makes a Parser whose run loop sends each '<' to readMarkup and each
 * stretch of text to text. readMarkup reads one tag and passes it to handle. handle updates the
 * parser's state: the style counters, the link and list stacks, and the current block's kind. It
 * calls flush at block boundaries, and flush finishes cur_ and appends it through push, which also
 * attaches pending anchor ids. decodeEntities serves both text and attribute values.
 */
#include "platform/ui/HTMLDocument.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <unordered_map>

#include "platform/foundation/Utf8.h"

namespace ui {

namespace {

// The cast to unsigned char keeps bytes above 127, such as UTF-8 lead bytes, out of the negative
// range that std::tolower does not accept.
std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Vertical tab is not in this set, so it is kept as a character in text and in tag names.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The table is built once on first use and shared by every decodeEntities call. Keys are entity
// names without the '&' and ';'. Lookup is case-sensitive, so "&AMP;" is not found and stays as
// text.
const std::unordered_map<std::string, char32_t>& namedEntities() {
    static const std::unordered_map<std::string, char32_t> table{
        {"amp", '&'},       {"lt", '<'},         {"gt", '>'},         {"quot", '"'},      {"apos", '\''},
        {"nbsp", 0xa0},     {"copy", 0xa9},      {"reg", 0xae},       {"trade", 0x2122},  {"mdash", 0x2014},
        {"ndash", 0x2013},  {"hellip", 0x2026},  {"lsquo", 0x2018},   {"rsquo", 0x2019},  {"ldquo", 0x201c},
        {"rdquo", 0x201d},  {"times", 0xd7},     {"middot", 0xb7},    {"bull", 0x2022},   {"deg", 0xb0},
        {"sharp", 0x266f},  {"flat", 0x266d},    {"larr", 0x2190},    {"rarr", 0x2192},   {"uarr", 0x2191},
        {"darr", 0x2193},   {"frac12", 0xbd},    {"eacute", 0xe9},    {"egrave", 0xe8},   {"uuml", 0xfc},
        {"ouml", 0xf6},     {"auml", 0xe4},      {"szlig", 0xdf},     {"euro", 0x20ac},   {"laquo", 0xab},
        {"raquo", 0xbb},    {"shy", 0xad},
    };
    return table;
}

struct Attribute {
    std::string name, value;
};

struct Tag {
    std::string name;  // lower case
    bool closing = false;
    bool selfClosing = false;
    std::vector<Attribute> attributes;
    // Returns the first attribute with this name, or null when there is none. Names are already
    // lower case, and a later duplicate attribute is never seen.
    const std::string* attr(const char* n) const {
        for (auto& a : attributes)
            if (a.name == n) return &a.value;
        return nullptr;
    }
};

// These tags only end the current block, so the text after them starts a plain paragraph.
// Headings, lists, li, pre, hr and img have their own branches in handle.
bool isBlockTag(const std::string& n) {
    static const char* const tags[] = {"p",      "div",    "blockquote", "section", "article", "header",
                                       "footer", "main",   "nav",        "table",   "tr",      "dd",
                                       "dt",     "dl",     "figure",     "figcaption", "center", "address",
                                       "body",   "aside",  "caption",    "form"};
    return std::any_of(std::begin(tags), std::end(tags), [&](const char* t) { return n == t; });
}

// The parser keeps only a view of the input, so the text passed to parse must stay alive for the
// whole of run.
class Parser {
public:
    explicit Parser(std::string_view in) : in_(in) {}

    HTMLDocument run() {
        // At '<', readMarkup either consumes a construct or returns false for a stray '<'. In the
        // false case the '<' is taken as text up to the next '<'. The search starts at pos_ + 1,
        // so pos_ always advances.
        while (pos_ < in_.size()) {
            char c = in_[pos_];
            if (c == '<' && readMarkup()) continue;
            size_t next = in_.find('<', pos_ + 1);
            if (next == std::string_view::npos) next = in_.size();
            text(in_.substr(pos_, next - pos_));
            pos_ = next;
        }
        // The final flush writes the last open block. Ids still pending after it point at the last
        // block, or at 0 when there are no blocks. emplace keeps an earlier entry for a repeated
        // id.
        flush();
        for (auto& id : pendingIds_)
            doc_.anchors.emplace(id, doc_.blocks.empty() ? 0 : doc_.blocks.size() - 1);
        // Title text is collapsed like body text.
        std::string t;
        // space is set only after some text has been kept. Leading white space is therefore
        // dropped and trailing white space is never written. For example, "  Help \n Page "
        // becomes "Help Page".
        bool space = false;
        for (char c : doc_.title) {
            if (isSpace(c)) {
                space = !t.empty();
                continue;
            }
            if (space) t += ' ';
            space = false;
            t += c;
        }
        doc_.title = t;
        return std::move(doc_);
    }

private:
    // At '<': reads a comment, declaration or tag; false when it is a plain '<'.
    bool readMarkup() {
        std::string_view rest = in_.substr(pos_);
        // A comment runs to the first "-->". An unterminated comment swallows the rest of the
        // input.
        if (rest.substr(0, 4) == "<!--") {
            size_t end = in_.find("-->", pos_ + 4);
            pos_ = end == std::string_view::npos ? in_.size() : end + 3;
            return true;
        }
        // Any other "<!" or "<?" construct is skipped up to the first '>', wherever that falls.
        if (rest.size() > 1 && (rest[1] == '!' || rest[1] == '?')) {
            size_t end = in_.find('>', pos_);
            pos_ = end == std::string_view::npos ? in_.size() : end + 1;
            return true;
        }
        size_t p = pos_ + 1;
        Tag tag;
        if (p < in_.size() && in_[p] == '/') {
            tag.closing = true;
            ++p;
        }
        // A '<' or "</" not followed by a letter is plain text. Returning false lets run keep it,
        // so "a < b" stays as written.
        if (p >= in_.size() || !std::isalpha(static_cast<unsigned char>(in_[p]))) return false;
        size_t nameStart = p;
        while (p < in_.size() && std::isalnum(static_cast<unsigned char>(in_[p]))) ++p;
        // The name stops at the first non-alphanumeric byte. "<custom-tag>" gets the name
        // "custom", and "-tag" is read as an attribute.
        tag.name = asciiLower(in_.substr(nameStart, p - nameStart));
        // Attributes, until '>' outside quotes.
        while (p < in_.size() && in_[p] != '>') {
            if (isSpace(in_[p]) || in_[p] == '/') {
                // Slashes and white space between attributes are skipped. Only a '/' directly
                // before '>' marks the tag as self-closing.
                if (in_[p] == '/' && p + 1 < in_.size() && in_[p + 1] == '>') tag.selfClosing = true;
                ++p;
                continue;
            }
            size_t a = p;
            while (p < in_.size() && !isSpace(in_[p]) && in_[p] != '=' && in_[p] != '>' && in_[p] != '/') ++p;
            Attribute attr{asciiLower(in_.substr(a, p - a)), {}};
            while (p < in_.size() && isSpace(in_[p])) ++p;
            if (p < in_.size() && in_[p] == '=') {
                ++p;
                while (p < in_.size() && isSpace(in_[p])) ++p;
                // A quoted value runs to the matching quote, so a '>' inside quotes does not end
                // the tag. With no closing quote, the value takes the rest of the input, and
                // std::min keeps p in range.
                if (p < in_.size() && (in_[p] == '"' || in_[p] == '\'')) {
                    char q = in_[p++];
                    size_t end = in_.find(q, p);
                    if (end == std::string_view::npos) end = in_.size();
                    attr.value = HTMLDocument::decodeEntities(in_.substr(p, end - p));
                    p = std::min(end + 1, in_.size());
                } else {
                    // An unquoted value runs only to white space or '>'. A '/' inside it stays
                    // part of the value, so href=a/b gives "a/b".
                    size_t v = p;
                    while (p < in_.size() && !isSpace(in_[p]) && in_[p] != '>') ++p;
                    attr.value = HTMLDocument::decodeEntities(in_.substr(v, p - v));
                }
            }
            // A nameless attribute, such as "=x" at the start, is read and then dropped.
            if (!attr.name.empty()) tag.attributes.push_back(std::move(attr));
        }
        // pos_ must be set before handle, because skipUntilClosing starts searching from pos_.
        pos_ = std::min(p + 1, in_.size());
        handle(tag);
        return true;
    }

    // Skips the raw content to the first case-insensitive "</name" and past the next '>'. Nothing
    // in between is parsed, so a '<' inside a script does not start a tag. Without a closing tag,
    // the rest of the input is skipped.
    void skipUntilClosing(const char* name) {
        std::string needle = std::string("</") + name;
        size_t p = pos_;
        while (p < in_.size()) {
            size_t lt = in_.find('<', p);
            if (lt == std::string_view::npos) break;
            if (asciiLower(in_.substr(lt, needle.size())) == needle) {
                size_t end = in_.find('>', lt);
                pos_ = end == std::string_view::npos ? in_.size() : end + 1;
                return;
            }
            p = lt + 1;
        }
        pos_ = in_.size();
    }

    void handle(const Tag& t) {
        const std::string& n = t.name;
        if (!t.closing) {
            if (n == "script" || n == "style" || n == "template") {
                // "<script/>" has no content, so nothing is skipped.
                if (!t.selfClosing) skipUntilClosing(n.c_str());
                return;
            }
            if (n == "head") {
                // While inHead_ is set, text is dropped and handle returns early. This lasts until
                // </head> or <body> clears the flag.
                inHead_ = true;
                return;
            }
            if (n == "title") {
                inTitle_ = true;
                return;
            }
            if (n == "body") inHead_ = false;
            // Ids are recorded before the inHead_ check, so elements in head can define anchors
            // too. isBlockStart decides whether the id belongs to the text being written or to the
            // next block.
            if (const std::string* id = t.attr("id"); id && !id->empty()) addAnchor(*id, isBlockStart(n));
            if (n == "a")
                if (const std::string* nm = t.attr("name"); nm && !nm->empty()) addAnchor(*nm, false);
        }
        if (t.closing && n == "title") {
            inTitle_ = false;
            return;
        }
        if (t.closing && n == "head") {
            inHead_ = false;
            return;
        }
        if (inHead_) return;

        // Both <hN> and </hN> end the current block. Only the opening tag sets the kind, and the
        // flush at the closing tag pushes the heading and resets the kind to paragraph.
        if (n.size() == 2 && n[0] == 'h' && n[1] >= '1' && n[1] <= '6') {
            flush();
            if (!t.closing) {
                kind_ = HTMLBlock::Kind::Heading;
                level_ = n[1] - '0';
            }
        } else if (isBlockTag(n)) {
            flush();
        } else if (n == "ul" || n == "ol") {
            flush();
            if (!t.closing) {
                int start = 1;
                // std::atoi gives 0 for text that is not a number, so start="x" numbers the items
                // from 0. A closing </ul> or </ol> pops the innermost list whatever its type.
                if (const std::string* s = t.attr("start")) start = std::atoi(s->c_str());
                lists_.push_back({n == "ol", start});
            } else if (!lists_.empty()) {
                lists_.pop_back();
            }
        } else if (n == "li") {
            flush();
            if (!t.closing) {
                kind_ = HTMLBlock::Kind::ListItem;
                // The level is the list nesting depth, and at least 1. A stray <li> outside any
                // list still gets level 1 with a bullet.
                level_ = std::max<int>(1, int(lists_.size()));
                // For example, <ol start="3"> gives items the markers "3." and then "4.".
                if (!lists_.empty() && lists_.back().ordered)
                    marker_ = std::to_string(lists_.back().next++) + ".";
                else
                    marker_ = "\u2022";
            }
        } else if (n == "pre") {
            flush();
            if (!t.closing) {
                // pre_ counts nesting. flush reads it to make the next block Preformatted again
                // while any <pre> is still open.
                ++pre_;
                kind_ = HTMLBlock::Kind::Preformatted;
            } else if (pre_ > 0) {
                --pre_;
            }
        } else if (n == "br") {
            if (!t.closing) {
                // Removing a collapsed trailing space turns "a <br>b" into "a\nb". The '\n' is
                // added without extendSpan, so it adds no span of its own.
                if (!cur_.text.empty() && cur_.text.back() == ' ') cur_.text.pop_back();
                cur_.text += '\n';
            }
        } else if (n == "hr") {
            if (!t.closing) {
                // The rule becomes its own block after the text before it, and it takes any
                // pending ids.
                flush();
                HTMLBlock rule;
                rule.kind = HTMLBlock::Kind::Rule;
                push(std::move(rule));
            }
        } else if (n == "img") {
            if (!t.closing) {
                // flush resets the kind, level and marker, so they are saved first. A list item's
                // kind and level are restored afterwards with an empty marker, so the text after
                // the image gets no second bullet.
                auto keepKind = kind_;
                auto keepLevel = level_;
                auto keepMarker = marker_;
                flush();
                HTMLBlock img;
                img.kind = HTMLBlock::Kind::Image;
                if (const std::string* s = t.attr("src")) img.src = *s;
                if (const std::string* a = t.attr("alt")) img.alt = *a;
                // std::atof gives 0 for text that is not a number, and negative values are raised
                // to 0. Either way the result is the same as an absent attribute.
                if (const std::string* w = t.attr("width")) img.width = std::max(0.0, std::atof(w->c_str()));
                if (const std::string* h = t.attr("height")) img.height = std::max(0.0, std::atof(h->c_str()));
                // An image inside an <a href> takes the innermost open link.
                if (!links_.empty()) img.href = links_.back();
                push(std::move(img));
                // The text after the picture continues the list item it was in.
                if (keepKind == HTMLBlock::Kind::ListItem) {
                    kind_ = keepKind;
                    level_ = keepLevel;
                    marker_ = "";
                }
                (void)keepMarker;
            }
        } else if (n == "a") {
            if (!t.closing) {
                const std::string* href = t.attr("href");
                // An <a> without href still pushes an empty entry. Its </a> then pops that entry
                // and not an enclosing link, and extendSpan treats an empty href as no link.
                links_.push_back(href ? *href : std::string());
            } else if (!links_.empty()) {
                links_.pop_back();
            }
        } else if (n == "b" || n == "strong") {
            // The counters nest, so "<b><b>x</b>y</b>" keeps y bold.
            bump(bold_, t.closing);
        } else if (n == "i" || n == "em" || n == "cite" || n == "var") {
            bump(italic_, t.closing);
        } else if (n == "code" || n == "tt" || n == "kbd" || n == "samp") {
            bump(code_, t.closing);
        } else if (n == "title") {
            inTitle_ = false;
        } else if (n == "head") {
            inHead_ = false;
        }
    }

    // An id on one of these tags goes to the next pushed block, not to the text written before the
    // tag.
    static bool isBlockStart(const std::string& n) {
        return isBlockTag(n) || n == "li" || n == "pre" || n == "ul" || n == "ol" || n == "img" || n == "hr" ||
               (n.size() == 2 && n[0] == 'h' && n[1] >= '1' && n[1] <= '6');
    }

    void addAnchor(const std::string& id, bool startsBlock) {
        // An anchor inside text points at the block being written; otherwise at the next one.
        if (!startsBlock && !cur_.text.empty()) cur_.ids.push_back(id);
        else pendingIds_.push_back(id);
    }

    static void bump(int& counter, bool closing) {
        // A stray closing tag cannot push a counter below zero and cancel a later opening tag. The
        // cap of 64 bounds the counter under endless nesting.
        if (closing) counter = std::max(0, counter - 1);
        else counter = std::min(counter + 1, 64);
    }

    void text(std::string_view raw) {
        if (raw.empty()) return;
        // References are decoded before white space is collapsed. "&nbsp;" becomes bytes that are
        // not in isSpace, so it survives as a non-breaking space.
        std::string decoded = HTMLDocument::decodeEntities(raw);
        if (inTitle_) {
            // Title text is stored raw and collapsed at the end of run.
            doc_.title += decoded;
            return;
        }
        if (inHead_) return;
        for (size_t i = 0; i < decoded.size(); ++i) {
            char c = decoded[i];
            if (pre_ > 0) {
                // Inside pre, only '\r' is dropped, so CRLF line ends become '\n'.
                if (c == '\r') continue;
                append(std::string(1, c));
                continue;
            }
            if (isSpace(c)) {
                // One space for a run of white space, in the style of the text it follows.
                if (!cur_.text.empty() && cur_.text.back() != ' ' && cur_.text.back() != '\n') {
                    cur_.text += ' ';
                    extendSpan(cur_.text.size() - 1);
                }
                continue;
            }
            append(std::string(1, c));
        }
    }

    void append(const std::string& s) {
        for (char c : s) {
            // Each byte is styled on its own, so a multi-byte character is covered by adjacent
            // spans that extendSpan merges.
            cur_.text += c;
            extendSpan(cur_.text.size() - 1);
        }
    }

    // The byte at `at` takes the current style.
    void extendSpan(size_t at) {
        // Text inside <pre> counts as code even without a code tag.
        bool b = bold_ > 0, i = italic_ > 0, c = code_ > 0 || pre_ > 0;
        std::string href = links_.empty() ? std::string() : links_.back();
        // Unstyled, unlinked bytes get no span at all.
        if (!b && !i && !c && href.empty()) return;
        if (!cur_.spans.empty()) {
            HTMLSpan& last = cur_.spans.back();
            // A byte continues the last span only when it is adjacent and its style and link are
            // identical. For example, bold "a b" at offset 0 gives one span [0,3).
            if (last.end == at && last.bold == b && last.italic == i && last.code == c && last.href == href) {
                last.end = at + 1;
                return;
            }
        }
        cur_.spans.push_back({at, at + 1, b, i, c, href});
    }

    void push(HTMLBlock block) {
        for (auto& id : pendingIds_) block.ids.push_back(id);
        pendingIds_.clear();
        // Each id maps to the index the block is about to get, which is blocks.size() before
        // push_back. emplace keeps the first block for a repeated id.
        for (auto& id : block.ids) doc_.anchors.emplace(id, doc_.blocks.size());
        doc_.blocks.push_back(std::move(block));
    }

    void flush() {
        // Trailing spaces and line breaks go; spans are cut to the text that is left.
        while (!cur_.text.empty() && (cur_.text.back() == ' ' || cur_.text.back() == '\n')) cur_.text.pop_back();
        if (!cur_.text.empty()) {
            // After trailing bytes are trimmed, each span is cut to the remaining length, and any
            // span left empty is removed.
            for (auto& s : cur_.spans) s.end = std::min(s.end, cur_.text.size());
            cur_.spans.erase(std::remove_if(cur_.spans.begin(), cur_.spans.end(),
                                            [](const HTMLSpan& s) { return s.start >= s.end; }),
                             cur_.spans.end());
            // A span must not end inside a UTF-8 sequence.
            if (!fnd::utf8::isValid(cur_.text)) {
                std::string fixed;
                size_t p = 0;
                while (p < cur_.text.size()) {
                    size_t before = p;
                    auto cp = fnd::utf8::decode(cur_.text, p);
                    if (cp) fixed.append(cur_.text, before, p - before);
                    else {
                        fixed += "\uFFFD";
                        if (p == before) ++p;
                    }
                }
                cur_.text = fixed;
                cur_.spans.clear();
            }
            // The kind, level and marker are taken at flush time. A change to kind_ in the middle
            // of a block therefore applies to the whole block.
            cur_.kind = kind_;
            cur_.level = level_;
            cur_.marker = marker_;
            push(std::move(cur_));
        } else if (!cur_.ids.empty()) {
            // A block with no text is not pushed. Its inline ids move to pending, so they land on
            // the next pushed block.
            for (auto& id : cur_.ids) pendingIds_.push_back(id);
        }
        cur_ = HTMLBlock{};
        kind_ = pre_ > 0 ? HTMLBlock::Kind::Preformatted : HTMLBlock::Kind::Paragraph;
        level_ = 0;
        marker_.clear();
    }

    struct List {
        bool ordered;
        // next is the number that the next <li> of this list will show.
        int next;
    };

    std::string_view in_;
    size_t pos_ = 0;
    HTMLDocument doc_;
    HTMLBlock cur_;
    HTMLBlock::Kind kind_ = HTMLBlock::Kind::Paragraph;
    int level_ = 0;
    std::string marker_;
    int bold_ = 0, italic_ = 0, code_ = 0, pre_ = 0;
    // Holds the hrefs of the open <a> tags, innermost last. An <a> without href holds an empty
    // string.
    std::vector<std::string> links_;
    std::vector<List> lists_;
    std::vector<std::string> pendingIds_;
    bool inHead_ = false, inTitle_ = false;
};

}  // namespace

// At each '&', looks for a ';' within 32 bytes. If there is none, or the name is unknown, or a
// numeric form is malformed, the '&' is kept and the scan resumes at the next byte, so "a & b" and
// "&foo;" survive. "&#233;" and "&#xE9;" both give U+00E9. At most 8 digits keeps strtoul within
// unsigned long. The values 0, surrogates and anything above U+10FFFF become U+FFFD.
std::string HTMLDocument::decodeEntities(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c != '&') {
            out += c;
            ++i;
            continue;
        }
        size_t semi = text.find(';', i + 1);
        if (semi == std::string_view::npos || semi - i > 32) {
            out += c;
            ++i;
            continue;
        }
        std::string_view name = text.substr(i + 1, semi - i - 1);
        char32_t cp = 0;
        bool ok = false;
        if (!name.empty() && name[0] == '#') {
            bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
            std::string digits(name.substr(hex ? 2 : 1));
            if (!digits.empty() && digits.size() <= 8 &&
                std::all_of(digits.begin(), digits.end(),
                            [hex](char d) { return hex ? std::isxdigit(static_cast<unsigned char>(d)) : std::isdigit(static_cast<unsigned char>(d)); })) {
                unsigned long v = std::strtoul(digits.c_str(), nullptr, hex ? 16 : 10);
                cp = (v == 0 || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) ? 0xfffd : char32_t(v);
                ok = true;
            }
        } else {
            auto& table = namedEntities();
            if (auto it = table.find(std::string(name)); it != table.end()) {
                cp = it->second;
                ok = true;
            }
        }
        if (!ok) {
            out += c;
            ++i;
            continue;
        }
        fnd::utf8::append(out, cp);
        i = semi + 1;
    }
    return out;
}

// Each call gets a fresh Parser, so parses share nothing but the entity table.
HTMLDocument HTMLDocument::parse(std::string_view html) { return Parser(html).run(); }

}  // namespace ui

/*
 * Builds the text of a desktop entry and its icon files from a bundle info dictionary and an
 * executable path. text() reads the display name and the executable, and mimeTypes() gathers the
 * declared document content types and URL schemes. Content types expand through group names into
 * the MIME table, and schemes become x-scheme-handler types, each added once in first-seen order.
 * writeIcons picks the largest readable PNG among the primary icon files and scales it into one
 * square file per size in kIconSizes.
 */
#include "platform/ui/DesktopEntry.h"

#include <cairo.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <sstream>

namespace ui {

namespace {

namespace fs = std::filesystem;

// The MIME types each content type stands for on the desktop: shared-mime-info's names
// first, then the ones libmagic answers (xdg-mime's fallback when no MIME database tool
// is installed) where they differ.
struct DesktopEntryContentType {
    std::string_view contentType;
    std::vector<std::string_view> mimeTypes;
};

const std::vector<DesktopEntryContentType>& desktopEntryContentTypes() {
    // The table is allocated once and never destroyed, so it stays valid for callers during static
    // destruction.
    static const auto* table = new std::vector<DesktopEntryContentType>{
        {"public.mp3", {"audio/mpeg", "audio/mp3", "audio/x-mp3"}},
        {"public.mpeg-4-audio", {"audio/mp4", "audio/x-m4a", "audio/aac"}},
        {"com.microsoft.waveform-audio", {"audio/x-wav", "audio/wav", "audio/vnd.wave"}},
        {"public.aiff-audio", {"audio/x-aiff", "audio/aiff"}},
        {"org.xiph.flac", {"audio/flac", "audio/x-flac"}},
        {"org.xiph.ogg-audio", {"audio/ogg", "audio/x-vorbis+ogg", "audio/x-opus+ogg", "audio/x-flac+ogg"}},
        {"com.apple.coreaudio-format", {"audio/x-caf"}},
        {"public.mpeg-4", {"video/mp4", "audio/mp4"}},
        {"com.apple.quicktime-movie", {"video/quicktime"}},
    };
    return *table;
}

// Content types that gather others (what "public.audio" means is every audio type above).
std::vector<std::string_view> desktopEntryMembers(std::string_view contentType) {
    static const std::vector<std::string_view> audio = {"public.mp3",        "public.mpeg-4-audio",
                                                        "com.microsoft.waveform-audio", "public.aiff-audio",
                                                        "org.xiph.flac",     "org.xiph.ogg-audio",
                                                        "com.apple.coreaudio-format"};
    static const std::vector<std::string_view> video = {"public.mpeg-4", "com.apple.quicktime-movie"};
    // Group names expand to their members; any other name stands for itself, and a name missing
    // from the table yields no MIME type.
    if (contentType == "public.audio") return audio;
    if (contentType == "public.movie" || contentType == "public.video") return video;
    if (contentType == "public.audiovisual-content") {
        // Audio members come first, then video, and that order carries through to the MIME list.
        std::vector<std::string_view> both = audio;
        both.insert(both.end(), video.begin(), video.end());
        return both;
    }
    return {contentType};
}

void desktopEntryAddOnce(std::vector<std::string>& list, std::string item) {
    // A linear search keeps the first occurrence and its position, so "audio/mp4", listed under
    // two content types, appears once.
    if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
}

std::string desktopEntryString(const fnd::Dictionary& info, std::string_view key, std::string fallback = {}) {
    const fnd::Value* v = info.find(key);
    // A missing, non-string or empty value gives `fallback`; with neither identifier nor
    // executable set, iconName() returns "app".
    return v && v->isString() && !v->string().empty() ? v->string() : fallback;
}

// Values of the entry's string keys may not hold line breaks.
std::string desktopEntryValue(std::string text) {
    // A line break in a value would start a new line of the entry, so carriage returns and
    // newlines both become spaces.
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::replace(text.begin(), text.end(), '\r', ' ');
    return text;
}

}  // namespace

DesktopEntry::DesktopEntry(fnd::Dictionary info, std::string executable)
    : info_(std::move(info)), executable_(std::move(executable)) {}

std::string DesktopEntry::iconName() const {
    // The identifier is preferred, then the executable name; the .desktop file name and the icon
    // file names both use the result.
    return desktopEntryString(info_, "CFBundleIdentifier", desktopEntryString(info_, "CFBundleExecutable", "app"));
}

std::string DesktopEntry::fileName() const { return iconName() + ".desktop"; }

std::vector<std::string> DesktopEntry::mimeTypesForContentType(std::string_view contentType) {
    std::vector<std::string> out;
    // "public.audiovisual-content" expands to nine members; each member's MIME types are added in
    // table order, skipping duplicates.
    for (std::string_view member : desktopEntryMembers(contentType)) {
        for (const auto& row : desktopEntryContentTypes())
            if (row.contentType == member)
                for (std::string_view mime : row.mimeTypes) desktopEntryAddOnce(out, std::string(mime));
    }
    return out;
}

std::vector<std::string> DesktopEntry::mimeTypes() const {
    std::vector<std::string> out;
    if (const fnd::Value* types = info_.find("CFBundleDocumentTypes"); types && types->isArray()) {
        for (const fnd::Value& type : types->array()) {
            // Entries that are not dictionaries, or that lack an LSItemContentTypes array, are
            // skipped rather than failing.
            const fnd::Value* items = type.isDictionary() ? type.dictionary().find("LSItemContentTypes") : nullptr;
            if (!items || !items->isArray()) continue;
            for (const fnd::Value& item : items->array())
                for (auto& mime : mimeTypesForContentType(item.stringValue())) desktopEntryAddOnce(out, mime);
        }
    }
    if (const fnd::Value* urlTypes = info_.find("CFBundleURLTypes"); urlTypes && urlTypes->isArray()) {
        for (const fnd::Value& type : urlTypes->array()) {
            const fnd::Value* schemes = type.isDictionary() ? type.dictionary().find("CFBundleURLSchemes") : nullptr;
            if (!schemes || !schemes->isArray()) continue;
            for (const fnd::Value& scheme : schemes->array()) {
                std::string written = scheme.stringValue();
                // A scheme is a letter, then letters, digits, "+", "-" and "."; anything
                // else could not name one (nor be written into the entry safely).
                bool valid = !written.empty() && std::isalpha(static_cast<unsigned char>(written[0]));
                for (char c : written)
                    valid = valid && (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
                if (!valid) continue;
                std::string lower = written;
                std::transform(lower.begin(), lower.end(), lower.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                // Both the lowercased and the as-written form are added; for a scheme that is
                // already lowercase, the second add is a duplicate and is skipped.
                desktopEntryAddOnce(out, "x-scheme-handler/" + lower);
                desktopEntryAddOnce(out, "x-scheme-handler/" + written);
            }
        }
    }
    return out;
}

std::string DesktopEntry::quotedExecArgument(const std::string& path) {
    // A path holding any of these characters is wrapped in double quotes.
    static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    // A literal "%" is written twice (a single one starts a field code).
    std::string literal;
    for (char c : path) {
        // "%" is doubled before any other step, so a literal percent survives both plain and
        // quoted output.
        if (c == '%') literal += '%';
        literal += c;
    }
    // A path with no reserved character is returned bare, for example "/usr/bin/player".
    if (literal.find_first_of(reserved) == std::string::npos) return literal;
    std::string out = "\"";
    for (char c : literal) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    // The file's own escape rule applies to the whole value on top: a backslash is written twice.
    std::string escaped;
    // Example: the path a\b c (it has a space) becomes "a\\b c" after quoting, and then "a\\\\b c"
    // once every backslash is doubled for the file.
    for (char c : out) {
        if (c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

std::string DesktopEntry::text() const {
    const std::string name = desktopEntryValue(
        desktopEntryString(info_, "CFBundleDisplayName", desktopEntryString(info_, "CFBundleName", "App")));
    std::ostringstream out;
    // The " %U" after the quoted executable is the field code that receives the opened files or
    // URLs.
    out << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Version=1.4\n"
        << "Name=" << name << "\n"
        << "GenericName=Practice Player\n"
        << "Comment=Play a song slower or faster, higher or lower, and loop the passage you practise\n"
        << "Exec=" << quotedExecArgument(executable_) << " %U\n"
        << "TryExec=" << desktopEntryValue(executable_) << "\n"
        << "Icon=" << iconName() << "\n"
        << "Terminal=false\n"
        << "Categories=AudioVideo;Audio;Player;Music;\n"
        << "Keywords=music;practice;tempo;speed;pitch;loop;transcribe;\n"
        << "MimeType=";
    // Each type is followed by ";"; with no types the line is just "MimeType=".
    for (const auto& mime : mimeTypes()) out << mime << ';';
    out << "\n";
    // filename() is empty for an empty path or one ending in a separator; in that case the
    // StartupWMClass line is left out.
    const std::string program = fs::path(executable_).filename().string();
    if (!program.empty()) out << "StartupWMClass=" << desktopEntryValue(program) << "\n";
    return out.str();
}

fnd::Status DesktopEntry::writeIcons(const std::string& bundleDir, const std::string& hicolorDir) const {
    // The primary icon's files name a base; "@2x"/"@3x" variants are larger.
    std::vector<std::string> bases;
    // Only CFBundleIcons, then CFBundlePrimaryIcon, then CFBundleIconFiles is read, and every
    // level must have the expected type.
    if (const fnd::Value* icons = info_.find("CFBundleIcons"); icons && icons->isDictionary()) {
        if (const fnd::Value* primary = icons->dictionary().find("CFBundlePrimaryIcon"); primary && primary->isDictionary()) {
            if (const fnd::Value* files = primary->dictionary().find("CFBundleIconFiles"); files && files->isArray())
                for (const fnd::Value& f : files->array()) bases.push_back(f.stringValue());
        }
    }
    cairo_surface_t* best = nullptr;
    int bestSize = 0;
    for (const auto& base : bases) {
        // Each base is tried with all three suffixes; only a strictly larger image replaces the
        // current best, so among equal sizes the first one found, the @3x file, is kept.
        for (const char* suffix : {"@3x.png", "@2x.png", ".png"}) {
            const fs::path file = fs::path(bundleDir) / (base + suffix);
            std::error_code ec;
            // The error_code overload does not throw; a missing or unreadable path is simply
            // skipped.
            if (!fs::is_regular_file(file, ec)) continue;
            cairo_surface_t* s = cairo_image_surface_create_from_png(file.c_str());
            // A failed load still returns a surface object, which is destroyed before moving on.
            if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
                cairo_surface_destroy(s);
                continue;
            }
            // The smaller side is the size, so a 200 x 180 image ranks as 180.
            int size = std::min(cairo_image_surface_get_width(s), cairo_image_surface_get_height(s));
            if (size > bestSize) {
                if (best) cairo_surface_destroy(best);
                best = s;
                bestSize = size;
            } else {
                cairo_surface_destroy(s);
            }
        }
    }
    // No usable image among all bases and suffixes gives error code 1 and writes nothing.
    if (!best) return fnd::Error("DesktopEntry", 1, "no app icon in " + bundleDir);
    fnd::Status status;
    // Each axis is scaled on its own, so a non-square source is stretched to fill the square.
    const double w = cairo_image_surface_get_width(best), h = cairo_image_surface_get_height(best);
    for (int size : kIconSizes) {
        const fs::path dir = fs::path(hicolorDir) / (std::to_string(size) + "x" + std::to_string(size)) / "apps";
        std::error_code ec;
        // Directory errors are not reported here; a directory that could not be made shows up as a
        // failed write below.
        fs::create_directories(dir, ec);
        cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
        cairo_t* cr = cairo_create(out);
        // For example, a 180-pixel source drawn into 48 is scaled by 48/180 on each axis.
        cairo_scale(cr, size / w, size / h);
        cairo_set_source_surface(cr, best, 0, 0);
        cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BEST);
        cairo_paint(cr);
        cairo_destroy(cr);
        const fs::path file = dir / (iconName() + ".png");
        // Only the first failed write is kept in `status`; the loop still tries every remaining
        // size.
        if (cairo_surface_write_to_png(out, file.c_str()) != CAIRO_STATUS_SUCCESS && status.ok())
            status = fnd::Error("DesktopEntry", 2, "cannot write " + file.string());
        cairo_surface_destroy(out);
    }
    // The source surface is released only after all sizes are written, since every size draws from
    // it.
    cairo_surface_destroy(best);
    return status;
}

}  // namespace ui

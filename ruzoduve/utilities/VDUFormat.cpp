/*
 * Formats text at run time. It walks the format once and parses each conversion's flags, width,
 * precision and length. It takes the arguments in order and rebuilds a printf conversion from the
 * parsed parts. Numbers go through snprintf, while strings and "%@" texts are padded here. A
 * conversion that lacks a fitting argument is copied out as written. It still consumes its
 * argument when the letter is a known conversion, so later conversions keep their positions.
 */
#include "ruzoduve/utilities/VDUFormat.h"

#include <algorithm>
#include <cstdio>

namespace {

// printf into a string; `conversion` is one whole conversion (e.g. "%-8.3f") built here, never outside text.
template <typename T>
void appendPrintf(std::string& out, const std::string& conversion, T value) {
    // Most results fit this stack buffer. snprintf returns the full length it needs, so a longer
    // result is formatted a second time into a buffer of exactly that size.
    char small[128];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = std::snprintf(small, sizeof small, conversion.c_str(), value);
    // An encoding error appends nothing.
    if (n < 0) return;
    if (size_t(n) < sizeof small) {
        out.append(small, size_t(n));
        return;
    }
    std::string big(size_t(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), conversion.c_str(), value);
#pragma GCC diagnostic pop
    out.append(big.data(), size_t(n));
}

// Width and precision applied to an already rendered text, as "%-*.*s" would.
void appendPadded(std::string& out, std::string_view text, bool leftAlign, int width, int precision) {
    // Example: "hello" with precision 3 and width 8, right-aligned, gives five spaces then "hel".
    // Only the '-' flag has any effect here.
    if (precision >= 0 && size_t(precision) < text.size()) text = text.substr(0, size_t(precision));
    size_t pad = width > 0 && size_t(width) > text.size() ? size_t(width) - text.size() : 0;
    if (!leftAlign) out.append(pad, ' ');
    out.append(text);
    if (leftAlign) out.append(pad, ' ');
}

bool isIntegerKind(VDUArgKind k) {
    return k == VDUArgKind::Signed || k == VDUArgKind::Unsigned;
}

int64_t asSigned(const VDUFormatArg& a) {
    return a.kind == VDUArgKind::Signed ? a.i : int64_t(a.u);
}
uint64_t asUnsigned(const VDUFormatArg& a) {
    return a.kind == VDUArgKind::Unsigned ? a.u : uint64_t(a.i);
}

}  // namespace

std::string VDUFormatArgs(std::string_view f, std::span<const VDUFormatArg> args) {
    // With no arguments, "%d" and "%%" come back unchanged.
    if (args.empty()) return std::string(f);
    std::string out;
    out.reserve(f.size() + 16 * args.size());
    size_t next = 0;
    for (size_t i = 0; i < f.size(); ++i) {
        if (f[i] != '%') {
            out += f[i];
            continue;
        }
        const size_t start = i;
        ++i;
        if (i < f.size() && f[i] == '%') {
            out += '%';
            continue;
        }
        std::string flags;
        while (i < f.size() && std::string_view("-+ #0'").find(f[i]) != std::string_view::npos) {
            // The apostrophe is accepted but left out of the rebuilt conversion, so it never
            // changes the output.
            if (f[i] != '\'') flags += f[i];
            ++i;
        }
        bool ok = true;
        int width = -1, precision = -1;
        bool leftAlign = flags.find('-') != std::string::npos;
        // A star takes the next integer argument, clamped to ±100000. Any other argument sets ok
        // to false but is still consumed, so the arguments after it stay aligned.
        auto takeStar = [&](int& slot) {
            if (next < args.size() && isIntegerKind(args[next].kind)) {
                int64_t v = asSigned(args[next++]);
                slot = int(std::clamp<int64_t>(v, -100000, 100000));
            } else {
                ok = false;
                if (next < args.size()) ++next;
            }
        };
        if (i < f.size() && f[i] == '*') {
            takeStar(width);
            // A negative star width means left-align with its magnitude. A star value of -1 reads
            // the same as no width and stays none.
            if (width < 0 && width != -1) {
                leftAlign = true;
                width = -width;
            }
            ++i;
        } else {
            int w = 0;
            bool any = false;
            while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
                // Digits saturate at 100000 instead of overflowing int; "%123456789d" gets width
                // 100000.
                w = std::min(w * 10 + (f[i] - '0'), 100000);
                any = true;
                ++i;
            }
            if (any) width = w;
        }
        if (i < f.size() && f[i] == '.') {
            ++i;
            // A bare "." means precision 0, as in printf.
            precision = 0;
            if (i < f.size() && f[i] == '*') {
                takeStar(precision);
                ++i;
            } else {
                int p = 0;
                while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
                    p = std::min(p * 10 + (f[i] - '0'), 100000);
                    ++i;
                }
                precision = p;
            }
        }
        std::string length;
        while (i < f.size() && std::string_view("hlqjztL").find(f[i]) != std::string_view::npos)
            length += f[i++];
        // A conversion cut off by the end of the text is copied out as written; "abc %5" stays
        // "abc %5".
        if (i >= f.size()) {
            out.append(f.substr(start));
            break;
        }
        const char conv = f[i];
        const std::string_view verbatim = f.substr(start, i - start + 1);
        // Trace with one string argument and "%d %s": %d rejects the String kind, consumes the
        // argument and writes "%d". Then %s finds no argument left and writes "%s".
        if (!ok || !vdu_format_detail::isConversion(conv) || next >= args.size() ||
            !vdu_format_detail::accepts(conv, args[next].kind)) {
            if (vdu_format_detail::isConversion(conv) && next < args.size()) ++next;
            out.append(verbatim);
            continue;
        }
        const VDUFormatArg& a = args[next++];
        // Length modifiers are dropped here; each case below appends the one it needs.
        std::string conversion = "%" + flags;
        if (leftAlign && flags.find('-') == std::string::npos) conversion += '-';
        if (width >= 0) conversion += std::to_string(width);
        if (precision >= 0) conversion += "." + std::to_string(precision);
        switch (conv) {
            case 'd':
            case 'i':
                // Only hh and h narrow; any other length prints all 64 bits. An Unsigned argument
                // with %d goes through llu, so large values do not print as negative.
                if (length == "hh")
                    appendPrintf(out, conversion + "d", int(static_cast<signed char>(asSigned(a))));
                else if (length == "h")
                    appendPrintf(out, conversion + "d", int(static_cast<short>(asSigned(a))));
                else if (a.kind == VDUArgKind::Unsigned)
                    appendPrintf(out, conversion + "llu", (unsigned long long)a.u);
                else
                    appendPrintf(out, conversion + "lld", (long long)a.i);
                break;
            case 'u':
            case 'x':
            case 'X':
            case 'o':
                if (length == "hh")
                    appendPrintf(out, conversion + conv, unsigned(static_cast<unsigned char>(asUnsigned(a))));
                else if (length == "h")
                    appendPrintf(out, conversion + conv, unsigned(static_cast<unsigned short>(asUnsigned(a))));
                else
                    appendPrintf(out, conversion + "ll" + conv, (unsigned long long)asUnsigned(a));
                break;
            case 'c':
                // Prints the argument's low byte.
                appendPrintf(out, conversion + "c", int(static_cast<unsigned char>(asUnsigned(a))));
                break;
            case 'p':
                appendPrintf(out, conversion + "p",
                             a.kind == VDUArgKind::CString ? static_cast<const void*>(a.cstr) : a.ptr);
                break;
            case 's':
                // A string_view need not end in NUL, so strings are padded here instead of through
                // snprintf's %s. A null C string prints "(null)".
                if (a.kind == VDUArgKind::CString)
                    appendPadded(out, a.cstr ? a.cstr : "(null)", leftAlign, width, precision);
                else
                    appendPadded(out, a.str, leftAlign, width, precision);
                break;
            case '@': {
                std::string text;
                switch (a.kind) {
                    case VDUArgKind::Signed:
                        text = std::to_string(a.i);
                        break;
                    case VDUArgKind::Unsigned:
                        text = std::to_string(a.u);
                        break;
                    case VDUArgKind::Floating:
                        // Printed with %g, so 0.5 gives "0.5" and 1e20 gives "1e+20".
                        appendPrintf(text, "%g", a.d);
                        break;
                    case VDUArgKind::CString:
                        text = a.cstr ? a.cstr : "(null)";
                        break;
                    case VDUArgKind::String:
                        text = std::string(a.str);
                        break;
                    case VDUArgKind::Object:
                        // An Object argument carries its own describe callback, which receives the
                        // address of the caller's value.
                        text = a.describe(a.ptr);
                        break;
                    case VDUArgKind::Pointer:
                        break;
                }
                appendPadded(out, text, leftAlign, width, precision);
                break;
            }
            // Covers f F e E g G a A; with L the double is widened to long double first.
            default:  // floating conversions
                if (length == "L")
                    appendPrintf(out, conversion + "L" + conv, static_cast<long double>(a.d));
                else
                    appendPrintf(out, conversion + conv, a.d);
                break;
        }
    }
    return out;
}

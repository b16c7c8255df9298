/*
 * Wraps PCRE2. compile builds a pcre2_code, tries to JIT it and hands it to a Code holder that
 * frees it when the expression is destroyed. search creates its own match context and one-pair
 * match data on each call, applies the match and depth limits from the stored Options plus a fixed
 * heap limit, and runs an unanchored match from offset zero. It then maps PCRE2's return code to
 * an Outcome, folding every limit error into LimitExceeded.
 */
#include "platform/foundation/RegularExpression.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace fnd {

struct RegularExpression::Code {
    pcre2_code* code = nullptr;
    ~Code() {
        if (code) pcre2_code_free(code);
    }
};

RegularExpression::RegularExpression(std::string pattern, Options options, std::unique_ptr<Code> code)
    : pattern_(std::move(pattern)), options_(options), code_(std::move(code)) {}

RegularExpression::~RegularExpression() = default;

std::shared_ptr<const RegularExpression> RegularExpression::compile(std::string_view pattern, Options options,
                                                                    std::string* message) {
    // PCRE2_MATCH_INVALID_UTF lets subjects holding ill-formed UTF-8 be searched instead of
    // rejected outright.
    uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
    if (options.caseInsensitive) flags |= PCRE2_CASELESS;
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags,
                                     &errorCode, &errorOffset, nullptr);
    if (!code) {
        if (message) {
            PCRE2_UCHAR buffer[256];
            // A negative length means no message was copied, so only the offset part is kept.
            int length = pcre2_get_error_message(errorCode, buffer, sizeof buffer);
            *message = std::string(reinterpret_cast<const char*>(buffer), length > 0 ? size_t(length) : 0) +
                       " at offset " + std::to_string(errorOffset);
        }
        return nullptr;
    }
    // The JIT keeps long subjects and heavy patterns cheap; where it is unavailable the
    // interpreter answers the same, within the same limits.
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    auto holder = std::make_unique<Code>();
    holder->code = code;
    return std::shared_ptr<const RegularExpression>(
        new RegularExpression(std::string(pattern), options, std::move(holder)));
}

RegularExpression::Outcome RegularExpression::search(std::string_view subject) const {
    // Creating the context and match data inside each call keeps all per-search state out of the
    // object.
    pcre2_match_context* context = pcre2_match_context_create(nullptr);
    pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
    if (!context || !data) {
        pcre2_match_context_free(context);
        pcre2_match_data_free(data);
        return Outcome::Error;
    }
    pcre2_set_match_limit(context, options_.matchLimit);
    pcre2_set_depth_limit(context, options_.depthLimit);
    // The interpreter keeps backtracking frames on the heap; bound that too (kibibytes).
    pcre2_set_heap_limit(context, 64 * 1024);
    int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                         data, context);
    pcre2_match_data_free(data);
    pcre2_match_context_free(context);
    // Any non-negative return, not just a positive count, counts as a match.
    if (rc >= 0) return Outcome::Match;
    switch (rc) {
        case PCRE2_ERROR_NOMATCH:
            return Outcome::NoMatch;
        case PCRE2_ERROR_MATCHLIMIT:
        case PCRE2_ERROR_DEPTHLIMIT:
        case PCRE2_ERROR_HEAPLIMIT:
        case PCRE2_ERROR_JIT_STACKLIMIT:
            return Outcome::LimitExceeded;
        default:
            return Outcome::Error;
    }
}

}  // namespace fnd

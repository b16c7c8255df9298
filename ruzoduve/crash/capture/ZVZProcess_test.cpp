/*
 * Runs ZVZRedactUUID over a table of cases, each copied into a writable std::string, redacted in
 * place and compared with the expected text. A final call with a null pointer must return
 * normally.
 */
#include "ruzoduve/crash/capture/ZVZProcess.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ZVZRedactUUID, BlanksTheFirstPrintedIdentifierOnly) {
    struct Case {
        const char* text;
        const char* redacted;
    };
    const Case cases[] = {
        {"lost (7F3A9C2E-41B8-4D6A-9E05-C8D1B2A3F4E6) here", "lost (********-****-****-****-************) here"},
        // Only the first group whose ")" is 37 bytes on: shorter and longer groups stay.
        {"f(int) (7f3a9c2e-41b8-4d6a-9e05-c8d1b2a3f4e6) (7f3a9c2e-41b8-4d6a-9e05-c8d1b2a3f4e6)",
         "f(int) (********-****-****-****-************) (7f3a9c2e-41b8-4d6a-9e05-c8d1b2a3f4e6)"},
        {"(7f3a9c2e-41b8-4d6a-9e05-c8d1b2a3f4e)", "(7f3a9c2e-41b8-4d6a-9e05-c8d1b2a3f4e)"},
        {"(7f3a9c2e-41b8-4d6a-9e05-c8d1b2a3f4e66)", "(7f3a9c2e-41b8-4d6a-9e05-c8d1b2a3f4e66)"},
        // Any 36 characters count, dashes are kept wherever they are.
        {"(abcdefghijklmnopqrstuvwxyz-012345678)", "(**************************-*********)"},
        {"no identifier", "no identifier"},
        {"(unclosed 7f3a9c2e-41b8-4d6a-9e05-c8d1b2a3f4e6", "(unclosed 7f3a9c2e-41b8-4d6a-9e05-c8d1b2a3f4e6"},
        {"", ""},
    };
    for (const auto& c : cases) {
        // A copy is needed because the redaction writes into the buffer it is given; text.data()
        // is writable and 0-terminated.
        std::string text = c.text;
        ZVZRedactUUID(text.data());
        EXPECT_EQ(text, c.redacted) << c.text;
    }
    ZVZRedactUUID(nullptr);
}

}  // namespace

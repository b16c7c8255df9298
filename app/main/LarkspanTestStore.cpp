/*
 * Reads the file named by LARKSPAN_TEST_STORE whole, parses it as a store script, then installs
 * the script and posts its transactions. When the file can't be read or parsed, the error is
 * logged and the default store stays.
 */
#include "app/main/LarkspanTestStore.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/foundation/Log.h"
#include "platform/store/StoreScript.h"

void installLarkspanTestStore() {
    const char* path = std::getenv("LARKSPAN_TEST_STORE");
    // An unset or empty variable leaves the store untouched, without any log line.
    if (!path || !*path) return;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fnd::log(fnd::LogLevel::Error, std::string("larkspan: LARKSPAN_TEST_STORE: cannot read ") + path);
        return;
    }
    std::ostringstream text;
    text << in.rdbuf();
    auto script = store::StoreScript::parse(text.str());
    if (!script) {
        fnd::log(fnd::LogLevel::Error, std::string("larkspan: LARKSPAN_TEST_STORE: ") + path + ": " +
                                           script.error().localizedDescription());
        return;
    }
    // Installed before posting, so the posted transactions belong to the scripted store.
    script->install();
    script->post();
    fnd::log(fnd::LogLevel::Notice, "larkspan: store scripted: " + std::to_string(script->products.size()) +
                                        " product(s), " + std::to_string(script->transactions.size()) +
                                        " transaction(s)");
}

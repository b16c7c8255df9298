#include "tools/standin/RequestLog.h"

#include <strings.h>

#include <fstream>

namespace standin {

std::string fieldValue(const Fields& fields, const std::string& name) {
    for (const auto& [k, v] : fields)
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    return {};
}

bool hasField(const Fields& fields, const std::string& name) {
    for (const auto& [k, v] : fields)
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return true;
    return false;
}

void appendJsonLine(const std::string& path, const std::string& line) {
    std::ofstream(path, std::ios::app) << line << "\n";
}

}  // namespace standin

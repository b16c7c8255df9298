#pragma once
// What the stand-in services keep of the requests they answer, shared by all of them: the
// header fields as they came (in order; names as sent), looked up without regard to case,
// and the JSON-lines file every request is appended to as one line.

#include <string>
#include <utility>
#include <vector>

namespace standin {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The value of the first field named `name` (any case); "" when there is none.
std::string fieldValue(const Fields& fields, const std::string& name);
bool hasField(const Fields& fields, const std::string& name);

// Appends `line` and a line break to the file at `path`.
void appendJsonLine(const std::string& path, const std::string& line);

}  // namespace standin

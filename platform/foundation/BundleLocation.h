#pragma once
// fnd::BundleLocation — where a program finds the bundle it ships with, so it runs from its
// build folder or from an installed prefix with no path fixed at compile time.
//
// The bundle of the program at `executable` (links followed) is, first that holds an
// Info.plist:
//   <dir>/bundle                          a build folder's staged bundle beside the program
//   <dir>/../share/<program name>         an installed prefix (the program in <prefix>/bin)
// and "" when neither does.

#include <string>

namespace fnd {

class BundleLocation {
public:
    static std::string besideExecutable(const std::string& executable);
    // The same for the running program (/proc/self/exe).
    static std::string besideRunningExecutable();
};

}  // namespace fnd

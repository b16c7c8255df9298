#pragma once
// VZAScreenViewHooks — puts the screen reporter behind every view controller's
// viewDidAppear / viewDidDisappear, at class load (before the app's first screen appears).
//
// What a caller may rely on:
// - load() installs the hooks once per process, on a supported OS, unless the Info.plist
//   switch turns screen reporting off (an info line 36001 says so, shown whatever the
//   logger's level), an older analytics database class ("RURODatabase") is present (36005),
//   or the toolkit's original bodies cannot be found (36003 / 36004).
// - Each hook runs the body it replaced first, then hands the view controller to the
//   shared reporter (VZAScreenViewReporter::sharedInstance()).
// - Console lines go through the SDK logger under "<VezUzizadirare>" as "I-VZA0360xx".

#include <cstdint>

class VZAScreenViewHooks {
  public:
    static void load();
    // One installation attempt: 0 when the hooks went in (or were in already), else the code
    // of the line that said why not.
    static int64_t install();
    static bool isInstalled();
};

#pragma once
// Small helpers shared by the bus SDK.

#include <string>
#include <string_view>

// The comparable number of an SDK version string: "a.b.c" gives a + b/100 + c/10000 (each
// further dot-separated piece two decimal places lower); a build suffix "b<k>" places the
// build just below its release, later builds above earlier ones: "2.1.5b3" gives
// 2.010499003, below "2.1.5" at 2.0105. A piece without leading digits counts 0.
double PVVersionNumberFromString(std::string_view version);

// Whether an app name is the Pavirel hub's: "Pavirel" followed by nothing but ASCII
// digits, in any letter case ("Pavirel", "pavirel", "Pavirel3"; not "Pavirel 3",
// "MyPavirel"). An empty (missing) name is not.
bool PVNameIsPavirelApp(std::string_view name);

// A product text with its first "%@" (an object placeholder) replaced by `object`; a text
// without one is returned as it is.
std::string PVTextWithObject(std::string_view text, std::string_view object);

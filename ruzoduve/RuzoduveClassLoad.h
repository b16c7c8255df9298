#pragma once
// RuzoduveLoadClasses — runs the class-load hook of every SDK class, once, before the
// app's main loop: the classes register themselves by name with the runtime and their
// libraries with VIROzo. (Objects of a static library that register themselves at static
// initialisation would be dropped by the linker, so the hooks are called from here.)
//
// Order: the core's own classes, then the crash reporter and installations, then the data
// transport's application wrapper, life-cycle forwarder, storage and uploaders. Components
// that join later add their hook to this list in that order. The analytics library (its
// connector and screen reporter) is not loaded here: the app calls RUZAnalytics::load()
// right after this.

void RuzoduveLoadClasses();

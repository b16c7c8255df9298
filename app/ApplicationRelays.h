#pragma once
// Connects platform layers that do not know each other to the application: events of a
// background URL session reach the app delegate's
// "application:handleEventsForBackgroundURLSession:completionHandler:" on the main queue
// (with a completion handler that only notes it was called). The entry point installs
// them before the main loop runs.

void installApplicationRelays();

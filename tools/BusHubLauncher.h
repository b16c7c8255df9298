#pragma once
// BusHubLauncher — the "launch" command: runs the launcher program with a URL, as the user
// starts an app: in its own sandbox (without the hub's LARKSPAN_HOME), its standard output
// on the hub's standard error (the hub's own is its events), not waited for.

#include <string>

class BusHubLauncher {
  public:
    explicit BusHubLauncher(std::string program);

    void launch(const std::string& url);

  private:
    std::string program_;
};

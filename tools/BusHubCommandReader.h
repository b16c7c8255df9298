#pragma once
// BusHubCommandReader — reads the hub's command lines from a descriptor (standard input or
// the control pipe) on the main run loop and hands each whole line on; stops at the end of
// the input or a read error. Main thread.

#include <functional>
#include <memory>
#include <string>

namespace dispatch {
class FdSource;
}

class BusHubCommandReader {
  public:
    using LineHandler = std::function<void(const std::string& line)>;
    BusHubCommandReader(int fd, LineHandler onLine);

  private:
    void readable();

    int fd_;
    LineHandler onLine_;
    std::shared_ptr<dispatch::FdSource> source_;
    std::string pending_;
};

#pragma once
// CommandReader — the command lines a tool takes on the main run loop, from one descriptor:
// each whole line goes to the handler (without its newline); reading stops at the end of
// the input or a read error. The tools read standard input and, when one is named, a
// control pipe other processes write to (forStandardInputAndControl). Main thread; a
// reader stops reading when it is destroyed.

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dispatch {
class FdSource;
}

class CommandReader {
  public:
    using LineHandler = std::function<void(const std::string& line)>;
    // Reads `fd`, which it makes non-blocking; the caller keeps it open.
    CommandReader(int fd, LineHandler onLine);
    ~CommandReader();
    CommandReader(const CommandReader&) = delete;
    CommandReader& operator=(const CommandReader&) = delete;

    // Readers of standard input and, unless `controlPath` is empty, of that FIFO, opened
    // read-write so that it never reads as closed between two writers (and left open for
    // the process). Empty, with "<tool>: cannot open <path>: <reason>" on standard error,
    // when the FIFO cannot be opened.
    static std::vector<std::unique_ptr<CommandReader>> forStandardInputAndControl(const std::string& tool,
                                                                                  const std::string& controlPath,
                                                                                  const LineHandler& onLine);

  private:
    void readable();

    int fd_;
    LineHandler onLine_;
    std::shared_ptr<dispatch::FdSource> source_;
    std::string pending_;
};

#pragma once
// ui::DesktopFileChooser — a file chooser of the desktop's own (the file-chooser portal),
// which the app's document picker asks first when opening files (DocumentPicker::
// setDesktopChooser). The picker's own list is the fallback.
//
// What an implementation promises:
// - open() starts one choice; `done` runs exactly once on the main thread: Picked with the
//   chosen files' URLs, Cancelled when the user closed the chooser, or Unavailable when no
//   desktop chooser answered (the caller then offers its own) — unless close() came first,
//   after which it never runs.
// - close() takes the chooser away again (Escape, or the user chose to browse in the app).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ui {

class DesktopFileChooser {
  public:
    struct Request {
        std::string title;
        std::string acceptLabel;
        // Which files may be chosen, by the document types the picker was made with.
        std::vector<std::string> documentTypes;
        // Where the chooser starts ("" for the chooser's own choice).
        std::string folder;
        // The window the chooser belongs to (X11 window id; 0 when not known).
        uint64_t parentWindow = 0;
    };
    enum class Outcome { Picked, Cancelled, Unavailable };
    using Done = std::function<void(Outcome outcome, const std::vector<std::string>& urls)>;

    virtual ~DesktopFileChooser() = default;
    // Answers an id for close().
    virtual uint64_t open(const Request& request, Done done) = 0;
    virtual void close(uint64_t id) = 0;
};

}  // namespace ui

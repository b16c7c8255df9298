#pragma once
// media::FileChooserPortal — the desktop's own file chooser, through the file-chooser
// portal on the session bus (org.freedesktop.portal.FileChooser OpenFile, answered by the
// Response signal of the request object it hands back).
//
// What a caller may rely on (besides ui::DesktopFileChooser's promises):
// - Without a session bus, Unavailable comes before open() returns.
// - A choice asks for one file, modal to the given window, starting in the given folder,
//   with a filter for the document types asked for ("Songs and Videos", "Songs" or
//   "Videos", by MIME type) and one for all files.
// - Unavailable is answered when there is no session bus, when nobody answers OpenFile
//   (no portal, or one without a file chooser), and when the portal ends the request in
//   a way other than a choice or the user's cancel.
// - The answer is subscribed to before OpenFile is sent, at the request path the portal
//   will use for this connection and token, so an answer that comes before OpenFile's own
//   reply is not lost; a portal that hands back another path is listened to there.
// - close() asks the portal to close the request (org.freedesktop.portal.Request.Close).
// - Main thread only.

#include <gio/gio.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/DesktopFileChooser.h"

namespace media {

class SessionBusConnection;

inline constexpr const char* kPortalService = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* kFileChooserInterface = "org.freedesktop.portal.FileChooser";
inline constexpr const char* kPortalRequestInterface = "org.freedesktop.portal.Request";

class FileChooserPortal : public ui::DesktopFileChooser {
  public:
    // `address` empty: the running session bus.
    explicit FileChooserPortal(std::string address = {});
    ~FileChooserPortal() override;

    uint64_t open(const Request& request, Done done) override;
    void close(uint64_t id) override;

    // The request path the portal uses for a sender's unique name and a token.
    static std::string requestPath(const std::string& uniqueName, const std::string& token);
    // The filters (a(sa(us))) for document types; null for "anything".
    static GVariant* filters(const std::vector<std::string>& documentTypes);

  private:
    struct Choice {
        Done done;
        std::string handle;
        unsigned subscription = 0;
        bool asked = false;   // OpenFile is sent
        bool placed = false;  // the portal said where the request is
        bool closed = false;  // closed before it did
    };
    void ask(uint64_t id, const Request& request);
    void listen(uint64_t id, const std::string& handle);
    void answered(uint64_t id, GVariant* parameters);
    void finish(uint64_t id, Outcome outcome, const std::vector<std::string>& urls);
    void closeRequest(const std::string& handle);

    std::string address_;
    std::unique_ptr<SessionBusConnection> bus_;
    std::map<uint64_t, Choice> choices_;
    uint64_t next_ = 0;
};

}  // namespace media

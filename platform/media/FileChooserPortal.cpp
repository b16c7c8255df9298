/*
 * Opens the desktop's file chooser through the portal on the session bus and reports one outcome
 * per choice through its Done callback. open() stores a Choice under a fresh id and connects on
 * first use. Once connected, ask() subscribes at the predicted request path and then sends
 * OpenFile. The OpenFile reply marks the choice placed and moves the subscription if the portal
 * named another path. answered() turns Response into Picked, Cancelled or Unavailable, and
 * finish() removes the choice before calling Done. close() may run at any stage.
 */
#include "platform/media/FileChooserPortal.h"

#include <unistd.h>

#include <cstdio>

#include "platform/foundation/Log.h"
#include "platform/media/SessionBusConnection.h"

namespace media {

namespace {

// The portal's answers in its Response signal.
constexpr guint32 kFileChooserPortalChosen = 0;
// answered() treats any Response code other than this and kFileChooserPortalChosen, for example 2,
// as Unavailable.
constexpr guint32 kFileChooserPortalCancelled = 1;

// True when some entry of types equals some wanted string; an empty types vector gives false.
bool fileChooserPortalAny(const std::vector<std::string>& types, std::initializer_list<const char*> wanted) {
    for (const std::string& t : types)
        for (const char* w : wanted)
            if (t == w) return true;
    return false;
}

// Each MIME type goes in as a pair of kind 1, and the optional glob as kind 0, forming the a(us)
// list of one named filter.
void fileChooserPortalAddFilter(GVariantBuilder* filters, const char* name, std::initializer_list<const char*> mimes,
                                const char* glob = nullptr) {
    GVariantBuilder patterns;
    g_variant_builder_init(&patterns, G_VARIANT_TYPE("a(us)"));
    for (const char* mime : mimes) g_variant_builder_add(&patterns, "(us)", 1u, mime);
    if (glob) g_variant_builder_add(&patterns, "(us)", 0u, glob);
    g_variant_builder_add(filters, "(sa(us))", name, &patterns);
}

}  // namespace

FileChooserPortal::FileChooserPortal(std::string address) : address_(std::move(address)) {}

// The connection goes first: once it is gone no answer reaches this object.
FileChooserPortal::~FileChooserPortal() {
    bus_.reset();
}

std::string FileChooserPortal::requestPath(const std::string& uniqueName, const std::string& token) {
    // ":1.42" becomes "1_42".
    std::string sender = uniqueName.rfind(':', 0) == 0 ? uniqueName.substr(1) : uniqueName;
    for (char& c : sender)
        if (c == '.') c = '_';
    return std::string(kPortalPath) + "/request/" + sender + "/" + token;
}

// A generic type wins even beside media types and means no filter at all.
// public.audiovisual-content sets both audio and video. The result is a floating variant.
GVariant* FileChooserPortal::filters(const std::vector<std::string>& types) {
    if (fileChooserPortalAny(types, {"public.item", "public.data", "public.content"})) return nullptr;
    const bool audio = fileChooserPortalAny(types, {"public.audio", "public.audiovisual-content"});
    const bool video =
        fileChooserPortalAny(types, {"public.movie", "public.video", "public.audiovisual-content", "public.mpeg-4"});
    // Types of neither family, such as only "public.image", also give null.
    if (!audio && !video) return nullptr;
    GVariantBuilder filters;
    g_variant_builder_init(&filters, G_VARIANT_TYPE("a(sa(us))"));
    if (audio && video)
        fileChooserPortalAddFilter(&filters, "Songs and Videos", {"audio/*", "video/*"});
    else if (audio)
        fileChooserPortalAddFilter(&filters, "Songs", {"audio/*"});
    else
        fileChooserPortalAddFilter(&filters, "Videos", {"video/*"});
    // Always added last, so the media filter is child 0, which ask() uses as the current filter.
    fileChooserPortalAddFilter(&filters, "All Files", {}, "*");
    return g_variant_builder_end(&filters);
}

uint64_t FileChooserPortal::open(const Request& request, Done done) {
    // Ids start at 1, so 0 is never handed out.
    const uint64_t id = ++next_;
    // Done is stored before connecting, so an Unavailable reported during whenConnected already
    // finds it.
    choices_[id].done = std::move(done);
    // One connection serves every choice of this object.
    if (!bus_) bus_ = std::make_unique<SessionBusConnection>(address_);
    bus_->whenConnected([this, id, request](GDBusConnection* connection) {
        // close() may have erased the choice while the connection was pending.
        if (!choices_.count(id)) return;  // closed meanwhile
        if (!connection) return finish(id, Outcome::Unavailable, {});
        ask(id, request);
    });
    return id;
}

void FileChooserPortal::ask(uint64_t id, const Request& request) {
    Choice& choice = choices_[id];
    choice.asked = true;
    // The process id and choice id keep tokens, and so request paths, apart across choices and
    // processes.
    const std::string token = "larkspan" + std::to_string(::getpid()) + "_" + std::to_string(id);
    // This must precede the OpenFile call below, or a quick Response could be emitted before
    // anyone listens.
    listen(id, requestPath(bus_->uniqueName(), token));

    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(TRUE));
    g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
    if (!request.acceptLabel.empty())
        g_variant_builder_add(&options, "{sv}", "accept_label", g_variant_new_string(request.acceptLabel.c_str()));
    if (GVariant* filters = FileChooserPortal::filters(request.documentTypes)) {
        // This makes the reference ours, so the builder takes its own and the unref below releases
        // only ours.
        g_variant_ref_sink(filters);
        GVariant* first = g_variant_get_child_value(filters, 0);
        g_variant_builder_add(&options, "{sv}", "filters", filters);
        g_variant_builder_add(&options, "{sv}", "current_filter", first);
        g_variant_unref(first);
        g_variant_unref(filters);
    }
    if (!request.folder.empty())  // a byte string with its terminating NUL, as the portal wants
        g_variant_builder_add(&options, "{sv}", "current_folder", g_variant_new_bytestring(request.folder.c_str()));
    // An empty parent string means no parent window; window 0x3a00007 becomes "x11:3a00007".
    char parent[32] = "";
    if (request.parentWindow)
        std::snprintf(parent, sizeof parent, "x11:%llx", static_cast<unsigned long long>(request.parentWindow));

    bus_->call(kPortalService, kPortalPath, kFileChooserInterface, "OpenFile",
               g_variant_new("(ssa{sv})", parent, request.title.c_str(), &options), G_VARIANT_TYPE("(o)"),
               [this, id](GVariant* reply, const GError* error) {
                   auto it = choices_.find(id);
                   // A Response that came before this reply may already have finished and erased
                   // the choice.
                   if (it == choices_.end()) return;  // answered already
                   if (!reply) {
                       fnd::logf(fnd::LogLevel::Info, "media: no desktop file chooser (%s); using our own",
                                 error ? error->message : "no answer");
                       return finish(id, Outcome::Unavailable, {});
                   }
                   const gchar* handle = nullptr;
                   g_variant_get(reply, "(&o)", &handle);
                   // close() ran while OpenFile was pending and had no handle; now one is known,
                   // so the request is closed and the choice dropped without calling Done.
                   if (it->second.closed) {
                       closeRequest(handle);
                       choices_.erase(it);
                       return;
                   }
                   it->second.placed = true;
                   // The prediction differs, so the subscription moves to the returned path.
                   if (it->second.handle != handle) listen(id, handle);  // a portal with paths of its own
               });
}

void FileChooserPortal::listen(uint64_t id, const std::string& handle) {
    Choice& choice = choices_[id];
    // Keeps at most one live subscription per choice.
    if (choice.subscription) bus_->unsubscribe(choice.subscription);
    choice.handle = handle;
    choice.subscription = bus_->subscribe(kPortalRequestInterface, "Response", handle,
                                          [this, id](GVariant* parameters) { answered(id, parameters); });
}

void FileChooserPortal::answered(uint64_t id, GVariant* parameters) {
    auto it = choices_.find(id);
    // A Response arriving after close() is ignored.
    if (it == choices_.end() || it->second.closed) return;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
    guint32 response = 2;
    GVariant* results = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &response, &results);
    std::vector<std::string> urls;
    // Without "uris" the list stays empty.
    if (GVariant* uris = g_variant_lookup_value(results, "uris", G_VARIANT_TYPE_STRING_ARRAY)) {
        gsize n = 0;
        const gchar** strings = g_variant_get_strv(uris, &n);
        for (gsize i = 0; i < n; ++i) urls.emplace_back(strings[i]);
        // The returned array points into the variant's own strings, so only the array itself is
        // freed here.
        g_free(strings);
        g_variant_unref(uris);
    }
    g_variant_unref(results);
    // A success code carrying no URIs is treated as a cancel.
    if (response == kFileChooserPortalChosen && !urls.empty()) return finish(id, Outcome::Picked, urls);
    if (response == kFileChooserPortalChosen || response == kFileChooserPortalCancelled)
        return finish(id, Outcome::Cancelled, {});
    fnd::logf(fnd::LogLevel::Info, "media: the desktop file chooser ended without a choice (%u); using our own",
              unsigned(response));
    finish(id, Outcome::Unavailable, {});
}

void FileChooserPortal::finish(uint64_t id, Outcome outcome, const std::vector<std::string>& urls) {
    auto it = choices_.find(id);
    if (it == choices_.end()) return;
    if (it->second.subscription) bus_->unsubscribe(it->second.subscription);
    Done done = std::move(it->second.done);
    // The entry is gone before Done runs, so the callback may call open() or close() without
    // meeting this choice.
    choices_.erase(it);
    if (done) done(outcome, urls);
}

void FileChooserPortal::close(uint64_t id) {
    auto it = choices_.find(id);
    if (it == choices_.end()) return;
    Choice& choice = it->second;
    if (choice.subscription) bus_->unsubscribe(choice.subscription);
    choice.subscription = 0;
    // OpenFile is in flight and its path is unknown, so the reply closes the request instead.
    if (choice.asked && !choice.placed) {
        choice.closed = true;  // the reply to OpenFile closes it
        choice.done = nullptr;
        return;
    }
    // Not yet asked means still connecting; erasing is enough, since the connection callback
    // checks for the id.
    if (choice.placed) closeRequest(choice.handle);
    choices_.erase(it);
}

void FileChooserPortal::closeRequest(const std::string& handle) {
    // The reply to Close is ignored.
    bus_->call(kPortalService, handle, kPortalRequestInterface, "Close", nullptr, nullptr,
               [](GVariant*, const GError*) {});
}

}  // namespace media

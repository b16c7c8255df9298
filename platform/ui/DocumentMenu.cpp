/*
 * Builds the document menu's one fixed entry, Browse Files…, which makes a document picker
 * matching how the menu was built and hands it to the document delegate to present.
 */
#include "platform/ui/DocumentMenu.h"

namespace ui {

DocumentMenu::DocumentMenu(std::vector<std::string> documentTypes, DocumentPicker::Mode mode)
    : mode_(mode), types_(std::move(documentTypes)) {}

DocumentMenu::DocumentMenu(const std::string& fileURL, DocumentPicker::Mode mode) : mode_(mode), url_(fileURL) {}

// Kept twice: typed here for the picker callback, and as the ActionMenu's own delegate for its
// usual messages.
void DocumentMenu::setDocumentDelegate(std::weak_ptr<DocumentMenuDelegate> d) {
    docDelegate_ = d;
    setDelegate(std::move(d));
}

std::vector<ActionMenu::Option> DocumentMenu::fixedOptions() {
    std::weak_ptr<fnd::Object> weak = weak_from_this();
    // The entry holds the menu only weakly, so a menu already gone makes choosing it do nothing.
    return {Option{kBrowseTitle, nullptr, [weak] {
                       auto self = std::static_pointer_cast<DocumentMenu>(weak.lock());
                       if (!self) return;
                       // An empty url_ means the menu was built from types, so the picker opens;
                       // otherwise it exports that one file.
                       auto picker = self->url_.empty() ? DocumentPicker::forOpening(self->types_, self->mode_)
                                                        : DocumentPicker::forExporting({self->url_}, self->mode_);
                       if (auto d = self->documentDelegate()) d->documentMenuDidPickDocumentPicker(*self, picker);
                   }}};
}

}  // namespace ui

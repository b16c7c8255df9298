#pragma once
// ui::DocumentMenu — an action menu for choosing where a document comes from or goes to:
// the app's own options (addOption, see ActionMenu) and, below them, "Browse Files…",
// which hands the delegate a document picker for the same types (opening) or the same file
// (exporting); the delegate presents it. Main thread only.

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/ActionMenu.h"
#include "platform/ui/DocumentPicker.h"

namespace ui {

class DocumentMenu;

class DocumentMenuDelegate : public ActionMenuDelegate {
public:
    virtual void documentMenuDidPickDocumentPicker(DocumentMenu&, std::shared_ptr<DocumentPicker>) {}
};

class DocumentMenu : public ActionMenu {
public:
    static constexpr const char* kBrowseTitle = "Browse Files\u2026";

    // Choosing documents of these types (Import or Open).
    DocumentMenu(std::vector<std::string> documentTypes, DocumentPicker::Mode mode);
    // Sending one file somewhere (ExportToService or MoveToService).
    DocumentMenu(const std::string& fileURL, DocumentPicker::Mode mode);

    DocumentPicker::Mode mode() const { return mode_; }
    std::shared_ptr<DocumentMenuDelegate> documentDelegate() const { return docDelegate_.lock(); }
    void setDocumentDelegate(std::weak_ptr<DocumentMenuDelegate> d);

protected:
    std::vector<Option> fixedOptions() override;

private:
    DocumentPicker::Mode mode_;
    std::vector<std::string> types_;
    std::string url_;
    std::weak_ptr<DocumentMenuDelegate> docDelegate_;
};

}  // namespace ui

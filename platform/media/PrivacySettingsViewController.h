#pragma once
// media::PrivacySettingsViewController — the desktop's settings page for the app: one row
// with a switch for each thing the app may reach (music library, photos, camera,
// microphone). It is where the "app-settings:" link of an access popup leads, and the only
// place where a refused access is given back.
//
// A caller may rely on:
// - each switch shows whether the permission is granted now when the page is made;
// - flipping one stores the choice (fnd::PrivacyChoices) before its action returns, and
//   the permission answers with it from its next use on: the app's next request is
//   granted (or refused) without a prompt;
// - Done dismisses the page; it keeps no state beyond the stored choices.
// Main thread only.

#include <memory>
#include <string>

#include "platform/foundation/PrivacyChoices.h"
#include "platform/ui/NavigationBar.h"
#include "platform/ui/TableView.h"
#include "platform/ui/ViewController.h"

namespace ui {
class Switch;
}

namespace media {

class PrivacySettingsViewController : public ui::ViewController,
                                      public ui::TableViewDataSource,
                                      public ui::NavigationBarDelegate {
  public:
    using Service = fnd::PrivacyChoices::Service;
    struct Row {
        Service service;
        const char* title;
    };
    static constexpr Row kRows[] = {
        {Service::MusicLibrary, "Music Library"},
        {Service::Photos, "Photos"},
        {Service::Camera, "Camera"},
        {Service::Microphone, "Microphone"},
    };
    static constexpr int kRowCount = int(sizeof kRows / sizeof kRows[0]);
    static constexpr const char* kTitle = "Privacy";

    // Whether the permission is granted now, as its platform layer answers.
    static bool isGranted(Service service);
    // The switch of a row, once the table has made it (null before).
    ui::Switch* switchFor(Service service);
    // The header over the rows: "ALLOW <the app's name> TO ACCESS".
    static std::string header();

    void loadView() override;
    void viewDidLoad() override;

    int numberOfRows(ui::TableView&, int section) override { return section == 0 ? kRowCount : 0; }
    std::shared_ptr<ui::TableViewCell> cellForRow(ui::TableView& table, ui::IndexPath indexPath) override;
    std::optional<std::string> titleForHeader(ui::TableView&, int section) override;
    ui::BarPosition positionForBar(ui::NavigationBar&) override { return ui::BarPosition::TopAttached; }

    void onDone();

  private:
    std::shared_ptr<ui::NavigationBar> navBar_;
    std::shared_ptr<ui::TableView> tableView_;
};

}  // namespace media

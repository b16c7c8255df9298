#pragma once
// ToolsViewController — the settings screen: its own navigation bar with a Done button
// over a grouped table of seven sections (information and support, display, audio mode,
// import and export, transport, what each song remembers, the maker's other app).
//
// What a caller may rely on:
// - Every switch shows the user defaults' value of its key when its row is made and, when
//   flipped, stores the new value under that key at once (on disk before the action
//   returns). The keyboard, volume-control, BPM and track-number switches then tell the
//   player screen; the idle-timer switch sets the application's idle timer.
// - The audio-mode rows carry one checkmark, on the player's current mode; a tap moves it
//   and sets the player's audio mode, also when the mode does not change.
// - The support row writes a mail when a mail program is reachable and only logs
//   otherwise; the help, review and other-app rows hand their URL to the desktop's opener
//   and hear nothing back.
// - The screen keeps no state of its own and holds the player screen weakly: it is made
//   for each visit and goes when dismissed.
// Main thread only.

#include <memory>
#include <optional>
#include <string>

#include "platform/ui/MailComposer.h"
#include "platform/ui/NavigationBar.h"
#include "platform/ui/TableView.h"
#include "platform/ui/ViewController.h"

namespace ui {
class GestureRecognizer;
class Switch;
}  // namespace ui
class ToolsViewControllerDelegate;

class ToolsViewController : public ui::ViewController,
                            public ui::TableViewDataSource,
                            public ui::TableViewDelegate,
                            public ui::NavigationBarDelegate,
                            public ui::MailComposerDelegate {
  public:
    using SwitchAction = void (ToolsViewController::*)(ui::Switch&);
    using TapAction = void (ToolsViewController::*)(ui::GestureRecognizer&);

    enum Section {
        kSectionInfo,
        kSectionDisplay,
        kSectionAudioMode,
        kSectionImportExport,
        kSectionTransport,
        kSectionPersist,
        kSectionOtherApps,
        kNumSections
    };
    static constexpr int kRowsPerSection[kNumSections] = {4, 7, 5, 3, 4, 6, 1};

    // Where the information rows lead. None of them is contacted by the app itself.
    static constexpr const char* kSupportAddress = "support@larkspan.link";
    static constexpr const char* kHelpURL = "https://larkspan.link/larkspanhelp";
    static constexpr const char* kHelpHostKey = "larkspan.link";  // its localized text is the row's detail
    static constexpr const char* kReviewURL =
        "itms-apps://apps.larkspan.link/app/id1489203765?action=write-review&mt=8";
    // The alert after a support message that could not be handed to a mail program.
    static constexpr const char* kMailNotSentTitle = "Message Not Sent";
    // The alert after a link this desktop could not open.
    static constexpr const char* kLinkNotOpenedTitle = "Can\u2019t Open the Link";
    static constexpr const char* kOtherAppURL =
        "https://go.norvane.link/larkspan-app?placement=larkspan_pro_settings";

    ToolsViewController() = default;

    // The player the screen was opened from (held weakly).
    std::shared_ptr<ToolsViewControllerDelegate> larkspanViewController() const { return player_.lock(); }
    void setLarkspanViewController(std::weak_ptr<ToolsViewControllerDelegate> player) {
        player_ = std::move(player);
    }

    ui::NavigationBar& navBar() { return *navBar_; }
    ui::TableView& tableView() { return *tableView_; }
    // The key and label of a switch row (nullopt for other rows).
    static std::optional<std::string> keyForRow(ui::IndexPath indexPath);
    static std::optional<std::string> stringIDForRow(ui::IndexPath indexPath);

    void loadView() override;
    void viewDidLoad() override;
    void viewDidDisappear(bool animated) override;

    // ui::TableViewDataSource
    int numberOfSections(ui::TableView&) override { return kNumSections; }
    int numberOfRows(ui::TableView&, int section) override;
    std::shared_ptr<ui::TableViewCell> cellForRow(ui::TableView& table, ui::IndexPath indexPath) override;
    std::optional<std::string> titleForHeader(ui::TableView&, int section) override;
    std::optional<std::string> titleForFooter(ui::TableView&, int section) override;
    // ui::TableViewDelegate
    void didSelectRow(ui::TableView& table, ui::IndexPath indexPath) override;
    bool shouldHighlightRow(ui::TableView&, ui::IndexPath indexPath) override;
    // ui::NavigationBarDelegate: the bar sits at the top edge.
    ui::BarPosition positionForBar(ui::NavigationBar&) override { return ui::BarPosition::TopAttached; }
    // ui::MailComposerDelegate: logs and dismisses the composer, whatever the result.
    void mailComposerDidFinish(ui::MailComposer& composer, ui::MailComposeResult result,
                               const std::optional<fnd::Error>& error) override;

    void setUpBoolCell(ui::TableViewCell& cell, const std::string& stringID, SwitchAction action,
                       const std::string& key);
    void setUpLinkCell(ui::TableViewCell& cell, const std::string& stringID, TapAction action);

    // --- switch actions: each stores the switch's state under its key, then as listed
    void onShowKeyboardChange(ui::Switch& sender);       // player showKeyboard
    void onShowVolumeControlChange(ui::Switch& sender);  // player showVolumeControl
    void onShowVideoChange(ui::Switch& sender);
    void onShowBPMChange(ui::Switch& sender);          // an alert when switched on; player showBPM
    void onShowTrackNumberChange(ui::Switch& sender);  // player showTrackNumber
    void onPrecisionTimeChange(ui::Switch& sender);
    void onDisableIdleTimerChange(ui::Switch& sender);  // the application's idle timer
    void onUncompressedExportChange(ui::Switch& sender);
    void onDemoImportChange(ui::Switch& sender);
    void onDRMImportChange(ui::Switch& sender);
    void onPlayPauseOnWaveTapChange(ui::Switch& sender);
    void onAllowTrackSwitchChange(ui::Switch& sender);
    void onLimitJumpTimeChange(ui::Switch& sender);
    void onAutoEnableLoopChange(ui::Switch& sender);
    void onPersistPlayPosChange(ui::Switch& sender);
    void onPersistSpeedChange(ui::Switch& sender);
    void onPersistPitchChange(ui::Switch& sender);
    void onPersistLoopChange(ui::Switch& sender);
    void onPersistMarkersChange(ui::Switch& sender);
    void onPersistLastSongChange(ui::Switch& sender);

    void onDone();
    void onTryNorvane(ui::GestureRecognizer& recognizer);

    // "Larkspan <short version>".
    static std::string getAppVersion();
    // This computer's maker and model, and its operating system with the kernel's release
    // (fnd::HostMachine): what the support message reports.
    static std::string getDeviceModel();
    static std::string getSystemVersion();

  private:
    // Stores the switch's state under `key` and writes it out.
    static bool storeSwitch(ui::Switch& sender, const char* key);
    void selectAudioMode(ui::TableView& table, int mode);
    void sendSupportMail();
    // Opens a link on the desktop; an alert says so when nothing here can open it.
    void openLink(const std::string& url);

    std::shared_ptr<ui::NavigationBar> navBar_;
    std::shared_ptr<ui::TableView> tableView_;
    std::weak_ptr<ToolsViewControllerDelegate> player_;
};

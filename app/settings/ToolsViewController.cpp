/*
 * Builds and drives the settings screen: a navigation bar with a back button over a grouped table.
 * The table's sections hold info links, display switches, audio modes, import/export, transport,
 * persistence and a link to another app. Switch rows come from four fixed tables that give each
 * row its label, user-defaults key and handler, and cell building, highlighting and key lookup all
 * read those tables. loadView must run before viewDidLoad, which hooks the bar and table up to
 * this controller. A switch change is written to user defaults and synced at once, and some
 * changes also go to the player, which is held weakly.
 */
#include "app/settings/ToolsViewController.h"

#include <algorithm>
#include <array>

#include "app/player/WeakAction.h"
#include "app/settings/SettingsKeys.h"
#include "app/settings/ToolsViewControllerDelegate.h"
#include "app/views/LocalizedString.h"
#include "app/views/ShowOKAlert.h"
#include "app/views/Theme.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/CharacterSet.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/HostMachine.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PercentEncoding.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Application.h"
#include "platform/ui/BarButtonItem.h"
#include "platform/ui/Image.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "platform/ui/NavigationItem.h"
#include "platform/ui/Switch.h"
#include "platform/ui/TapGestureRecognizer.h"
#include "platform/ui/URLLauncher.h"

namespace {

using TVC = ToolsViewController;

// One switch row: its label's string ID, its user-defaults key and its action.
struct SwitchRow {
    // Looked up through LocalizedString for the row's label, which also becomes the switch's
    // accessibility label.
    const char* stringID;
    const char* key;
    // A member pointer, called with the switch whenever its value changes, through a weak
    // reference to the controller.
    TVC::SwitchAction action;
};

// The order here is the display section's row order: row 2 is the video switch and row 6 the
// idle-timer switch.
constexpr std::array<SwitchRow, 7> kDisplayRows{{
    {"DISPLAY_KEYBOARD_SPECTRUM", settings::kShowKeyboard, &TVC::onShowKeyboardChange},
    {"DISPLAY_VOLUME_CONTROL", settings::kShowVolumeControl, &TVC::onShowVolumeControlChange},
    {"DISPLAY_SHOW_VIDEO", settings::kShowVideo, &TVC::onShowVideoChange},
    {"DISPLAY_BPM", settings::kShowBPM, &TVC::onShowBPMChange},
    {"DISPLAY_TRACK_NUMBER", settings::kShowTrackNumber, &TVC::onShowTrackNumberChange},
    {"DISPLAY_HIGH_PRECISION_TIME", settings::kShowHighPrecisionTime, &TVC::onPrecisionTimeChange},
    {"DISPLAY_DISABLE_IDLE_TIMER", settings::kDisableIdleTimer, &TVC::onDisableIdleTimerChange},
}};
// The demo option's key has no registered default, unlike the other two keys in this section.
constexpr std::array<SwitchRow, 3> kImportExportRows{{
    {"EXPORT_UNCOMPRESSED", settings::kUseUncompressedExport, &TVC::onUncompressedExportChange},
    {"IMPORT_DEMO_OPTION", settings::kShowDemoImport, &TVC::onDemoImportChange},
    {"IMPORT_DRM_OPTION", settings::kShowDRMImport, &TVC::onDRMImportChange},
}};
// autoReturnOnStop has a registered default but no row in this table.
constexpr std::array<SwitchRow, 4> kTransportRows{{
    {"TRANSPORT_PLAY_PAUSE_ON_WAVE_TAP", settings::kPlayPauseOnWaveTap, &TVC::onPlayPauseOnWaveTapChange},
    {"TRANSPORT_ALLOW_TRACK_SWITCH", settings::kAllowTrackSwitch, &TVC::onAllowTrackSwitchChange},
    {"TRANSPORT_LIMIT_JUMP_TIME", settings::kLimitJumpTime, &TVC::onLimitJumpTimeChange},
    {"TRANSPORT_AUTO_ENABLE_LOOP", settings::kAutoEnableLoop, &TVC::onAutoEnableLoopChange},
}};
// This order differs from the order of the registered defaults; only this order decides where each
// switch appears.
constexpr std::array<SwitchRow, 6> kPersistRows{{
    {"PERSIST_PLAYPOS", settings::kPersistPlayPos, &TVC::onPersistPlayPosChange},
    {"PERSIST_SPEED", settings::kPersistSpeed, &TVC::onPersistSpeedChange},
    {"PERSIST_PITCH", settings::kPersistPitch, &TVC::onPersistPitchChange},
    {"PERSIST_LOOP", settings::kPersistLoop, &TVC::onPersistLoopChange},
    {"PERSIST_MARKERS", settings::kPersistMarkers, &TVC::onPersistMarkersChange},
    {"PERSIST_LASTSONG", settings::kPersistLastSong, &TVC::onPersistLastSongChange},
}};

// The switch row at an index path, or nullptr.
const SwitchRow* settingsSwitchRow(ui::IndexPath ip) {
    // Bounds-checks the row against one table. In the seven-row display table, row 6 gives the
    // idle-timer row, while row 7 or a negative row gives nullptr.
    auto pick = [&](const auto& rows) -> const SwitchRow* {
        return ip.row >= 0 && size_t(ip.row) < rows.size() ? &rows[size_t(ip.row)] : nullptr;
    };
    // The sections without switches (info, audio mode, other apps) and any unknown section fall
    // through to nullptr.
    switch (ip.section) {
        case TVC::kSectionDisplay:
            return pick(kDisplayRows);
        case TVC::kSectionImportExport:
            return pick(kImportExportRows);
        case TVC::kSectionTransport:
            return pick(kTransportRows);
        case TVC::kSectionPersist:
            return pick(kPersistRows);
        default:
            return nullptr;
    }
}

// The main bundle's text for a key, with an empty default and no log line.
std::string settingsBundleString(const char* key) {
    return fnd::Bundle::main().localizedString(key, "");
}

const std::array<std::string, TVC::kNumSections>& settingsSectionTitles() {
    // Built once, on the first call, from the bundle's strings. The array is allocated and never
    // destroyed, so the returned reference stays valid even during static destruction. The titles
    // are not rebuilt afterwards.
    static const std::array<std::string, TVC::kNumSections>& titles = *new std::array<std::string, TVC::kNumSections>([] {
        // The index order must match the section constants, because titleForHeader indexes this
        // array by section number.
        const char* keys[TVC::kNumSections] = {"SECTION_TITLE_INFO",       "SECTION_TITLE_DISPLAY",
                                               "SECTION_TITLE_AUDIO_MODE", "SECTION_TITLE_IMPORT_EXPORT",
                                               "SECTION_TITLE_TRANSPORT",  "SECTION_TITLE_PERSIST",
                                               "SECTION_TITLE_OTHER_APPS"};
        std::array<std::string, TVC::kNumSections> out;
        for (int i = 0; i < TVC::kNumSections; ++i) out[size_t(i)] = settingsBundleString(keys[i]);
        return out;
    }());
    return titles;
}

// The height of a status bar above the screen's content: the desktop has none.
constexpr double kSettingsStatusBarHeight = 0;

}  // namespace

// Only switch rows have a key; info, audio-mode and link rows give nullopt.
std::optional<std::string> ToolsViewController::keyForRow(ui::IndexPath ip) {
    if (const SwitchRow* row = settingsSwitchRow(ip)) return row->key;
    return std::nullopt;
}

// Gives the same row's string ID, under the same rule as keyForRow.
std::optional<std::string> ToolsViewController::stringIDForRow(ui::IndexPath ip) {
    if (const SwitchRow* row = settingsSwitchRow(ip)) return row->stringID;
    return std::nullopt;
}

// ------------------------------------------------------------------ the view

void ToolsViewController::loadView() {
    fnd::log(fnd::LogLevel::Notice, "ToolsViewController.loadView");
    ui::ViewController::loadView();
    ui::View& root = *viewIfLoaded();
    ui::Rect bounds = root.bounds();

    bool pad = fnd::Device::current().userInterfaceIdiom() == fnd::UserInterfaceIdiom::Pad;
    // Because the status-bar height is 0, top is 0 on every idiom: the bar sits at the very top
    // and the table starts at NavigationBar::kHeight.
    double top = pad ? 0 : std::min(kSettingsStatusBarHeight, bounds.width());

    navBar_ =
        std::make_shared<ui::NavigationBar>(ui::Rect(0, top, bounds.width(), ui::NavigationBar::kHeight));
    navBar_->setBarStyle(ui::BarStyle::Default);
    navBar_->setBarTintColor(ui::Color::white());
    navBar_->setTranslucent(false);
    navBar_->setTitleColor(ui::Color::black());
    auto item = std::make_shared<ui::NavigationItem>(LocalizedString("SETTINGS_NAV_BAR_TITLE"));
    ui::ImagePtr back = ui::Image::named("Navigation_Left");
    // Template rendering lets the black tint set below colour the arrow; a missing image is passed
    // on as null.
    if (back) back = back->withRenderingMode(ui::Image::RenderingMode::AlwaysTemplate);
    auto done = std::make_shared<ui::BarButtonItem>(back, ui::BarButtonItem::Style::Done);
    done->setTintColor(ui::Color::black());
    done->setAccessibilityLabel(LocalizedString("OK"));
    auto me = std::static_pointer_cast<ToolsViewController>(sharedController());
    // The action holds the controller weakly, so a tap after the controller is gone does nothing.
    done->setAction(weakAction(me, &ToolsViewController::onDone));
    item->setLeftBarButtonItem(done);
    navBar_->setItems({item});
    navBar_->setAutoresizingMask(ui::FlexibleWidth);
    root.addSubview(navBar_);

    double tableTop = top + ui::NavigationBar::kHeight;
    // Fills the root below the bar, and the autoresizing mask keeps it filling the root as the
    // root changes size.
    tableView_ = std::make_shared<ui::TableView>(
        ui::Rect(bounds.x(), tableTop, bounds.width(), bounds.height() - tableTop),
        ui::TableView::Style::Grouped);
    tableView_->setAutoresizingMask(ui::FlexibleWidth | ui::FlexibleHeight);
    root.addSubview(tableView_);
}

// After the base, which runs the appearance hooks: once this line is out, whoever watches
// screens has seen the settings go.
void ToolsViewController::viewDidDisappear(bool animated) {
    ui::ViewController::viewDidDisappear(animated);
    fnd::log(fnd::LogLevel::Notice, "ToolsViewController.viewDidDisappear");
}

void ToolsViewController::viewDidLoad() {
    fnd::log(fnd::LogLevel::Notice, "viewDidLoad");
    // Needs navBar_ and tableView_, which loadView creates; it makes this controller their
    // delegate and data source.
    auto me = std::static_pointer_cast<ToolsViewController>(sharedController());
    navBar_->setDelegate(std::static_pointer_cast<ui::NavigationBarDelegate>(me));
    tableView_->setTableDelegate(std::static_pointer_cast<ui::TableViewDelegate>(me));
    tableView_->setDataSource(std::static_pointer_cast<ui::TableViewDataSource>(me));
    ui::NavigationItem* top = navBar_->topItem();
    fnd::logf(fnd::LogLevel::Notice, "m_navBar.topItem %s", top ? top->title().c_str() : "(null)");
    fnd::logf(fnd::LogLevel::Notice, "NUM_SECTIONS: %d", int(kNumSections));
}

// ------------------------------------------------------------------ table contents

int ToolsViewController::numberOfRows(ui::TableView&, int section) {
    // A section outside the range gets no rows, instead of reading past kRowsPerSection.
    return section >= 0 && section < kNumSections ? kRowsPerSection[section] : 0;
}

std::optional<std::string> ToolsViewController::titleForHeader(ui::TableView&, int section) {
    if (section < 0 || section >= kNumSections) return std::nullopt;
    return settingsSectionTitles()[size_t(section)];
}

std::optional<std::string> ToolsViewController::titleForFooter(ui::TableView&, int section) {
    // The last section keeps a little room under it.
    return section == kSectionOtherApps ? "  " : "";
}

std::shared_ptr<ui::TableViewCell> ToolsViewController::cellForRow(ui::TableView&, ui::IndexPath ip) {
    using Cell = ui::TableViewCell;
    // Only info cells use the Value1 style, which provides the detail label that the info rows
    // fill in.
    auto style = ip.section == kSectionInfo ? Cell::Style::Value1 : Cell::Style::Default;
    auto cell = std::make_shared<Cell>(style, "UITableViewCell");
    // A cell outside the table's shape comes back empty. This check also keeps the AudioModeNames
    // index below within kRowsPerSection for that section.
    if (ip.row < 0 || ip.section < 0 || ip.section >= kNumSections || ip.row >= kRowsPerSection[ip.section])
        return cell;

    // Switch rows are handled first, and they take no selection highlight.
    if (const SwitchRow* row = settingsSwitchRow(ip)) {
        setUpBoolCell(*cell, row->stringID, row->action, row->key);
        cell->setSelectionStyle(Cell::SelectionStyle::None);
        return cell;
    }
    switch (ip.section) {
        case kSectionInfo: {
            ui::Label* detail = cell->detailTextLabel();
            switch (ip.row) {
                case 0:
                    cell->textLabel().setText(settingsBundleString("INFO_SUPPORT"));
                    detail->setText(kSupportAddress);
                    break;
                case 1:
                    cell->textLabel().setText(settingsBundleString("INFO_HELP"));
                    detail->setText(settingsBundleString(kHelpHostKey));
                    break;
                case 2:
                    cell->textLabel().setText(settingsBundleString("INFO_APP_STORE"));
                    detail->setText(settingsBundleString("INFO_ADD_REVIEW"));
                    break;
                // Row 3, and any later info row, shows the version and cannot be selected.
                default:
                    cell->textLabel().setText(settingsBundleString("INFO_VERSION"));
                    detail->setText(getAppVersion());
                    cell->setSelectionStyle(Cell::SelectionStyle::None);
                    break;
            }
            break;
        }
        case kSectionAudioMode: {
            cell->textLabel().setText(AudioModeNames()[size_t(ip.row)]);
            // The checkmark goes on the row whose index equals the player's audio mode; with no
            // player, no row is marked.
            auto player = player_.lock();
            bool current = player && player->getAudioMode() == ip.row;
            cell->setAccessoryType(current ? Cell::AccessoryType::Checkmark : Cell::AccessoryType::None);
            break;
        }
        case kSectionOtherApps:
            setUpLinkCell(*cell, "NORVANE", &ToolsViewController::onTryNorvane);
            break;
        default:
            break;
    }
    return cell;
}

// Matches didSelectRow: switch rows and the version row do nothing when tapped, so they never
// highlight.
bool ToolsViewController::shouldHighlightRow(ui::TableView&, ui::IndexPath ip) {
    if (settingsSwitchRow(ip)) return false;
    return !(ip.section == kSectionInfo && ip.row == 3);
}

void ToolsViewController::setUpBoolCell(ui::TableViewCell& cell, const std::string& stringID,
                                        SwitchAction action, const std::string& key) {
    cell.textLabel().setText(LocalizedString(stringID));
    auto control = std::make_shared<ui::Switch>();
    // The switch starts from the stored value, which may be the registered default.
    control->setOn(fnd::UserDefaults::standard().boolForKey(key));
    auto me = std::static_pointer_cast<ToolsViewController>(sharedController());
    control->addTarget(ui::ValueChanged,
                       [weak = std::weak_ptr<ToolsViewController>(me), action](ui::Control& sender) {
                           // The sender is always the switch created here, so the cast holds.
                           if (auto self = weak.lock()) ((*self).*action)(static_cast<ui::Switch&>(sender));
                       });
    // Reads back the label set just above, so the switch is announced with its row's text.
    control->setAccessibilityLabel(cell.textLabel().text());
    cell.setAccessoryView(control);
}

void ToolsViewController::setUpLinkCell(ui::TableViewCell& cell, const std::string& stringID,
                                        TapAction action) {
    cell.textLabel().setText(LocalizedString(stringID));
    ui::ImagePtr image = ui::Image::named("link");
    if (image) image = image->withRenderingMode(ui::Image::RenderingMode::AlwaysTemplate);
    auto accessory = std::make_shared<ui::ImageView>(image);
    accessory->setTintColor(ui::Color::black());
    accessory->setUserInteractionEnabled(true);
    cell.setAccessoryView(accessory);
    auto me = std::static_pointer_cast<ToolsViewController>(sharedController());
    // The recognizer sits on the whole cell, so a tap anywhere on the row calls the action,
    // through a weak reference.
    cell.addGestureRecognizer(std::make_shared<ui::TapGestureRecognizer>(
        [weak = std::weak_ptr<ToolsViewController>(me), action](ui::GestureRecognizer& recognizer) {
            if (auto self = weak.lock()) ((*self).*action)(recognizer);
        }));
}

// ------------------------------------------------------------------ taps on rows

void ToolsViewController::didSelectRow(ui::TableView& table, ui::IndexPath ip) {
    // Info rows 0 to 2 deselect at once and then act; the version row is ignored.
    if (ip.section == kSectionInfo && ip.row >= 0 && ip.row <= 2) {
        table.deselectRow(ip, true);
        if (ip.row == 0) {
            sendSupportMail();
        } else if (ip.row == 1) {
            // The help address is percent-encoded with the query-allowed set before it is opened,
            // while the review address is opened as it is.
            std::string url = fnd::format("%s", kHelpURL);
            openLink(fnd::percentEncode(url, fnd::CharacterSet::urlQueryAllowed()));
        } else {
            openLink(kReviewURL);
        }
        return;
    }
    // Any audio-mode row within range changes the mode.
    if (ip.section == kSectionAudioMode && ip.row >= 0 && ip.row < kRowsPerSection[kSectionAudioMode])
        selectAudioMode(table, ip.row);
}

void ToolsViewController::selectAudioMode(ui::TableView& table, int mode) {
    auto player = player_.lock();
    // Without a player nothing changes, not even the marks.
    if (!player) return;
    // The old mark goes first, so a tap on the marked row leaves it marked.
    if (ui::TableViewCell* old = table.cellForRow({kSectionAudioMode, player->getAudioMode()}))
        old->setAccessoryType(ui::TableViewCell::AccessoryType::None);
    ui::IndexPath ip{kSectionAudioMode, mode};
    table.deselectRow(ip, true);
    // Only cells the table has at the moment are updated; any other row reads the mode afresh in
    // cellForRow.
    if (ui::TableViewCell* cell = table.cellForRow(ip))
        cell->setAccessoryType(ui::TableViewCell::AccessoryType::Checkmark);
    // The mode is set last because the lookup of the old mark above reads getAudioMode; setting it
    // first would clear the new row's mark instead.
    player->setAudioMode(mode);
}

void ToolsViewController::sendSupportMail() {
    // Without a mail account there is only a log line, and the user sees nothing.
    if (!ui::MailComposer::canSendMail()) {
        fnd::log(fnd::LogLevel::Notice, "No email account set up?");
        return;
    }
    auto composer = std::make_shared<ui::MailComposer>();
    auto me = std::static_pointer_cast<ToolsViewController>(sharedController());
    // Makes this controller the one that receives mailComposerDidFinish.
    composer->setDelegate(std::static_pointer_cast<ui::MailComposerDelegate>(me));
    composer->setSubject("Larkspan");
    composer->setToRecipients({kSupportAddress});
    // What the user reads and sends names this computer and its system, not the tablet
    // profile the SDKs see.
    composer->setMessageBody(fnd::format("<br><br>%s<br>%s<br>%s", getAppVersion().c_str(),
                                         getDeviceModel().c_str(), getSystemVersion().c_str()),
                             true);
    presentViewController(composer, true);
}

void ToolsViewController::mailComposerDidFinish(ui::MailComposer& composer, ui::MailComposeResult result,
                                                const std::optional<fnd::Error>& error) {
    fnd::log(fnd::LogLevel::Notice, "mailComposeController didFinishWithResult");
    // Every result except Failed only closes the composer.
    if (result != ui::MailComposeResult::Failed) {
        composer.dismissViewController(true);
        return;
    }
    // A message that did not leave must not look sent: the user hears why, and where to
    // write instead.
    std::string reason = error ? error->localizedDescription() : std::string("The mail program did not take it.");
    std::weak_ptr<ui::ViewController> weak = sharedController();
    // The alert waits until the composer has closed, and it appears only if this controller still
    // exists.
    composer.dismissViewController(true, [weak, reason] {
        if (auto self = weak.lock())
            ShowOKAlert(kMailNotSentTitle,
                        fnd::format("%s\n\nYou can write to %s from your mail program instead.", reason.c_str(),
                                    kSupportAddress),
                        *self);
    });
}

// ------------------------------------------------------------------ switches

bool ToolsViewController::storeSwitch(ui::Switch& sender, const char* key) {
    fnd::UserDefaults& defaults = fnd::UserDefaults::standard();
    defaults.setBool(key, sender.isOn());
    // On disk before the action returns: a setting the user saw change survives the app
    // being killed right afterwards.
    defaults.synchronize();
    // Returns the value read back from the defaults, which the callers pass on to the player.
    return defaults.boolForKey(key);
}

void ToolsViewController::onShowKeyboardChange(ui::Switch& sender) {
    bool on = storeSwitch(sender, settings::kShowKeyboard);
    // The player is held weakly; if it is gone, only the stored value changes.
    if (auto player = player_.lock()) player->showKeyboard(on);
}

void ToolsViewController::onShowVolumeControlChange(ui::Switch& sender) {
    bool on = storeSwitch(sender, settings::kShowVolumeControl);
    if (auto player = player_.lock()) player->showVolumeControl(on);
}

void ToolsViewController::onShowVideoChange(ui::Switch& sender) {
    // Only stored; nothing here updates the pane that is showing now.
    storeSwitch(sender, settings::kShowVideo);
}

void ToolsViewController::onShowBPMChange(ui::Switch& sender) {
    bool on = storeSwitch(sender, settings::kShowBPM);
    // The note appears every time the switch is turned on.
    if (sender.isOn())
        ShowOKAlert(
            "BPM Metadata Required",
            "Note that tempo info will be shown only for tracks that include BPM metadata. BPM metadata can "
            "be added to tracks via most music management software, including iTunes on Mac and PC",
            *this);
    if (auto player = player_.lock()) player->showBPM(on);
}

void ToolsViewController::onShowTrackNumberChange(ui::Switch& sender) {
    bool on = storeSwitch(sender, settings::kShowTrackNumber);
    if (auto player = player_.lock()) player->showTrackNumber(on);
}

void ToolsViewController::onPrecisionTimeChange(ui::Switch& sender) {
    storeSwitch(sender, settings::kShowHighPrecisionTime);
}

void ToolsViewController::onDisableIdleTimerChange(ui::Switch& sender) {
    storeSwitch(sender, settings::kDisableIdleTimer);
    // Applied to the application at once, as well as stored.
    ui::Application::shared().setIdleTimerDisabled(sender.isOn());
}

void ToolsViewController::onUncompressedExportChange(ui::Switch& sender) {
    // This switch and the ones after it only store their value; nothing here acts on them.
    storeSwitch(sender, settings::kUseUncompressedExport);
}
void ToolsViewController::onDemoImportChange(ui::Switch& sender) {
    storeSwitch(sender, settings::kShowDemoImport);
}
void ToolsViewController::onDRMImportChange(ui::Switch& sender) {
    storeSwitch(sender, settings::kShowDRMImport);
}
void ToolsViewController::onPlayPauseOnWaveTapChange(ui::Switch& sender) {
    storeSwitch(sender, settings::kPlayPauseOnWaveTap);
}
void ToolsViewController::onAllowTrackSwitchChange(ui::Switch& sender) {
    storeSwitch(sender, settings::kAllowTrackSwitch);
}
void ToolsViewController::onLimitJumpTimeChange(ui::Switch& sender) {
    storeSwitch(sender, settings::kLimitJumpTime);
}
void ToolsViewController::onAutoEnableLoopChange(ui::Switch& sender) {
    storeSwitch(sender, settings::kAutoEnableLoop);
}
void ToolsViewController::onPersistPlayPosChange(ui::Switch& sender) {
    storeSwitch(sender, settings::kPersistPlayPos);
}
void ToolsViewController::onPersistSpeedChange(ui::Switch& sender) {
    storeSwitch(sender, settings::kPersistSpeed);
}
void ToolsViewController::onPersistPitchChange(ui::Switch& sender) {
    storeSwitch(sender, settings::kPersistPitch);
}
void ToolsViewController::onPersistLoopChange(ui::Switch& sender) {
    storeSwitch(sender, settings::kPersistLoop);
}
void ToolsViewController::onPersistMarkersChange(ui::Switch& sender) {
    storeSwitch(sender, settings::kPersistMarkers);
}
void ToolsViewController::onPersistLastSongChange(ui::Switch& sender) {
    storeSwitch(sender, settings::kPersistLastSong);
}

// ------------------------------------------------------------------ bar and links

void ToolsViewController::onDone() {
    // Does nothing if this controller was not presented.
    if (ui::ViewController* presenter = presentingViewController()) presenter->dismissViewController(true);
}

void ToolsViewController::openLink(const std::string& url) {
    // What this desktop cannot open (no browser, no store for the link) is said, not
    // passed over in silence.
    std::weak_ptr<ui::ViewController> weak = sharedController();
    ui::URLLauncher::open(url, [weak, url](fnd::Status status) {
        // A successful open ends here, with no message.
        if (status) return;
        auto self = weak.lock();
        // No alert is shown once the controller is gone or its view is no longer in a window.
        if (!self || !self->isViewLoaded() || !self->viewIfLoaded()->window()) return;
        ShowOKAlert(kLinkNotOpenedTitle,
                    fnd::format("%s.\n\n%s", status.error().localizedDescription().c_str(), url.c_str()), *self);
    });
}

void ToolsViewController::onTryNorvane(ui::GestureRecognizer&) {
    openLink(kOtherAppURL);
}

std::string ToolsViewController::getAppVersion() {
    std::string version =
        fnd::Bundle::main().objectForInfoDictionaryKey("CFBundleShortVersionString").stringValue();
    // The app's name, a space, then the bundle's short version string.
    return fnd::format("%s %s", "Larkspan", version.c_str());
}

std::string ToolsViewController::getDeviceModel() {
    // Model and system both come from the host machine, feeding the support mail's body.
    return fnd::HostMachine::current().model();
}

std::string ToolsViewController::getSystemVersion() {
    return fnd::HostMachine::current().system();
}

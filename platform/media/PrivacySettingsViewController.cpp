/*
 * Shows a page of permission switches for four services. loadView builds a navigation bar with a
 * Done button and a grouped table below it, and viewDidLoad then makes this controller the bar's
 * delegate and the table's data source, so it must run after loadView has set navBar_ and
 * tableView_. The table then fills one section from kRows through numberOfRows, titleForHeader and
 * cellForRow. Each cell's switch starts from isGranted and, when flipped, logs the change and
 * records it with fnd::PrivacyChoices. switchFor finds a row's switch again through the table, and
 * onDone dismisses the page through its presenter.
 */
#include "platform/media/PrivacySettingsViewController.h"

#include "platform/audio/Session.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"
#include "platform/media/CaptureDevice.h"
#include "platform/media/MediaLibrary.h"
#include "platform/media/PhotoLibrary.h"
#include "platform/ui/BarButtonItem.h"
#include "platform/ui/Label.h"
#include "platform/ui/NavigationItem.h"
#include "platform/ui/Switch.h"
#include "platform/ui/TableViewCell.h"

namespace media {

// Each service asks its own platform layer, and only the fully authorized or granted answer
// counts, so every other status reads as false.
bool PrivacySettingsViewController::isGranted(Service service) {
    switch (service) {
        case Service::MusicLibrary:
            return MediaLibrary::authorizationStatus() == MediaLibrary::AuthorizationStatus::Authorized;
        case Service::Photos:
            return PhotoLibrary::authorization().status() == AccessAuthorization::Status::Authorized;
        case Service::Camera:
            return CaptureDevice::videoAuthorization().status() == AccessAuthorization::Status::Authorized;
        case Service::Microphone:
            return audio::Session::shared().recordPermission() == audio::Session::RecordPermission::Granted;
    }
    // Reached only when service holds a value outside the four named cases, such as a cast
    // integer, and that reads as not granted.
    return false;
}

std::string PrivacySettingsViewController::header() {
    // Tries the display name, then the bundle name, then "the app": with no display name and a
    // bundle name "Viewer" the header is "ALLOW Viewer TO ACCESS".
    std::string name = fnd::Bundle::main().objectForInfoDictionaryKey("CFBundleDisplayName").stringValue();
    if (name.empty()) name = fnd::Bundle::main().objectForInfoDictionaryKey("CFBundleName").stringValue();
    if (name.empty()) name = "the app";
    return "ALLOW " + name + " TO ACCESS";
}

void PrivacySettingsViewController::loadView() {
    // The base class creates the root view, and viewIfLoaded is dereferenced without a check on
    // that basis.
    ui::ViewController::loadView();
    ui::View& root = *viewIfLoaded();
    const ui::Rect bounds = root.bounds();
    // The bar spans the full width at the top, and FlexibleWidth keeps it spanning when the root
    // view resizes.
    navBar_ = std::make_shared<ui::NavigationBar>(ui::Rect(0, 0, bounds.width(), ui::NavigationBar::kHeight));
    navBar_->setBarTintColor(ui::Color::white());
    navBar_->setTranslucent(false);
    navBar_->setTitleColor(ui::Color::black());
    auto item = std::make_shared<ui::NavigationItem>(kTitle);
    // The button's closure holds the controller only weakly, so it does not own it; if the
    // controller is gone by the time Done is tapped, the tap does nothing.
    std::weak_ptr<PrivacySettingsViewController> weak =
        std::static_pointer_cast<PrivacySettingsViewController>(sharedController());
    item->setRightBarButtonItem(std::make_shared<ui::BarButtonItem>("Done", ui::BarButtonItem::Style::Done,
                                                                    [weak](ui::BarButtonItem&) {
                                                                        if (auto self = weak.lock())
                                                                            self->onDone();
                                                                    }));
    navBar_->setItems({item});
    navBar_->setAutoresizingMask(ui::FlexibleWidth);
    root.addSubview(navBar_);
    // The table fills the rest of the root view: with a root height of 600 and a bar height of 44
    // it sits at y 44 with height 556.
    const double top = ui::NavigationBar::kHeight;
    tableView_ = std::make_shared<ui::TableView>(ui::Rect(0, top, bounds.width(), bounds.height() - top),
                                                 ui::TableView::Style::Grouped);
    tableView_->setAutoresizingMask(ui::FlexibleWidth | ui::FlexibleHeight);
    root.addSubview(tableView_);
}

void PrivacySettingsViewController::viewDidLoad() {
    ui::ViewController::viewDidLoad();
    // The controller's own shared pointer is cast to each protocol base; the bar then asks
    // positionForBar and the table asks for rows, cells and headers.
    auto me = std::static_pointer_cast<PrivacySettingsViewController>(sharedController());
    navBar_->setDelegate(std::static_pointer_cast<ui::NavigationBarDelegate>(me));
    tableView_->setDataSource(std::static_pointer_cast<ui::TableViewDataSource>(me));
}

std::optional<std::string> PrivacySettingsViewController::titleForHeader(ui::TableView&, int section) {
    // Only section 0 has a header, and every other section also reports zero rows.
    if (section != 0) return std::nullopt;
    return header();
}

std::shared_ptr<ui::TableViewCell> PrivacySettingsViewController::cellForRow(ui::TableView&,
                                                                             ui::IndexPath ip) {
    auto cell = std::make_shared<ui::TableViewCell>(ui::TableViewCell::Style::Default, "PrivacyRow");
    // An index outside kRows gets a plain empty cell instead of a read past the array: row 4 with
    // kRowCount 4 returns an unfilled cell.
    if (ip.section != 0 || ip.row < 0 || ip.row >= kRowCount) return cell;
    const Row& row = kRows[ip.row];
    cell->textLabel().setText(row.title);
    // Selection is turned off so the switch is the only thing in the row that reacts.
    cell->setSelectionStyle(ui::TableViewCell::SelectionStyle::None);
    auto control = std::make_shared<ui::Switch>();
    // The switch state is read fresh from isGranted each time the table makes this cell.
    control->setOn(isGranted(row.service));
    control->setAccessibilityLabel(row.title);
    // The service is copied into the closure, which captures no controller, so the action still
    // works after this call returns.
    const Service service = row.service;
    control->addTarget(ui::ValueChanged, [service](ui::Control& sender) {
        const bool on = static_cast<ui::Switch&>(sender).isOn();
        fnd::logf(fnd::LogLevel::Notice, "Privacy: %s access %s", fnd::PrivacyChoices::key(service),
                  on ? "granted" : "refused");
        // Records the choice for the service; the switch keeps whatever the user set and does not
        // read isGranted again.
        fnd::PrivacyChoices::setChoice(service, on);
    });
    cell->setAccessoryView(control);
    return cell;
}

// Takes the first row with a matching service and asks the table for its cell in section 0; it
// returns null when there is no table, no matching row, no cell made for that row, or an accessory
// that is not a Switch.
ui::Switch* PrivacySettingsViewController::switchFor(Service service) {
    if (!tableView_) return nullptr;
    for (int i = 0; i < kRowCount; ++i) {
        if (kRows[i].service != service) continue;
        ui::TableViewCell* cell = tableView_->cellForRow({0, i});
        return cell ? dynamic_cast<ui::Switch*>(cell->accessoryView().get()) : nullptr;
    }
    return nullptr;
}

void PrivacySettingsViewController::onDone() {
    // With no presenting controller, Done does nothing.
    if (ui::ViewController* presenter = presentingViewController()) presenter->dismissViewController(true);
}

}  // namespace media

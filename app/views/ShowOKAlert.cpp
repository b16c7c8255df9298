/*
 * Builds an alert-style controller with the title and message unchanged, adds a single localized
 * cancel-style OK action, and presents it animated.
 */
#include "app/views/ShowOKAlert.h"

#include "app/views/LocalizedString.h"
#include "platform/ui/AlertController.h"

void ShowOKAlert(const std::string& title, const std::string& message, ui::ViewController& presenter) {
    auto alert = std::make_shared<ui::AlertController>(title, message, ui::AlertController::Style::Alert);
    alert->addAction(LocalizedString("OK"), ui::AlertAction::Style::Cancel);
    presenter.presentViewController(alert, true);
}

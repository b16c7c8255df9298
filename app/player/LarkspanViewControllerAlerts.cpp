// LarkspanViewController: the screen's alerts.

#include "app/player/LarkspanViewController.h"
#include "app/views/LocalizedString.h"
#include "platform/dispatch/Queue.h"
#include "platform/ui/AlertController.h"
#include "platform/ui/View.h"

void LarkspanViewController::showAlertWithTitle(const std::string& title, const std::string& message,
                                                std::function<void()> completion) {
    auto alert = std::make_shared<ui::AlertController>(title, message, ui::AlertController::Style::Alert);
    alert->addAction(LocalizedStringFromUTF8("OK"), ui::AlertAction::Style::Cancel);
    if (isViewLoaded() && view()->window()) {
        presentViewController(alert, true, std::move(completion));
        return;
    }
    // Asked while the screen is still being set up (the launch's disk-space warning): the
    // alert waits until the screen is in its window, instead of being refused.
    auto weak = std::weak_ptr<ui::ViewController>(sharedController());
    dispatch::Queue::main().async([weak, alert, completion] {
        if (auto self = weak.lock()) self->presentViewController(alert, true, completion);
    });
}

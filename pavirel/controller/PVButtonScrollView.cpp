/*
 * Lets a drag cancel touches on any button; other views get the base answer.
 */
#include "pavirel/controller/PVButtonScrollView.h"

#include "platform/ui/Button.h"

bool PVButtonScrollView::touchesShouldCancelInContentView(ui::View* view) {
    if (dynamic_cast<ui::Button*>(view)) return true;
    return ui::ScrollView::touchesShouldCancelInContentView(view);
}

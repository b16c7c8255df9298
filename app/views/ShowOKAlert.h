#pragma once
// ShowOKAlert — the player's one-button alert: the title and message as given (they are
// not looked up), one cancel-style "OK" button (looked up), presented animated by
// `presenter`.

#include <string>

namespace ui {
class ViewController;
}

void ShowOKAlert(const std::string& title, const std::string& message, ui::ViewController& presenter);

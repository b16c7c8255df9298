#pragma once
// AlertSink — where a feature of the player screen sends what the user must read: a
// failure's alert (held back while another alert is up, as the screen's controller does)
// and a one-time tip. A feature names this instead of the controller.

#include <functional>
#include <string>

class AlertSink {
  public:
    // The title and message as given, one "OK" button.
    virtual void showAlert(const std::string& title, const std::string& message,
                           std::function<void()> completion = {}) = 0;
    // A tip, shown at once over the screen, one "OK" button.
    virtual void showTip(const std::string& title, const std::string& message) = 0;

  protected:
    ~AlertSink() = default;
};

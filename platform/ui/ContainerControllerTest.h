#pragma once
// Test fixture for container view controllers: a key window on the virtual clock, with
// every appearance call of a titled controller logged as "<title>:<callback>".

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/dispatch/VirtualClock.h"
#include "platform/ui/Application.h"
#include "platform/ui/InputSimulator.h"
#include "platform/ui/TouchDispatcher.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

namespace ui {

class ContainerControllerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        hook = ViewController::addAppearanceHook([this](ViewController& c, AppearanceCallback cb, bool) {
            if (!c.title().empty()) log.push_back(c.title() + ":" + appearanceCallbackName(cb));
        });
        window = std::make_shared<Window>(Rect{0, 0, 600, 400});
    }
    void TearDown() override {
        ViewController::removeAppearanceHook(hook);
        ViewController::setRootViewController(*window, nullptr);
        TouchDispatcher::shared().reset();
        Application::shared().setKeyWindow(nullptr);
    }
    // Makes `root` the window's root, the window key and visible, and lets it settle.
    void show(const std::shared_ptr<ViewController>& root) {
        ViewController::setRootViewController(*window, root);
        window->makeKeyAndVisible();
        clock.runUntilIdle();
    }
    // The log since the last call.
    std::vector<std::string> take() { return std::exchange(log, {}); }

    dispatch::VirtualClock clock;
    InputSimulator input{&clock};
    size_t hook = 0;
    std::vector<std::string> log;
    std::shared_ptr<Window> window;
};

}  // namespace ui

// A view that draws nothing and records the message boxes shown through it.
#pragma once

#include "panel_model.h"

#include <mutex>
#include <string>
#include <vector>

class RecordingView : public korvex::ObserverView {
public:
    // Each box as "title|message".
    void messagePopup(const char *title, const char *message) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        popups_.push_back(std::string(title) + "|" + message);
    }
    std::vector<std::string> popups()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return popups_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> popups_;
};

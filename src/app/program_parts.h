#pragma once

#include "ai/ai_processor.h"
#include "analytics/analytics.h"
#include "base/log_callback.h"
#include "ui/parlix_gui.h"

#include <functional>
#include <memory>

namespace ozmi {

// What app/ makes for the layers above it besides the session's back-ends (session_backends.h).

// Makes the AI processor with {make}; none, with a warning on the console, when that throws.
std::unique_ptr<AIProcessor> make_ai_processor(const std::function<std::unique_ptr<AIProcessor>()>& make);

// The program's processor on {database}, with the default options, reporting through {log}, where what it says
// while it is made waits until the main window shows it.
std::unique_ptr<AIProcessor> make_ai_processor(Database& database, LogCallback& log);

// The main window's usage events, each sent through {analytics}, which outlives the window.
ParlixGUI::AnalyticsParts analytics_parts(Analytics& analytics);

} // namespace ozmi

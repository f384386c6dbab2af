#include "ui/missing_setting_box.h"

#include "base/console.h"
#include "platform/desktop_opener.h"
#include "platform/termination_signal.h"
#include "base/settings.h"

#include <QMessageBox>
#include <QPushButton>

#include <chrono>
#include <future>
#include <iostream>

namespace ozmi {

void show_missing_setting_box(const QString& text, const std::filesystem::path& settings_file) {
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Ozmi"), text);
    box.setObjectName(QStringLiteral("missing_setting_box"));
    std::error_code error;
    const bool exists = std::filesystem::exists(settings_file, error);
    QPushButton* const file_button = box.addButton(
        exists ? QStringLiteral("&Open the settings file") : QStringLiteral("&Create the settings file"),
        QMessageBox::AcceptRole);
    file_button->setObjectName(QStringLiteral("settings_file_button"));
    // Enter and Escape only dismiss: a file is written on purpose, by the button or its Alt shortcut.
    box.setDefaultButton(box.addButton(QMessageBox::Close));
    {
        // Requests to end the program are held back until the main window exists; while the box waits for the
        // user, such a request closes it, and start-up then ends as it would have.
        const TerminationSignal termination([&box] { box.reject(); });
        box.exec();
    }
    if (box.clickedButton() != file_button)
        return;

    try {
        if (create_settings_file(settings_file))
            print_line("Wrote the settings file " + settings_file.string() +
                       " with every setting commented out. Put the speech key in it and start Ozmi again.");
    } catch (const std::filesystem::filesystem_error& failure) {
        std::cerr << "Could not write the settings file " << settings_file.string() << ": "
                  << failure.code().message() << std::endl;
        return;
    }
    // Whatever the user has chosen for text files. The path as it is, absolute: a file address would need every
    // '%' and blank of it escaped for the opener to find the file again.
    std::future<ToolResult> opened =
        open_with_desktop(system_tool_runner(), std::filesystem::absolute(settings_file, error).string());
    // Start-up ends after this. An opener that is still running has started the editor and waits for it; one that
    // ended has said whether it found an editor.
    if (opened.wait_for(std::chrono::seconds(10)) == std::future_status::ready && !desktop_opened(opened.get()))
        std::cerr << "Could not open " << settings_file.string() << " in an editor: open it yourself." << std::endl;
}

} // namespace ozmi

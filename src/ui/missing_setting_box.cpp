#include "ui/missing_setting_box.h"

#include "base/console.h"
#include "platform/termination_signal.h"
#include "base/settings.h"

#include <QDesktopServices>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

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
    // xdg-open on X11 desktops, the shell's own opener elsewhere: whatever the user has chosen for text files.
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(settings_file.string()))))
        std::cerr << "Could not open " << settings_file.string() << " in an editor: open it yourself." << std::endl;
}

} // namespace ozmi

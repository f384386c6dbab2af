#pragma once

#include <QWidget>

#include <functional>

namespace ozmi {

// The program's top-level window. A close request from the window system (the title-bar button, Alt+F4, a
// task bar's Close) goes to the close hook instead of closing the window, so that closing quits the program.
class RootWindow : public QWidget {
    Q_OBJECT

public:
    static constexpr int INITIAL_X = 50;
    static constexpr int INITIAL_Y = 50;

    explicit RootWindow(QWidget* parent = nullptr);

    // Replaces whatever close handling was set before.
    void set_close_hook(std::function<void()> hook);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    std::function<void()> close_hook_;
};

} // namespace ozmi

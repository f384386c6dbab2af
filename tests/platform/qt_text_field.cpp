// A window with one text field, for the tests that type into a real Qt program. It writes the field's text to
// FILE after every change, one line per Enter to FILE.enter, the sum of the wheel's angle to FILE.wheel, and
// "in" or "out" to FILE.focus whenever the field gains or loses the keyboard focus.
// Usage: ozmi_qt_text_field FILE TITLE

#include <QApplication>
#include <QFile>
#include <QFocusEvent>
#include <QLineEdit>
#include <QSaveFile>
#include <QWheelEvent>

namespace {

void write_atomically(const QString& path, const QByteArray& data) {
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly)) {
        file.write(data);
        file.commit();
    }
}

class Field : public QLineEdit {
public:
    explicit Field(QString path) : path_(std::move(path)) {
        connect(this, &QLineEdit::textChanged, this,
                [this](const QString& text) { write_atomically(path_, text.toUtf8()); });
        connect(this, &QLineEdit::returnPressed, this, [this] {
            QFile file(path_ + QStringLiteral(".enter"));
            if (file.open(QIODevice::Append))
                file.write("enter\n");
        });
    }

protected:
    // Written once Qt itself has handled the focus change, not when the X server moved it: the keys that follow
    // reach this field, so a test can wait for "in" before it types.
    void focusInEvent(QFocusEvent* event) override {
        QLineEdit::focusInEvent(event);
        write_atomically(path_ + QStringLiteral(".focus"), "in");
    }
    void focusOutEvent(QFocusEvent* event) override {
        QLineEdit::focusOutEvent(event);
        write_atomically(path_ + QStringLiteral(".focus"), "out");
    }
    void wheelEvent(QWheelEvent* event) override {
        wheel_ += event->angleDelta().y();
        write_atomically(path_ + QStringLiteral(".wheel"), QByteArray::number(wheel_));
        event->accept();
    }

private:
    QString path_;
    int wheel_ = 0;
};

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 3)
        return 2;
    Field field(QString::fromLocal8Bit(argv[1]));
    field.setWindowTitle(QString::fromLocal8Bit(argv[2]));
    field.setObjectName(QStringLiteral("field"));
    field.resize(600, 200);
    field.move(300, 300);
    field.show();
    return app.exec();
}

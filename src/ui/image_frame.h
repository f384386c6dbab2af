#pragma once

#include <QPixmap>
#include <QWidget>
#include <string>

namespace ozmi {

// A card: paints a rounded image at its top left over the colour around it, and gives its children the
// card's fill as their background.
class ImageFrame : public QWidget {
    Q_OBJECT

public:
    // {image} must outlive the frame; the image cache guarantees that.
    ImageFrame(QWidget* parent, const QPixmap& image, const char* fill, const char* surround);

    const QPixmap* image() const { return image_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    const QPixmap* image_;
    std::string surround_;
};

} // namespace ozmi

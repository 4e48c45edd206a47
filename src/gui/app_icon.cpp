/*
 * Decodes the embedded PNG files into images ordered by width, which app_icon packs into one
 * QIcon.
 */
#include "gui/app_icon.h"

#include <QPixmap>
#include <algorithm>

#include "embedded.h"

namespace gui {

QList<QImage> app_icon_images() {
    QList<QImage> out;
    for (const char* name : {"icons/16x16.png", "icons/32x32.png", "icons/48x48.png",
                             "icons/64x64.png", "icons/128x128.png", "icons/128x128@2x.png"}) {
        auto png = embedded::file(name);
        if (!png) continue;
        QImage image;
        if (image.loadFromData(reinterpret_cast<const uchar*>(png->data()), int(png->size()),
                               "PNG"))
            out.push_back(image);
    }
    // Compares decoded pixel widths, so the @2x file is not placed by the 128 in its name.
    std::sort(out.begin(), out.end(),
              [](const QImage& a, const QImage& b) { return a.width() < b.width(); });
    return out;
}

QIcon app_icon() {
    QIcon icon;
    // QPixmap needs the QGuiApplication to exist first; the QImage list does not.
    for (const auto& image : app_icon_images()) icon.addPixmap(QPixmap::fromImage(image));
    return icon;
}

}  // namespace gui

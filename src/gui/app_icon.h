// The program's icon in every size it is installed in (16 to 256 px), built
// in: the windows' icon and the status-bar item's pixmaps, so a desktop at
// 2x (or a panel that draws icons at 42 px) picks a size at or above what it
// draws instead of scaling up 32 px.
#pragma once

#include <QIcon>
#include <QImage>
#include <QList>

namespace gui {

// Each built-in size once, smallest first; empty when none decodes.
QList<QImage> app_icon_images();

// The same sizes as one icon.
QIcon app_icon();

}  // namespace gui

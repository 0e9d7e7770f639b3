#pragma once

#include "ui/dialogunits.h"

#include <QSize>
#include <QWidget>

#include <vector>

class QDialog;
class QMenuBar;
class QStatusBar;

namespace kelvor {

// The client area of a resizable window laid out like a dialog template: controls sit at
// their template positions, and the ones anchored here follow the window's right or bottom
// edge (moving with it, or stretching to it) when the window grows.
class TemplateClient : public QWidget {
    Q_OBJECT
public:
    enum Anchor {
        MoveRight = 1,
        MoveDown = 2,
        StretchRight = 4,
        StretchDown = 8,
    };
    // Makes the client of a dialog: menu bar on top, the client in the middle, the status bar
    // at the bottom. It opens at the template's size, which is also the least it shrinks to.
    TemplateClient(QDialog* dialog, QMenuBar* menu, QStatusBar* statusBar, const DialogUnits& du, int width, int height);

    // The widget keeps its template geometry plus what the window has grown by, per anchors.
    void anchor(QWidget* widget, int anchors);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    struct Anchored {
        QWidget* widget;
        QRect placed;
        int anchors;
    };
    QSize m_template;
    std::vector<Anchored> m_anchored;
};

} // namespace kelvor

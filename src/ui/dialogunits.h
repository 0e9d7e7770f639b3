#pragma once

#include <QFont>
#include <QRect>

class QDialog;
class QMenuBar;
class QWidget;

namespace kelvor {

// Dialog templates give positions in dialog units: a quarter of the dialog font's average
// character width horizontally and an eighth of its height vertically.
class DialogUnits {
public:
    explicit DialogUnits(const QFont& font);

    int x(int units) const { return units * m_cx / 4; }
    int y(int units) const { return units * m_cy / 8; }
    QRect rect(int left, int top, int width, int height) const
    {
        return {x(left), y(top), x(width), y(height)};
    }
    void place(QWidget* widget, int left, int top, int width, int height) const;

    int baseWidth() const { return m_cx; }
    int baseHeight() const { return m_cy; }

private:
    int m_cx;
    int m_cy;
};

// Lays a dialog out as its template does: the menu bar on top, then a client area of the
// given size in dialog units, in which the controls are placed by position. The dialog
// takes exactly that size. Returns the client area.
QWidget* fixedDialogClient(QDialog* dialog, QMenuBar* menu, const DialogUnits& du, int width, int height);

// The stand-in for the template font "MS Shell Dlg" at the given size.
QFont dialogFont(int pointSize);

} // namespace kelvor

#pragma once

#include <QString>
#include <QWidget>

namespace kelvor {

// Every control carries its numeric identifier as its object name.
inline void setControlId(QWidget* widget, int id)
{
    widget->setObjectName(QString::number(id));
}

template <typename T = QWidget>
T* control(const QWidget* dialog, int id)
{
    return dialog->findChild<T*>(QString::number(id));
}

} // namespace kelvor

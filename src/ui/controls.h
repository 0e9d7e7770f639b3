#pragma once

#include <QAction>
#include <QMenu>
#include <QString>
#include <QWidget>

namespace kelvor {

// Every control carries its numeric identifier as its object name, and the name a screen
// reader says for it: the text an operator reads on it or beside it.
inline void setControlId(QWidget* widget, int id, const QString& accessibleName)
{
    widget->setObjectName(QString::number(id));
    widget->setAccessibleName(accessibleName);
}

// A menu command, named after its command number.
inline QAction* addCommand(QMenu* menu, const QString& text, int command)
{
    QAction* action = menu->addAction(text);
    action->setObjectName(QString::number(command));
    return action;
}

template <typename T = QWidget>
T* control(const QWidget* dialog, int id)
{
    return dialog->findChild<T*>(QString::number(id));
}

} // namespace kelvor

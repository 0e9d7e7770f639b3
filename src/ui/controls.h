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

// A screen reader says a control's accessible name, and never its caption once it has one.
// A control whose caption changes as the station runs (a channel's name, a status line) is
// therefore named after both, "Channel 1: P011", or after the caption alone where it already
// begins with what the control is ("History: /var/lib/kelvor/…"); `what` alone while it shows
// nothing. `Captioned` is a QLabel or a button; a button's mnemonic marker is not said.
template <typename Captioned>
void setCaption(Captioned* control, const QString& caption, const QString& what)
{
    control->setText(caption);
    QString said;
    for (qsizetype i = 0; i < caption.size(); ++i) {
        if (caption[i] == u'&' && control->inherits("QAbstractButton") && i + 1 < caption.size())
            ++i;
        said += caption[i];
    }
    if (said.isEmpty())
        said = what;
    else if (!said.startsWith(what, Qt::CaseInsensitive))
        said = what + QStringLiteral(": ") + said;
    control->setAccessibleName(said);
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

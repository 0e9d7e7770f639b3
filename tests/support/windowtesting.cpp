/*
 * Gives the window tests a recorded desktop, a fixture holding a station with its main window, and
 * checks that walk a window's widgets or a menu bar's actions and return each keyboard or
 * screen-reader problem as a line of text. DesktopRecorder::install puts lambdas capturing the
 * recorder into a DesktopServices value, which StationFixture then moves into the new CKelvorDlg,
 * so the recorder must outlive the window; as a member declared before the window it is destroyed
 * after it. The fixture's openServer goes through the window's port field and open button, as a
 * user would.
 */
#include "windowtesting.h"

#include "ui/controls.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QAccessible>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>

namespace kelvor::test {

void DesktopRecorder::install(DesktopServices& services)
{
    services.messageHook = [this](const QString& text, MessageIcon icon) {
        messages.push_back({text, icon});
    };
    // whileFileDialogOpen runs before an answer is taken, so whatever it does happens while the
    // window waits on the dialog; with no answer queued the dialog counts as cancelled.
    services.fileDialogHook = [this](const FileDialogRequest& request) -> std::optional<QString> {
        fileRequests.push_back(request);
        if (whileFileDialogOpen)
            whileFileDialogOpen();
        if (fileAnswers.empty())
            return std::nullopt;
        // The front is read before pop_front destroys it; a queued nullopt is used up like a path,
        // so the answers {nullopt, "a.csv"} give a cancel, then a.csv.
        const bool cancel = !fileAnswers.front().has_value();
        const QString path = cancel ? QString() : *fileAnswers.front();
        fileAnswers.pop_front();
        if (cancel)
            return std::nullopt;
        return path;
    };
}

QStringList DesktopRecorder::texts() const
{
    QStringList result;
    for (const ShownMessage& m : messages)
        result.append(m.text);
    return result;
}

StationFixture::StationFixture(const std::function<void(StationConfig&)>& adjust)
    : TestStation(adjust)
{
    DesktopServices services;
    desktop.install(services);
    m_dlg = std::make_unique<CKelvorDlg>(station(), std::move(services));
}

StationFixture::~StationFixture()
{
    m_dlg.reset(); // the window goes before the station it shows
}

void StationFixture::setPortText(const QString& text)
{
    control<QLineEdit>(m_dlg.get(), CKelvorDlg::IDC_PORT)->setText(text);
}

quint16 StationFixture::openServer()
{
    // freePort only says the port was free when asked, so another process may take it before the
    // window opens it; up to five tries, each with a fresh port.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const quint16 port = freePort();
        setPortText(QString::number(port));
        // The count before the try lets a failed try's messages be dropped, so a test sees only
        // what the try that worked, or the last one, showed.
        const size_t before = desktop.messages.size();
        m_dlg->OnOpenCloseServer();
        if (station().isOpen())
            return port;
        desktop.messages.resize(before); // lost a race for the port: try another
    }
    return 0;
}

QString shownText(const QString& text)
{
    QString shown;
    // Each '&' with a character after it is skipped and that character kept: "&&Save" gives
    // "&Save", "&Open" gives "Open", and a '&' at the very end stays.
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == u'&' && i + 1 < text.size())
            ++i;
        shown += text[i];
    }
    return shown;
}

namespace {

// Gives the lowered character after the first lone '&', stepping over each "&&" pair: "Save &&
// &Quit" gives 'q'; a null QChar when there is none, as for "A&&B".
QChar mnemonicOf(const QString& text)
{
    for (qsizetype i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == u'&') {
            if (text[i + 1] != u'&')
                return text[i + 1].toLower();
            ++i;
        }
    }
    return {};
}

// Each call has its own map of taken keys, so a clash counts only among the commands of one menu;
// a submenu is checked by recursion, with its action's text as where.
void checkMnemonics(const QList<QAction*>& actions, const QString& where, QStringList& problems)
{
    QMap<QChar, QString> taken;
    for (const QAction* action : actions) {
        if (action->isSeparator())
            continue;
        const QChar key = mnemonicOf(action->text());
        if (key.isNull())
            problems << where + ": \"" + action->text() + "\" has no mnemonic";
        else if (taken.contains(key))
            problems << where + ": \"" + action->text() + "\" and \"" + taken[key] + "\" share one";
        else
            taken[key] = action->text();
        if (action->menu())
            checkMnemonics(action->menu()->actions(), action->text(), problems);
    }
}

// Parts of a composite control (a spin box's line edit, a list's scroll bars) are reached
// through the control.
bool isPartOfAControl(const QWidget* widget)
{
    // Each ancestor is tested before the window check, so a widget whose window is itself a spin
    // box, combo box or scroll area still counts as a part.
    for (const QWidget* p = widget->parentWidget(); p; p = p->parentWidget()) {
        if (qobject_cast<const QAbstractSpinBox*>(p) || qobject_cast<const QComboBox*>(p)
            || qobject_cast<const QAbstractScrollArea*>(p))
            return true;
        if (p->isWindow())
            break;
    }
    return false;
}

} // namespace

QString mnemonicProblems(const QMenuBar* bar)
{
    QStringList problems;
    checkMnemonics(bar->actions(), QStringLiteral("menu bar"), problems);
    return problems.join(u'\n');
}

QStringList keyboardProblems(const QWidget* window)
{
    QStringList problems;
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (w->window() != window || !w->isVisibleTo(window) || isPartOfAControl(w))
            continue;
        const bool control = qobject_cast<QAbstractButton*>(w) || qobject_cast<QLineEdit*>(w)
            || qobject_cast<QAbstractItemView*>(w) || qobject_cast<QComboBox*>(w)
            || qobject_cast<QAbstractSpinBox*>(w);
        if (!control)
            continue;
        const QString what = QString::fromLatin1(w->metaObject()->className()) + u' '
            + (w->objectName().isEmpty() ? QStringLiteral("(unnamed object)") : w->objectName());
        if (!(w->focusPolicy() & Qt::TabFocus))
            problems << what + " cannot be reached with Tab";
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(w);
        if (!accessible || accessible->text(QAccessible::Name).trimmed().isEmpty())
            problems << what + " has no name for a screen reader";
    }
    return problems;
}

QStringList unsaidCaptions(const QWidget* window)
{
    QStringList problems;
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (w->window() != window || !w->isVisibleTo(window))
            continue;
        const auto* label = qobject_cast<QLabel*>(w);
        if (!label)
            continue;
        // A buddy label's text holds the mnemonic's '&', which a screen reader does not say, so it
        // is compared as shown; simplified collapses whitespace and line breaks, and contains lets
        // the name say more than the caption.
        const QString caption = (label->buddy() ? shownText(label->text()) : label->text()).simplified();
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(w);
        if (caption.isEmpty() || !accessible)
            continue;
        const QString name = accessible->text(QAccessible::Name).simplified();
        if (!name.contains(caption))
            problems << QString::fromLatin1(w->metaObject()->className()) + u' ' + w->objectName() + u' '
                    + QStringLiteral("shows \"") + caption + QStringLiteral("\" but is said as \"") + name + u'"';
    }
    return problems;
}

} // namespace kelvor::test

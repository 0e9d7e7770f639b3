#pragma once

#include "alarms/alarmlistmodel.h"
#include "ui/windowcontext.h"

#include <QDialog>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTreeView;

namespace kelvor {

// Who acknowledges an alarm and what they say about it.
struct Acknowledgement {
    QString operatorName;
    QString comment;
};

// Asks for the operator's name (required) and a comment.
class AcknowledgeDialog : public QDialog {
    Q_OBJECT
public:
    // operatorName: the name given last, filled in.
    AcknowledgeDialog(const QString& alarmText, const QString& operatorName = {}, QWidget* parent = nullptr);
    Acknowledgement acknowledgement() const;
    QLineEdit* nameEdit() const { return m_name; }
    QPlainTextEdit* commentEdit() const { return m_comment; }
    QPushButton* okButton() const { return m_ok; }

private:
    QLineEdit* m_name;
    QPlainTextEdit* m_comment;
    QPushButton* m_ok;
};

// The alarm list: a row per borehole with alarms, newest first, each opening onto its level
// and quantity alarms, with "Acknowledge…" (the alarms stay raised) and "Profile" (the borehole
// at its alarm base). Acknowledging a borehole's row acknowledges each of its alarms in force;
// several rows are acknowledged at once under one name, which the next acknowledgement offers.
class AlarmListWindow : public QWidget {
    Q_OBJECT
public:
    AlarmListWindow(alarms::AlarmEngine& engine, alarms::AlarmListModel& model, WindowContext& context,
                    QWidget* parent = nullptr);

    QTreeView* view() const { return m_view; }
    QPushButton* acknowledgeButton() const { return m_acknowledge; }
    QPushButton* profileButton() const { return m_profile; }
    // The row chosen last (invalid: none), an index of the model.
    QModelIndex currentIndex() const;

    // Asks who acknowledges what the text names and why; nothing: the operator cancelled.
    // Shows an AcknowledgeDialog with the session's last operator filled in unless a test puts
    // its answer here.
    std::function<std::optional<Acknowledgement>(const QString& what)> askAcknowledgement;

public slots:
    // Acknowledges the chosen rows (else the current one): a borehole's row, every alarm of it
    // in force; an alarm's row, that alarm.
    void acknowledgeChosen();

signals:
    // The operator asked for the profile of the alarm's borehole.
    void profileRequested(const kelvor::analysis::Borehole& borehole);

private:
    void updateButtons();
    // The chosen rows, as indexes of the model's first column.
    QModelIndexList chosenRows() const;

    alarms::AlarmEngine& m_engine;
    alarms::AlarmListModel& m_model;
    WindowContext& m_context;
    QTreeView* m_view;
    QPushButton* m_acknowledge;
    QPushButton* m_profile;
    QLabel* m_summary;
};

} // namespace kelvor

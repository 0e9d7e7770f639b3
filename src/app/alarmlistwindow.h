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
class QTableView;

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
    AcknowledgeDialog(const QString& alarmText, QWidget* parent = nullptr);
    Acknowledgement acknowledgement() const;
    QLineEdit* nameEdit() const { return m_name; }
    QPlainTextEdit* commentEdit() const { return m_comment; }
    QPushButton* okButton() const { return m_ok; }

private:
    QLineEdit* m_name;
    QPlainTextEdit* m_comment;
    QPushButton* m_ok;
};

// The alarm list: the alarms in force and those cleared lately, newest first, with
// "Acknowledge…" (the alarm stays raised) and "Profile" (the borehole at its alarm base).
class AlarmListWindow : public QWidget {
    Q_OBJECT
public:
    AlarmListWindow(alarms::AlarmEngine& engine, alarms::AlarmListModel& model, WindowContext& context,
                    QWidget* parent = nullptr);

    QTableView* view() const { return m_view; }
    QPushButton* acknowledgeButton() const { return m_acknowledge; }
    QPushButton* profileButton() const { return m_profile; }
    // The row chosen in the list (-1: none), in the model's rows.
    int currentRow() const;

    // Asks for the acknowledgement of an alarm; nothing: the operator cancelled. Shows an
    // AcknowledgeDialog unless a test puts its answer here.
    std::function<std::optional<Acknowledgement>(const alarms::ActiveAlarm&)> askAcknowledgement;

public slots:
    void acknowledgeCurrent();

signals:
    // The operator asked for the profile of the alarm's borehole.
    void profileRequested(const kelvor::analysis::Borehole& borehole);

private:
    void updateButtons();

    alarms::AlarmEngine& m_engine;
    alarms::AlarmListModel& m_model;
    WindowContext& m_context;
    QTableView* m_view;
    QPushButton* m_acknowledge;
    QPushButton* m_profile;
    QLabel* m_summary;
};

} // namespace kelvor

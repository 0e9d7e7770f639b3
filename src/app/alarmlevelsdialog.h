#pragma once

#include "alarms/levels.h"
#include "ui/windowcontext.h"

#include <QDialog>

#include <array>

class QCheckBox;
class QComboBox;
class QDateTimeEdit;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSpinBox;

namespace kelvor {

// Data Analyst > Alarm levels…: edits the boreholes and levels of alarms.json. Save checks
// every borehole (limits rising from alert to alarm to action, numbers of 0 or more, a valid
// range of sensors, each borehole once), names the first fault and puts the cursor on it, and
// writes the file whole or not at all. The station reads the file again by itself.
class AlarmLevelsDialog : public QDialog {
    Q_OBJECT
public:
    AlarmLevelsDialog(QString path, WindowContext& context, QWidget* parent = nullptr);

    // Reads the file again into the dialog; false (and a message) when it is refused.
    bool load();
    // Checks and writes; false, with a message, when a value is at fault or the file cannot be
    // written.
    bool save();
    // What the dialog holds now, the borehole being edited included; nothing, with the reason,
    // when a limit is not a number.
    std::optional<alarms::LevelsFile> levels(QString* error = nullptr);
    void setLevels(const alarms::LevelsFile& levels);

    QListWidget* boreholeList() const { return m_list; }
    QPushButton* addButton() const { return m_add; }
    QPushButton* removeButton() const { return m_remove; }
    QPushButton* saveButton() const { return m_save; }
    QLineEdit* collectorEdit() const { return m_collector; }
    QLineEdit* channelEdit() const { return m_channel; }
    QSpinBox* firstSensorBox() const { return m_first; }
    QSpinBox* lastSensorBox() const { return m_last; }
    QLineEdit* limitEdit(alarms::Quantity q, alarms::Severity severity) const { return m_limits[size_t(q)][size_t(severity)]; }

signals:
    void saved(const kelvor::alarms::LevelsFile& levels);

private:
    void buildControls();
    void showBorehole(int index);
    // The form into m_levels[m_current]; false with the reason when a limit is not a number.
    bool takeForm(QString* error, QWidget** at);
    void addBorehole();
    void removeBorehole();
    void focusProblem(const QString& field);
    void updateListItem(int index);
    void updateEnabled();

    QString m_path;
    WindowContext& m_context;
    alarms::LevelsFile m_levels;
    int m_current = -1;

    QListWidget* m_list = nullptr;
    QPushButton* m_add = nullptr;
    QPushButton* m_remove = nullptr;
    QLineEdit* m_collector = nullptr;
    QLineEdit* m_channel = nullptr;
    QComboBox* m_fixed = nullptr;
    QCheckBox* m_reverse = nullptr;
    QCheckBox* m_hasBase = nullptr;
    QDateTimeEdit* m_base = nullptr;
    QSpinBox* m_first = nullptr;
    QSpinBox* m_last = nullptr;
    QSpinBox* m_consecutive = nullptr;
    QLineEdit* m_deadband = nullptr;
    QLineEdit* m_rateWindow = nullptr;
    QCheckBox* m_hasInterval = nullptr;
    QLineEdit* m_interval = nullptr;
    std::array<std::array<QLineEdit*, alarms::kSeverityCount>, alarms::kQuantityCount> m_limits{};
    QPushButton* m_save = nullptr;
    QPushButton* m_close = nullptr;
    QLabel* m_status = nullptr;
};

} // namespace kelvor

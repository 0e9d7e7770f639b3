#include "alarmlistwindow.h"

#include "analysiswidgets.h"
#include "alarms/palette.h"
#include "ui/controls.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

namespace kelvor {

using alarms::AlarmListModel;
using alarms::Severity;
using alarms::Tone;

namespace {

// Colours the rows in force by level; cleared rows stay plain.
class LevelColours : public QIdentityProxyModel {
public:
    using QIdentityProxyModel::QIdentityProxyModel;
    QVariant data(const QModelIndex& index, int role) const override
    {
        if (role != Qt::BackgroundRole)
            return QIdentityProxyModel::data(index, role);
        if (!QIdentityProxyModel::data(index, AlarmListModel::ActiveRole).toBool())
            return {};
        // The levels' palette; kinds without a severity (no data, offline) are silence.
        const QVariant severity = QIdentityProxyModel::data(index, AlarmListModel::SeverityRole);
        const Tone tone = severity.isValid() ? alarms::toneOf(Severity(severity.toInt())) : Tone::Silence;
        return QColor::fromRgb(alarms::toneColours(tone).pale);
    }
};

} // namespace

AcknowledgeDialog::AcknowledgeDialog(const QString& alarmText, QWidget* parent)
    : QDialog(parent)
{
    setWindowTitle(tr("Acknowledge alarm"));
    setObjectName(QStringLiteral("acknowledgeDialog"));
    auto* what = new QLabel(alarmText, this);
    what->setWordWrap(true);
    m_name = new QLineEdit(this);
    m_name->setObjectName(QStringLiteral("operatorName"));
    nameControl(m_name, tr("Operator"), tr("The name of the operator who acknowledges the alarm"));
    m_comment = new QPlainTextEdit(this);
    m_comment->setObjectName(QStringLiteral("comment"));
    m_comment->setTabChangesFocus(true);
    nameControl(m_comment, tr("Comment"), tr("What was seen or done; kept in the alarm journal"));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    m_ok = buttons->button(QDialogButtonBox::Ok);
    m_ok->setText(tr("&Acknowledge"));
    m_ok->setEnabled(false);
    nameControl(m_ok, tr("Acknowledge"), tr("Acknowledge the alarm; it stays raised until the values clear it"));
    nameControl(buttons->button(QDialogButtonBox::Cancel), tr("Cancel"));
    auto* form = new QFormLayout;
    form->addRow(tr("&Operator:"), m_name);
    form->addRow(tr("&Comment:"), m_comment);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(what);
    layout->addLayout(form);
    layout->addWidget(buttons);
    connect(m_name, &QLineEdit::textChanged, this, [this] { m_ok->setEnabled(!m_name->text().trimmed().isEmpty()); });
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

Acknowledgement AcknowledgeDialog::acknowledgement() const
{
    return {m_name->text().trimmed(), m_comment->toPlainText().trimmed()};
}

AlarmListWindow::AlarmListWindow(alarms::AlarmEngine& engine, AlarmListModel& model, WindowContext& context, QWidget* parent)
    : QWidget(parent)
    , m_engine(engine)
    , m_model(model)
    , m_context(context)
{
    setWindowTitle(tr("Alarms"));
    setObjectName(QStringLiteral("alarmListWindow"));
    askAcknowledgement = [this](const alarms::ActiveAlarm& alarm) -> std::optional<Acknowledgement> {
        const QModelIndex at = m_model.index(m_model.rowOf(alarm.id), AlarmListModel::BoreholeColumn);
        AcknowledgeDialog dialog(tr("%1 %2 of %3").arg(alarms::levelName(alarm.key),
                                                        alarms::quantityName(alarm.key.quantity), at.data().toString()),
                                 this);
        if (dialog.exec() != QDialog::Accepted)
            return std::nullopt;
        return dialog.acknowledgement();
    };

    auto* colours = new LevelColours(this);
    colours->setSourceModel(&m_model);
    m_view = new QTableView(this);
    m_view->setObjectName(QStringLiteral("alarmList"));
    nameControl(m_view, tr("Alarm list"), tr("Alarms in force and those cleared lately, newest first"));
    m_view->setModel(colours);
    m_view->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_view->setSelectionMode(QAbstractItemView::SingleSelection);
    m_view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_view->verticalHeader()->hide();
    m_view->horizontalHeader()->setStretchLastSection(true);
    m_view->setTabKeyNavigation(false); // Tab leaves the list for the buttons

    m_acknowledge = new QPushButton(tr("&Acknowledge…"), this);
    m_acknowledge->setObjectName(QStringLiteral("acknowledge"));
    nameControl(m_acknowledge, tr("Acknowledge"), tr("Acknowledge the chosen alarm with your name and a comment"));
    m_profile = new QPushButton(tr("&Profile"), this);
    m_profile->setObjectName(QStringLiteral("showProfile"));
    nameControl(m_profile, tr("Profile"), tr("Show the borehole's profile at its alarm base, with its limits"));
    m_summary = new QLabel(this);
    m_summary->setObjectName(QStringLiteral("alarmSummary"));
    m_summary->setAccessibleName(tr("Alarms in force"));

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_summary, 1);
    buttons->addWidget(m_acknowledge);
    buttons->addWidget(m_profile);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_view, 1);
    layout->addLayout(buttons);
    chainTabOrder({m_view, m_acknowledge, m_profile});

    connect(m_acknowledge, &QPushButton::clicked, this, &AlarmListWindow::acknowledgeCurrent);
    connect(m_profile, &QPushButton::clicked, this, [this] {
        if (const AlarmListModel::Row* row = m_model.rowAt(currentRow()))
            emit profileRequested(row->alarm.key.borehole);
    });
    connect(m_view->selectionModel(), &QItemSelectionModel::currentRowChanged, this, &AlarmListWindow::updateButtons);
    connect(&m_model, &QAbstractItemModel::dataChanged, this, &AlarmListWindow::updateButtons);
    connect(&m_model, &QAbstractItemModel::rowsInserted, this, &AlarmListWindow::updateButtons);
    connect(&m_model, &QAbstractItemModel::rowsRemoved, this, &AlarmListWindow::updateButtons);
    connect(&m_model, &QAbstractItemModel::modelReset, this, &AlarmListWindow::updateButtons);
    updateButtons();
    resize(fontMetrics().averageCharWidth() * 130, fontMetrics().height() * 24);
}

int AlarmListWindow::currentRow() const
{
    const QModelIndex current = m_view->selectionModel()->currentIndex();
    return current.isValid() ? current.row() : -1;
}

void AlarmListWindow::updateButtons()
{
    const AlarmListModel::Row* row = m_model.rowAt(currentRow());
    m_acknowledge->setEnabled(row && !row->cleared);
    m_profile->setEnabled(row != nullptr);
    const size_t active = m_engine.activeAlarms().size();
    setCaption(m_summary, active == 0 ? tr("No alarm in force.") : tr("%n alarm(s) in force.", nullptr, int(active)),
               tr("Alarms in force"));
}

void AlarmListWindow::acknowledgeCurrent()
{
    const AlarmListModel::Row* row = m_model.rowAt(currentRow());
    if (!row || row->cleared)
        return;
    const alarms::ActiveAlarm alarm = row->alarm;
    const std::optional<Acknowledgement> answer = askAcknowledgement(alarm);
    if (!answer)
        return;
    QString error;
    if (!m_engine.acknowledge(alarm.id, answer->operatorName, answer->comment, &error))
        m_context.desktop.showMessage(this, error, MessageIcon::Warning);
}

} // namespace kelvor

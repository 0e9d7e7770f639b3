/*
 * Shows the alarm list model in a tree, with borehole rows at the top level and their alarms as
 * child rows, and lets the operator acknowledge them. LevelColours sits between the model and the
 * view to tint rows in force by their tone. AcknowledgeDialog asks for a name and a comment
 * through askAcknowledgement. chosenRows and currentIndex feed both updateButtons, which follows
 * every selection and model change, and acknowledgeChosen, which hands boreholes and single alarms
 * to the AlarmEngine and remembers the operator's name in the window context when every part
 * succeeds.
 */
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
#include <QTreeView>
#include <QVBoxLayout>

namespace kelvor {

using alarms::AlarmListModel;
using alarms::Severity;
using alarms::Tone;

namespace {

// Colours the rows in force by level (a borehole's row by its driving alarm); cleared rows
// stay plain.
class LevelColours : public QIdentityProxyModel {
public:
    using QIdentityProxyModel::QIdentityProxyModel;
    QVariant data(const QModelIndex& index, int role) const override
    {
        // Only the background is altered; every other role passes straight through to the list
        // model.
        if (role != Qt::BackgroundRole)
            return QIdentityProxyModel::data(index, role);
        // An empty QVariant leaves the view's default background, so cleared rows stay plain.
        if (!QIdentityProxyModel::data(index, AlarmListModel::ActiveRole).toBool())
            return {};
        // The levels' palette; kinds without a severity (no data, offline) are silence.
        const QVariant severity = QIdentityProxyModel::data(index, AlarmListModel::SeverityRole);
        // A row without SeverityRole data takes the pale colour of the Silence tone.
        const Tone tone = severity.isValid() ? alarms::toneOf(Severity(severity.toInt())) : Tone::Silence;
        return QColor::fromRgb(alarms::toneColours(tone).pale);
    }
};

} // namespace

AcknowledgeDialog::AcknowledgeDialog(const QString& alarmText, const QString& operatorName, QWidget* parent)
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
    // Tab moves on to the buttons instead of typing a tab into the comment.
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
    // Acknowledge is enabled only while the name holds more than spaces. It is connected before
    // setText, so a name passed in enables the button at once.
    connect(m_name, &QLineEdit::textChanged, this, [this] { m_ok->setEnabled(!m_name->text().trimmed().isEmpty()); });
    m_name->setText(operatorName);
    if (!operatorName.isEmpty())
        m_comment->setFocus(); // the name is there: what was seen is what is left to say
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

// Both the name and the comment are trimmed.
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
    // The window goes through askAcknowledgement instead of the dialog. By default it runs a modal
    // AcknowledgeDialog with the remembered operator name, and returns nothing on Cancel.
    askAcknowledgement = [this](const QString& what) -> std::optional<Acknowledgement> {
        AcknowledgeDialog dialog(what, m_context.operatorName, this);
        if (dialog.exec() != QDialog::Accepted)
            return std::nullopt;
        return dialog.acknowledgement();
    };

    // The view shows the proxy, so the indexes it hands out are proxy indexes whose data reads
    // forward to m_model.
    auto* colours = new LevelColours(this);
    colours->setSourceModel(&m_model);
    m_view = new QTreeView(this);
    m_view->setObjectName(QStringLiteral("alarmList"));
    nameControl(m_view, tr("Alarm list"),
                tr("Boreholes with alarms in force or cleared lately, newest first; expand a row for its alarms"));
    m_view->setModel(colours);
    m_view->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_view->setUniformRowHeights(true);
    m_view->setAllColumnsShowFocus(true);
    m_view->header()->setStretchLastSection(true);
    m_view->setTabKeyNavigation(false); // Tab leaves the list for the buttons

    m_acknowledge = new QPushButton(tr("&Acknowledge…"), this);
    m_acknowledge->setObjectName(QStringLiteral("acknowledge"));
    nameControl(m_acknowledge, tr("Acknowledge"),
                tr("Acknowledge the chosen rows with your name and a comment: a borehole's row, each of its alarms in force"));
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

    connect(m_acknowledge, &QPushButton::clicked, this, &AlarmListWindow::acknowledgeChosen);
    connect(m_profile, &QPushButton::clicked, this, [this] {
        // Only the current row is used; nothing is emitted when that row has no BoreholeRole data.
        const QVariant borehole = currentIndex().data(AlarmListModel::BoreholeRole);
        if (borehole.isValid())
            emit profileRequested(borehole.value<analysis::Borehole>());
    });
    // Following the current row, the selection and every change to model rows or data keeps the
    // buttons and the summary current.
    connect(m_view->selectionModel(), &QItemSelectionModel::currentRowChanged, this, &AlarmListWindow::updateButtons);
    connect(m_view->selectionModel(), &QItemSelectionModel::selectionChanged, this, &AlarmListWindow::updateButtons);
    connect(&m_model, &QAbstractItemModel::dataChanged, this, &AlarmListWindow::updateButtons);
    connect(&m_model, &QAbstractItemModel::rowsInserted, this, &AlarmListWindow::updateButtons);
    connect(&m_model, &QAbstractItemModel::rowsRemoved, this, &AlarmListWindow::updateButtons);
    connect(&m_model, &QAbstractItemModel::modelReset, this, &AlarmListWindow::updateButtons);
    updateButtons();
    resize(fontMetrics().averageCharWidth() * 150, fontMetrics().height() * 24);
}

QModelIndex AlarmListWindow::currentIndex() const
{
    // The role data read here is taken from column 0, so the current index is moved to the first
    // column of its row.
    const QModelIndex current = m_view->selectionModel()->currentIndex();
    return current.isValid() ? current.siblingAtColumn(0) : QModelIndex();
}

QModelIndexList AlarmListWindow::chosenRows() const
{
    // selectedRows gives column 0 of fully selected rows; when none are selected, the current row
    // stands in, so keyboard focus alone counts as a choice.
    QModelIndexList rows = m_view->selectionModel()->selectedRows();
    if (rows.isEmpty() && currentIndex().isValid())
        rows.append(currentIndex());
    return rows;
}

void AlarmListWindow::updateButtons()
{
    // Acknowledge is enabled when at least one chosen row is in force.
    const QModelIndexList rows = chosenRows();
    m_acknowledge->setEnabled(std::any_of(rows.begin(), rows.end(),
                                          [](const QModelIndex& i) { return i.data(AlarmListModel::ActiveRole).toBool(); }));
    m_profile->setEnabled(currentIndex().isValid());
    // The summary counts the engine's active alarms, not the rows shown.
    const size_t active = m_engine.activeAlarms().size();
    setCaption(m_summary, active == 0 ? tr("No alarm in force.") : tr("%n alarm(s) in force.", nullptr, int(active)),
               tr("Alarms in force"));
}

void AlarmListWindow::acknowledgeChosen()
{
    // Boreholes whose row is chosen, and alarms chosen on their own besides.
    std::vector<analysis::Borehole> boreholes;
    std::vector<quint64> alarmIds;
    QStringList names;
    const QModelIndexList rows = chosenRows();
    // First pass: top-level rows in force become whole boreholes.
    for (const QModelIndex& row : rows) {
        if (!row.data(AlarmListModel::ActiveRole).toBool() || row.parent().isValid())
            continue;
        boreholes.push_back(row.data(AlarmListModel::BoreholeRole).value<analysis::Borehole>());
        names.append(row.data().toString());
    }
    // Second pass: child rows in force become single alarm ids, unless their borehole was already
    // taken whole, so no alarm is sent twice.
    for (const QModelIndex& row : rows) {
        if (!row.data(AlarmListModel::ActiveRole).toBool() || !row.parent().isValid())
            continue;
        const auto borehole = row.data(AlarmListModel::BoreholeRole).value<analysis::Borehole>();
        if (std::find(boreholes.begin(), boreholes.end(), borehole) != boreholes.end())
            continue;
        alarmIds.push_back(row.data(AlarmListModel::AlarmIdRole).value<quint64>());
        names.append(tr("%1 %2 of %3")
                         .arg(row.siblingAtColumn(AlarmListModel::LevelColumn).data().toString(),
                              row.siblingAtColumn(AlarmListModel::QuantityColumn).data().toString(),
                              row.parent().data().toString()));
    }
    if (boreholes.empty() && alarmIds.empty())
        return;
    // Only a lone borehole gets "Every alarm in force of …". For example, one borehole and one
    // alarm of another give "borehole; level quantity of other borehole".
    const QString what = boreholes.size() + alarmIds.size() == 1 && !boreholes.empty()
        ? tr("Every alarm in force of %1").arg(names.front())
        : names.join(QStringLiteral("; "));
    const std::optional<Acknowledgement> answer = askAcknowledgement(what);
    if (!answer)
        return;
    QString error;
    // The borehole call counts as done when it acknowledges at least one alarm; with no boreholes
    // it is skipped.
    bool done = boreholes.empty() || m_engine.acknowledgeBoreholes(boreholes, answer->operatorName, answer->comment, &error) > 0;
    // The call comes before && done, so every alarm is tried even after a failure; error keeps the
    // text of the last failure.
    for (const quint64 id : alarmIds)
        done = m_engine.acknowledge(id, answer->operatorName, answer->comment, &error) && done;
    // The trimmed name is remembered only when every part succeeded; otherwise the error is shown.
    if (done)
        m_context.operatorName = answer->operatorName.trimmed();
    else
        m_context.desktop.showMessage(this, error, MessageIcon::Warning);
}

} // namespace kelvor

/*
 * Edits the alarm levels file in a dialog: a list of boreholes on the left, and one form on the
 * right that shows the chosen borehole. m_levels holds every borehole, and m_current holds the
 * index the form belongs to (−1 for none). The list's currentRowChanged drives showBorehole, which
 * writes the form back into the old entry with takeForm before loading the new one. save takes the
 * form, runs checkLevels and then writes the file, stopping at the first failure and moving the
 * cursor to it. Methods that change the list set m_current first, because the list's signals call
 * back into showBorehole.
 */
#include "alarmlevelsdialog.h"

#include "analysiswidgets.h"
#include "ui/controls.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDir>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace kelvor {

using namespace alarms;

// The controls must exist before load, which fills them through setLevels.
AlarmLevelsDialog::AlarmLevelsDialog(QString path, WindowContext& context, QWidget* parent)
    : QDialog(parent)
    , m_path(std::move(path))
    , m_context(context)
{
    setWindowTitle(tr("Alarm levels"));
    setObjectName(QStringLiteral("alarmLevelsDialog"));
    buildControls();
    load();
}

void AlarmLevelsDialog::buildControls()
{
    // Each helper creates a child control with an object name, plus an accessible name and
    // description from nameControl, so tests and assistive tools can find it.
    auto lineEdit = [this](const char* objectName, const QString& name, const QString& description) {
        auto* edit = new QLineEdit(this);
        edit->setObjectName(QLatin1String(objectName));
        nameControl(edit, name, description);
        return edit;
    };
    auto spinBox = [this](const char* objectName, int low, int high, const QString& name, const QString& description) {
        auto* box = new QSpinBox(this);
        box->setObjectName(QLatin1String(objectName));
        box->setRange(low, high);
        nameControl(box, name, description);
        return box;
    };

    m_list = new QListWidget(this);
    m_list->setObjectName(QStringLiteral("boreholes"));
    nameControl(m_list, tr("Boreholes"), tr("The boreholes that have alarm levels"));
    // Caps the list at about 28 average characters, so the form gets the rest of the width.
    m_list->setMaximumWidth(fontMetrics().averageCharWidth() * 28);
    m_add = new QPushButton(tr("A&dd"), this);
    m_add->setObjectName(QStringLiteral("addBorehole"));
    nameControl(m_add, tr("Add borehole"), tr("Add a borehole with the default settings and no limits"));
    m_remove = new QPushButton(tr("Re&move"), this);
    m_remove->setObjectName(QStringLiteral("removeBorehole"));
    nameControl(m_remove, tr("Remove borehole"), tr("Remove the chosen borehole and its levels"));

    m_collector = lineEdit("collector", tr("Collector"), tr("The collector's name as its reports give it"));
    m_channel = lineEdit("channel", tr("Channel"), tr("The channel, such as P001"));
    m_fixed = new QComboBox(this);
    m_fixed->setObjectName(QStringLiteral("fixedEnd"));
    // Each item carries its FixedEnd as int data; showBorehole finds it with findData, and
    // takeForm reads it back with currentData.
    m_fixed->addItem(tr("Bottom"), int(analysis::FixedEnd::Bottom));
    m_fixed->addItem(tr("Top"), int(analysis::FixedEnd::Top));
    nameControl(m_fixed, tr("Fixed end"), tr("The end of the borehole that does not move; sums start there"));
    m_reverse = new QCheckBox(tr("Sensor &1 at the bottom"), this);
    m_reverse->setObjectName(QStringLiteral("reverse"));
    nameControl(m_reverse, tr("Sensor 1 at the bottom"), tr("Reverse the chain: sensor 1 at the bottom of the borehole"));
    m_hasBase = new QCheckBox(tr("B&ase reading at"), this);
    m_hasBase->setObjectName(QStringLiteral("hasBase"));
    nameControl(m_hasBase, tr("Base reading at a time"),
                tr("Displacements against the reading in force at this time; otherwise against the first stored reading"));
    // Starts at the clock's time; showBorehole replaces it with the borehole's base, or with the
    // clock again.
    m_base = new QDateTimeEdit(m_context.clock(), this);
    m_base->setObjectName(QStringLiteral("baseTime"));
    m_base->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    m_base->setCalendarPopup(true);
    nameControl(m_base, tr("Base time"), tr("The base reading is the one in force at this time"));
    // Each spin box only bounds one end to 1..kMaxSensors; whether first and last form a valid
    // range is left to checkLevels on Save.
    m_first = spinBox("firstSensor", 1, kMaxSensors, tr("First sensor judged"), tr("Sensors before it are not judged"));
    m_last = spinBox("lastSensor", 1, kMaxSensors, tr("Last sensor judged"), tr("Sensors after it are not judged"));
    m_consecutive = spinBox("consecutive", 1, 1000, tr("Reports in a row"),
                            tr("How many reports in a row beyond a limit raise it, and within it less the dead band clear it"));
    m_deadband = lineEdit("deadband", tr("Dead band"), tr("A fraction of each limit, such as 0.1 for 10 %"));
    m_rateWindow = lineEdit("rateWindow", tr("Rate window in hours"), tr("The rate is the least-squares slope over this many hours"));
    m_hasInterval = new QCheckBox(tr("E&xpected interval, minutes"), this);
    m_hasInterval->setObjectName(QStringLiteral("hasInterval"));
    nameControl(m_hasInterval, tr("Own expected interval"),
                tr("Raise \"no data\" after this long without a report; otherwise the station's default"));
    m_interval = lineEdit("interval", tr("Expected interval in minutes"), tr("Raise \"no data\" after this long without a report"));

    auto* limitsBox = new QGroupBox(tr("Limits (mm; the rate in mm/day; empty: none)"), this);
    auto* grid = new QGridLayout(limitsBox);
    // Row 0 holds one heading per severity from column 1 onward; column 0 below it holds the
    // quantity names.
    for (int l = 0; l < kSeverityCount; ++l)
        grid->addWidget(new QLabel(severityName(Severity(l)), limitsBox), 0, l + 1);
    // Indexed by q, so the names must follow the order of the Quantity values.
    const std::array<QString, kQuantityCount> rowNames{tr("|Cumulative X|"), tr("|Cumulative Y|"), tr("Resultant"), tr("Rate")};
    for (int q = 0; q < kQuantityCount; ++q) {
        auto* label = new QLabel(rowNames[size_t(q)], limitsBox);
        grid->addWidget(label, q + 1, 0);
        for (int l = 0; l < kSeverityCount; ++l) {
            auto* edit = new QLineEdit(limitsBox);
            // Object names read "<quantity>_<severity>" from quantityName and severityName, one
            // per cell.
            edit->setObjectName(quantityName(Quantity(q)) + u'_' + severityName(Severity(l)));
            edit->setPlaceholderText(tr("none"));
            nameControl(edit, tr("%1 %2 limit").arg(rowNames[size_t(q)], severityName(Severity(l))));
            grid->addWidget(edit, q + 1, l + 1);
            m_limits[size_t(q)][size_t(l)] = edit;
        }
        // The row label is tied to the edit of the first severity in its row.
        label->setBuddy(m_limits[size_t(q)][0]);
    }

    m_save = new QPushButton(tr("&Save"), this);
    m_save->setObjectName(QStringLiteral("save"));
    nameControl(m_save, tr("Save"), tr("Check the levels and write them to alarms.json"));
    m_close = new QPushButton(tr("&Close"), this);
    m_close->setObjectName(QStringLiteral("close"));
    nameControl(m_close, tr("Close"), tr("Close without writing what was not saved"));
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("status"));
    m_status->setAccessibleName(tr("Status"));
    m_status->setWordWrap(true);

    auto* form = new QFormLayout;
    form->addRow(tr("C&ollector:"), m_collector);
    form->addRow(tr("C&hannel:"), m_channel);
    form->addRow(tr("&Fixed end:"), m_fixed);
    form->addRow(QString(), m_reverse);
    // The check box stands as the row's label, so it shares a row with the editor it enables.
    form->addRow(m_hasBase, m_base);
    auto* sensors = new QHBoxLayout;
    sensors->addWidget(m_first);
    sensors->addWidget(new QLabel(tr("to"), this));
    sensors->addWidget(m_last);
    auto* sensorsLabel = new QLabel(tr("S&ensors judged:"), this);
    sensorsLabel->setBuddy(m_first);
    form->addRow(sensorsLabel, sensors);
    form->addRow(tr("Reports in a &row:"), m_consecutive);
    form->addRow(tr("Dead ba&nd (fraction):"), m_deadband);
    form->addRow(tr("Rate &window (hours):"), m_rateWindow);
    form->addRow(m_hasInterval, m_interval);

    auto* listButtons = new QHBoxLayout;
    listButtons->addWidget(m_add);
    listButtons->addWidget(m_remove);
    auto* left = new QVBoxLayout;
    auto* listLabel = new QLabel(tr("&Boreholes"), this);
    listLabel->setBuddy(m_list);
    left->addWidget(listLabel);
    left->addWidget(m_list, 1);
    left->addLayout(listButtons);
    auto* right = new QVBoxLayout;
    right->addLayout(form);
    right->addWidget(limitsBox);
    right->addStretch(1);
    auto* top = new QHBoxLayout;
    top->addLayout(left);
    top->addLayout(right, 1);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(m_status, 1);
    bottom->addWidget(m_save);
    bottom->addWidget(m_close);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top, 1);
    layout->addLayout(bottom);

    // Tab runs from the list and its buttons through the form in order, then through the limit
    // cells row by row, then to Save and Close.
    QList<QWidget*> order{m_list, m_add, m_remove, m_collector, m_channel, m_fixed, m_reverse, m_hasBase, m_base,
                          m_first, m_last, m_consecutive, m_deadband, m_rateWindow, m_hasInterval, m_interval};
    for (const auto& row : m_limits)
        for (QLineEdit* edit : row)
            order.append(edit);
    order << m_save << m_close;
    chainTabOrder(order);
    // Enter in any edit presses Save.
    m_save->setDefault(true);

    connect(m_list, &QListWidget::currentRowChanged, this, &AlarmLevelsDialog::showBorehole);
    connect(m_add, &QPushButton::clicked, this, &AlarmLevelsDialog::addBorehole);
    connect(m_remove, &QPushButton::clicked, this, &AlarmLevelsDialog::removeBorehole);
    connect(m_save, &QPushButton::clicked, this, &AlarmLevelsDialog::save);
    connect(m_close, &QPushButton::clicked, this, &QDialog::reject);
    // These only follow the check boxes; updateEnabled also keeps both editors off while no
    // borehole is chosen.
    connect(m_hasBase, &QCheckBox::toggled, m_base, &QWidget::setEnabled);
    connect(m_hasInterval, &QCheckBox::toggled, m_interval, &QWidget::setEnabled);
    // textEdited fires on typing but not on setText, so loading a borehole in showBorehole writes
    // nothing back. Typing updates the entry and its list text at once.
    for (QLineEdit* name : {m_collector, m_channel})
        connect(name, &QLineEdit::textEdited, this, [this] {
            if (m_current < 0)
                return;
            m_levels.boreholes[size_t(m_current)].borehole = {m_collector->text(), m_channel->text()};
            updateListItem(m_current);
        });
}

// When the file is refused, the message names the native path and the reason, and the dialog is
// left with no boreholes. On success the first borehole is shown.
bool AlarmLevelsDialog::load()
{
    LevelsError error;
    const std::optional<LevelsFile> levels = readLevelsFile(m_path, &error);
    if (!levels) {
        m_context.desktop.showMessage(this, tr("%1 is refused: %2").arg(QDir::toNativeSeparators(m_path), error.text()),
                                      MessageIcon::Warning);
        setLevels({});
        return false;
    }
    setLevels(*levels);
    return true;
}

void AlarmLevelsDialog::setLevels(const LevelsFile& levels)
{
    m_levels = levels;
    // Set to −1 before clearing, so the currentRowChanged signals from clear and setCurrentRow
    // reach showBorehole with no form to take into entries that were just replaced.
    m_current = -1;
    m_list->clear();
    for (size_t i = 0; i < m_levels.boreholes.size(); ++i) {
        m_list->addItem(QString());
        updateListItem(int(i));
    }
    // Selecting row 0 shows the first borehole through currentRowChanged.
    m_list->setCurrentRow(m_levels.boreholes.empty() ? -1 : 0);
    // With an empty list the row is already −1, so no row change need come; the form is blanked
    // and disabled directly.
    if (m_levels.boreholes.empty())
        showBorehole(-1);
}

void AlarmLevelsDialog::updateListItem(int index)
{
    const Borehole& b = m_levels.boreholes[size_t(index)].borehole;
    // A borehole with both names empty shows as "(new borehole)"; any other shows its collector
    // and channel joined by a space.
    const QString text = b.collector.isEmpty() && b.channel.isEmpty() ? tr("(new borehole)") : b.collector + u' ' + b.channel;
    m_list->item(index)->setText(text);
}

// Enables the form only while a borehole is chosen; the list, Add, Save and Close are not touched
// here.
void AlarmLevelsDialog::updateEnabled()
{
    const bool any = m_current >= 0;
    for (QWidget* w : std::initializer_list<QWidget*>{m_remove, m_collector, m_channel, m_fixed, m_reverse, m_hasBase,
                                                      m_first, m_last, m_consecutive, m_deadband, m_rateWindow, m_hasInterval})
        w->setEnabled(any);
    for (const auto& row : m_limits)
        for (QLineEdit* edit : row)
            edit->setEnabled(any);
    // The base time and interval editors also need their check box ticked.
    m_base->setEnabled(any && m_hasBase->isChecked());
    m_interval->setEnabled(any && m_hasInterval->isChecked());
}

// The form is taken only while m_current names an existing entry, and with no error outlet; a
// number field that does not parse leaves that entry's stored value as it was.
void AlarmLevelsDialog::showBorehole(int index)
{
    // What was typed for the borehole left behind is kept; it is checked on Save.
    if (m_current >= 0 && m_current < int(m_levels.boreholes.size()))
        takeForm(nullptr, nullptr);
    // Any index outside the list, such as the −1 of an emptied list, shows the defaults of a fresh
    // BoreholeLevels.
    m_current = index >= 0 && index < int(m_levels.boreholes.size()) ? index : -1;
    const BoreholeLevels b = m_current >= 0 ? m_levels.boreholes[size_t(m_current)] : BoreholeLevels{};
    m_collector->setText(b.borehole.collector);
    m_channel->setText(b.borehole.channel);
    m_fixed->setCurrentIndex(m_fixed->findData(int(b.chain.fixedEnd)));
    m_reverse->setChecked(b.chain.reverse);
    m_hasBase->setChecked(b.baseMs.has_value());
    // Without a base, the editor shows the clock's time with the box unticked, so ticking it
    // starts from now.
    m_base->setDateTime(b.baseMs ? QDateTime::fromMSecsSinceEpoch(*b.baseMs) : m_context.clock());
    m_first->setValue(b.firstSensor);
    m_last->setValue(b.lastSensor);
    m_consecutive->setValue(b.consecutive);
    m_deadband->setText(numberText(b.deadband));
    m_rateWindow->setText(numberText(b.rateWindowHours));
    m_hasInterval->setChecked(b.expectedIntervalMinutes.has_value());
    m_interval->setText(b.expectedIntervalMinutes ? numberText(*b.expectedIntervalMinutes) : QString());
    // A limit that is not set shows as an empty cell, so the "none" placeholder appears.
    for (int q = 0; q < kQuantityCount; ++q)
        for (int l = 0; l < kSeverityCount; ++l) {
            const std::optional<double> v = b.limit(Quantity(q), Severity(l));
            m_limits[size_t(q)][size_t(l)]->setText(v ? numberText(*v) : QString());
        }
    updateEnabled();
}

// Writes every control into m_levels[m_current]. A number field that does not parse keeps its old
// value; the first such field sets ok to false and fills error and at, and later ones are only
// skipped. Unticked base and interval options, and empty limit cells, reset their values to none.
bool AlarmLevelsDialog::takeForm(QString* error, QWidget** at)
{
    // With no borehole chosen there is nothing to take, and the call succeeds.
    if (m_current < 0)
        return true;
    BoreholeLevels& b = m_levels.boreholes[size_t(m_current)];
    bool ok = true;
    auto number = [&](QLineEdit* edit, const QString& what) -> std::optional<double> {
        const std::optional<double> v = readNumber(edit->text());
        if (!v && ok) {
            ok = false;
            if (error)
                *error = tr("%1: \"%2\" is not a number").arg(what, edit->text());
            if (at)
                *at = edit;
        }
        return v;
    };
    b.borehole = {m_collector->text(), m_channel->text()};
    b.chain = {analysis::FixedEnd(m_fixed->currentData().toInt()), m_reverse->isChecked()};
    if (!m_hasBase->isChecked()) {
        b.baseMs.reset();
    } else {
        // The editor shows whole seconds: a base time with milliseconds that was not changed keeps them.
        const qint64 shown = m_base->dateTime().toMSecsSinceEpoch();
        // Example: the base is stored at 12:00:00.250 and the editor shows 12:00:00, which reads
        // back as .000. The second is the same, so .250 is kept; if 12:00:05 is picked, the new
        // value replaces it.
        if (!b.baseMs || shown / 1000 != *b.baseMs / 1000)
            b.baseMs = shown;
    }
    b.firstSensor = m_first->value();
    b.lastSensor = m_last->value();
    b.consecutive = m_consecutive->value();
    if (const std::optional<double> v = number(m_deadband, tr("Dead band")))
        b.deadband = *v;
    if (const std::optional<double> v = number(m_rateWindow, tr("Rate window")))
        b.rateWindowHours = *v;
    if (!m_hasInterval->isChecked())
        b.expectedIntervalMinutes.reset();
    else if (const std::optional<double> v = number(m_interval, tr("Expected interval")))
        b.expectedIntervalMinutes = *v;
    for (int q = 0; q < kQuantityCount; ++q)
        for (int l = 0; l < kSeverityCount; ++l) {
            QLineEdit* edit = m_limits[size_t(q)][size_t(l)];
            // A blank or all-space cell means no limit at that level, not an error.
            if (edit->text().trimmed().isEmpty())
                b.limits[size_t(q)][size_t(l)].reset();
            else if (const std::optional<double> v = number(edit, quantityName(Quantity(q)) + u' ' + severityName(Severity(l))))
                b.limits[size_t(q)][size_t(l)] = *v;
        }
    // The names may have changed, so the list text is refreshed.
    updateListItem(m_current);
    return ok;
}

// Only the numbers of the form are checked here; checkLevels is not run, so save may still refuse
// the result.
std::optional<LevelsFile> AlarmLevelsDialog::levels(QString* error)
{
    if (!takeForm(error, nullptr))
        return std::nullopt;
    return m_levels;
}

// takeForm first stores the current borehole. push_back comes before setCurrentRow so that
// showBorehole accepts the new index and shows the default entry.
void AlarmLevelsDialog::addBorehole()
{
    takeForm(nullptr, nullptr);
    m_levels.boreholes.push_back({});
    m_list->addItem(QString());
    updateListItem(m_list->count() - 1);
    m_list->setCurrentRow(m_list->count() - 1);
    m_collector->setFocus();
}

void AlarmLevelsDialog::removeBorehole()
{
    const int index = m_current;
    if (index < 0)
        return;
    m_current = -1; // nothing of the form goes back into the borehole that goes
    // The entry is erased before takeItem, so the row change that follows reaches showBorehole
    // with m_current at −1 and indexes the shortened vector.
    m_levels.boreholes.erase(m_levels.boreholes.begin() + index);
    delete m_list->takeItem(index); // the list shows its new current row
    // With no row left, the form is blanked and disabled here.
    if (m_list->count() == 0)
        showBorehole(-1);
}

// Maps the field name of a checkLevels problem to a control. "levels.<quantity name>" goes to that
// quantity's first limit cell, with mid(7) dropping the "levels." prefix; any unknown field or
// quantity falls back to the collector.
void AlarmLevelsDialog::focusProblem(const QString& field)
{
    QWidget* at = m_collector;
    if (field == u"channel")
        at = m_channel;
    else if (field == u"sensors")
        at = m_first;
    else if (field == u"consecutive")
        at = m_consecutive;
    else if (field == u"deadband")
        at = m_deadband;
    else if (field == u"rate_window_hours")
        at = m_rateWindow;
    else if (field == u"expected_interval_minutes")
        at = m_interval;
    else if (field.startsWith(u"levels."))
        if (const std::optional<Quantity> q = quantityFromName(field.mid(7)))
            at = m_limits[size_t(*q)][0];
    at->setFocus();
}

// The order matters: typed numbers are taken first, so checkLevels judges what is on screen, and
// checkLevels runs before writing, so a refused set never reaches the file.
bool AlarmLevelsDialog::save()
{
    QString error;
    QWidget* at = nullptr;
    if (!takeForm(&error, &at)) {
        m_context.desktop.showMessage(this, error, MessageIcon::Warning);
        if (at)
            at->setFocus();
        return false;
    }
    if (const std::optional<LevelsFileProblem> problem = checkLevels(m_levels)) {
        m_context.desktop.showMessage(this, problem->text(m_levels), MessageIcon::Warning);
        // Selecting the faulty borehole shows it through showBorehole before focus moves to the
        // field.
        m_list->setCurrentRow(int(problem->index));
        focusProblem(problem->problem.field);
        return false;
    }
    if (!writeLevelsFile(m_path, m_levels, &error)) {
        m_context.desktop.showMessage(this, error, MessageIcon::Error);
        return false;
    }
    // The status line gives the native path and the clock's local time of the save.
    setCaption(m_status, tr("Saved to %1 at %2.").arg(QDir::toNativeSeparators(m_path), localTimeText(m_context.clock().toMSecsSinceEpoch())),
               tr("Status"));
    // Emitted only after a successful write, carrying what was written.
    emit saved(m_levels);
    return true;
}

} // namespace kelvor

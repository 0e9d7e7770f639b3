#include "analysiswidgets.h"

#include "platform/textfile.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <qcustomplot.h>

namespace kelvor {

using namespace analysis;

RedrawCoalescer::RedrawCoalescer(std::function<void()> redraw, int minIntervalMs, QObject* parent)
    : QObject(parent)
    , m_redraw(std::move(redraw))
    , m_minIntervalMs(minIntervalMs)
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        m_sinceLast.start();
        m_redraw();
    });
}

void RedrawCoalescer::request()
{
    if (m_timer.isActive())
        return; // the redraw already due will show this report too
    const qint64 since = m_sinceLast.isValid() ? m_sinceLast.elapsed() : m_minIntervalMs;
    m_timer.start(static_cast<int>(std::max<qint64>(0, m_minIntervalMs - since)));
}

void RedrawCoalescer::ranNow()
{
    m_timer.stop();
    m_sinceLast.start();
}

void nameControl(QWidget* widget, const QString& name, const QString& description)
{
    widget->setAccessibleName(name);
    if (!description.isEmpty()) {
        widget->setAccessibleDescription(description);
        widget->setToolTip(description);
    }
}

void chainTabOrder(const QList<QWidget*>& widgets)
{
    for (qsizetype i = 1; i < widgets.size(); ++i)
        QWidget::setTabOrder(widgets[i - 1], widgets[i]);
}

QColor curveColour(int n)
{
    // Ten colours that stay apart on white and in grey print (Tableau 10).
    static const QRgb colours[] = {0x1f77b4, 0xd62728, 0x2ca02c, 0xff7f0e, 0x9467bd,
                                   0x8c564b, 0xe377c2, 0x7f7f7f, 0xbcbd22, 0x17becf};
    return QColor(colours[static_cast<size_t>(n) % std::size(colours)]);
}

QString shortLocalTime(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

QCustomPlot* newPlot(QWidget* parent, const QString& objectName, const QString& accessibleName)
{
    auto* plot = new QCustomPlot(parent);
    plot->setObjectName(objectName);
    plot->setAccessibleName(accessibleName);
    plot->setMinimumSize(600, 420);
    plot->setFocusPolicy(Qt::NoFocus);
    plot->setInteractions(QCP::iRangeDrag | QCP::iRangeZoom);
    plot->legend->setVisible(true);
    plot->legend->setFont(parent->font());
    return plot;
}

QLabel* newStatusLabel(QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setObjectName(QStringLiteral("status"));
    label->setAccessibleName(QObject::tr("Status"));
    label->setWordWrap(true);
    return label;
}

QString componentName(Component component)
{
    switch (component) {
    case Component::X:
        return QObject::tr("X");
    case Component::Y:
        return QObject::tr("Y");
    case Component::Resultant:
        break;
    }
    return QObject::tr("Resultant");
}

QString noBaseText(qint64 baseAtMs)
{
    return QObject::tr("No reading of this borehole at or before the base time %1: nothing drawn.")
        .arg(shortLocalTime(baseAtMs));
}

BoreholePicker::BoreholePicker(ReadingSource& source, QWidget* parent)
    : QWidget(parent)
    , m_source(source)
    , m_borehole(new QComboBox(this))
    , m_dtu(new QComboBox(this))
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* boreholeLabel = new QLabel(tr("&Borehole"), this);
    boreholeLabel->setBuddy(m_borehole);
    auto* dtuLabel = new QLabel(tr("&DTU"), this);
    dtuLabel->setBuddy(m_dtu);
    layout->addWidget(boreholeLabel);
    layout->addWidget(m_borehole, 1);
    layout->addWidget(dtuLabel);
    layout->addWidget(m_dtu);
    m_borehole->setObjectName(QStringLiteral("borehole"));
    m_dtu->setObjectName(QStringLiteral("dtu"));
    m_borehole->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    m_dtu->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    nameControl(m_borehole, tr("Borehole"), tr("The collector and channel whose readings are shown"));
    nameControl(m_dtu, tr("DTU"), tr("Only readings that came through this DTU, or any DTU"));
    reload();
    connect(m_borehole, &QComboBox::currentIndexChanged, this, [this] {
        fillDtus();
        emit changed();
    });
    connect(m_dtu, &QComboBox::currentIndexChanged, this, &BoreholePicker::changed);
}

void BoreholePicker::reload()
{
    const std::optional<Borehole> chosen = borehole();
    const QString dtuChosen = dtu();
    const QSignalBlocker blockB(m_borehole);
    m_newBorehole = false;
    m_boreholes = m_source.boreholes();
    m_borehole->clear();
    for (const BoreholeInfo& b : m_boreholes)
        m_borehole->addItem(tr("%1 · %2").arg(b.borehole.collector, b.borehole.channel));
    int index = 0;
    for (size_t i = 0; chosen && i < m_boreholes.size(); ++i)
        if (m_boreholes[i].borehole == *chosen)
            index = static_cast<int>(i);
    m_borehole->setCurrentIndex(m_boreholes.empty() ? -1 : index);
    fillDtus();
    const QSignalBlocker blockD(m_dtu);
    if (const int d = m_dtu->findData(dtuChosen); d >= 0)
        m_dtu->setCurrentIndex(d);
}

void BoreholePicker::fillDtus()
{
    const QSignalBlocker block(m_dtu);
    m_dtu->clear();
    m_dtu->addItem(tr("Any"), QString());
    const int i = m_borehole->currentIndex();
    if (i >= 0 && i < static_cast<int>(m_boreholes.size()))
        for (const QString& name : m_boreholes[static_cast<size_t>(i)].dtus)
            m_dtu->addItem(name, name);
}

bool BoreholePicker::knows(const Borehole& borehole) const
{
    return std::any_of(m_boreholes.begin(), m_boreholes.end(),
                       [&](const BoreholeInfo& b) { return b.borehole == borehole; });
}

bool BoreholePicker::concerns(const Borehole& borehole)
{
    if (!knows(borehole))
        m_newBorehole = true;
    return m_newBorehole || this->borehole() == borehole;
}

void BoreholePicker::reloadIfNew()
{
    if (!m_newBorehole)
        return;
    const QSignalBlocker block(this);
    reload(); // the choice stays
}

std::optional<Borehole> BoreholePicker::borehole() const
{
    const int i = m_borehole->currentIndex();
    if (i < 0 || i >= static_cast<int>(m_boreholes.size()))
        return std::nullopt;
    return m_boreholes[static_cast<size_t>(i)].borehole;
}

QString BoreholePicker::dtu() const
{
    return m_dtu->currentData().toString();
}

bool BoreholePicker::select(const Borehole& borehole, const QString& dtu)
{
    if (!knows(borehole))
        reload();
    for (size_t i = 0; i < m_boreholes.size(); ++i) {
        if (m_boreholes[i].borehole != borehole)
            continue;
        {
            const QSignalBlocker blockB(m_borehole);
            m_borehole->setCurrentIndex(static_cast<int>(i));
            fillDtus();
            const QSignalBlocker blockD(m_dtu);
            m_dtu->setCurrentIndex(std::max(0, m_dtu->findData(dtu)));
        }
        emit changed();
        return true;
    }
    return false;
}

ChainControls::ChainControls(QWidget* parent)
    : QWidget(parent)
    , m_reverse(new QCheckBox(tr("Sensor 1 at the &bottom"), this))
    , m_fixed(new QComboBox(this))
    , m_base(new QCheckBox(tr("Against base &at"), this))
    , m_baseTime(new QDateTimeEdit(this))
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* fixedLabel = new QLabel(tr("&Fixed end"), this);
    fixedLabel->setBuddy(m_fixed);
    m_fixed->addItem(tr("Bottom"), int(FixedEnd::Bottom));
    m_fixed->addItem(tr("Top"), int(FixedEnd::Top));
    m_baseTime->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm"));
    m_baseTime->setCalendarPopup(true);
    m_baseTime->setDateTime(QDateTime::currentDateTime());
    m_baseTime->setEnabled(false);
    layout->addWidget(m_reverse);
    layout->addWidget(fixedLabel);
    layout->addWidget(m_fixed);
    layout->addSpacing(fontMetrics().averageCharWidth() * 2);
    layout->addWidget(m_base);
    layout->addWidget(m_baseTime);
    layout->addStretch(1);
    m_reverse->setObjectName(QStringLiteral("reverse"));
    m_fixed->setObjectName(QStringLiteral("fixedEnd"));
    m_base->setObjectName(QStringLiteral("base"));
    m_baseTime->setObjectName(QStringLiteral("baseTime"));
    nameControl(m_reverse, tr("Sensor 1 at the bottom"), tr("Reverse the chain: sensor 1 at the bottom of the borehole"));
    nameControl(m_fixed, tr("Fixed end"), tr("The end of the borehole that does not move; sums start there"));
    nameControl(m_base, tr("Against a base reading"), tr("Show the change since the base reading instead of absolute deflections"));
    nameControl(m_baseTime, tr("Base reading time"), tr("The base is the reading in force at this time"));
    connect(m_reverse, &QCheckBox::toggled, this, &ChainControls::changed);
    connect(m_fixed, &QComboBox::currentIndexChanged, this, &ChainControls::changed);
    connect(m_base, &QCheckBox::toggled, this, [this](bool on) {
        m_baseTime->setEnabled(on);
        emit changed();
    });
    connect(m_baseTime, &QDateTimeEdit::editingFinished, this, [this] {
        if (m_base->isChecked())
            emit changed();
    });
}

ChainOptions ChainControls::options() const
{
    return {FixedEnd(m_fixed->currentData().toInt()), m_reverse->isChecked()};
}

void ChainControls::setOptions(const ChainOptions& options)
{
    {
        const QSignalBlocker a(m_reverse);
        const QSignalBlocker b(m_fixed);
        m_reverse->setChecked(options.reverse);
        m_fixed->setCurrentIndex(m_fixed->findData(int(options.fixedEnd)));
    }
    emit changed();
}

std::optional<qint64> ChainControls::baseAt() const
{
    if (!m_base->isChecked())
        return std::nullopt;
    return m_baseTime->dateTime().toMSecsSinceEpoch();
}

void ChainControls::setBaseAt(std::optional<qint64> ms)
{
    {
        const QSignalBlocker a(m_base);
        const QSignalBlocker b(m_baseTime);
        m_base->setChecked(ms.has_value());
        m_baseTime->setEnabled(ms.has_value());
        if (ms)
            m_baseTime->setDateTime(QDateTime::fromMSecsSinceEpoch(*ms, Qt::LocalTime));
    }
    emit changed();
}

ExportButtons::ExportButtons(QCustomPlot& plot, DesktopServices& desktop, std::function<QByteArray()> csv,
                             QString baseName, QWidget* parent)
    : QWidget(parent)
    , m_plot(plot)
    , m_desktop(desktop)
    , m_csvText(std::move(csv))
    , m_baseName(std::move(baseName))
    , m_png(new QPushButton(tr("Export &PNG…"), this))
    , m_pdf(new QPushButton(tr("Export P&DF…"), this))
    , m_csv(new QPushButton(tr("Export &CSV…"), this))
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    for (QPushButton* b : {m_png, m_pdf, m_csv})
        layout->addWidget(b);
    m_png->setObjectName(QStringLiteral("exportPng"));
    m_pdf->setObjectName(QStringLiteral("exportPdf"));
    m_csv->setObjectName(QStringLiteral("exportCsv"));
    nameControl(m_png, tr("Export PNG"), tr("Save the plot as a PNG picture"));
    nameControl(m_pdf, tr("Export PDF"), tr("Save the plot as a PDF document"));
    nameControl(m_csv, tr("Export CSV"), tr("Save the numbers as comma-separated text, as the command line prints them"));
    connect(m_png, &QPushButton::clicked, this, [this] { run(tr("PNG picture (*.png)|*.png|"), QStringLiteral("png"), &ExportButtons::writePng); });
    connect(m_pdf, &QPushButton::clicked, this, [this] { run(tr("PDF document (*.pdf)|*.pdf|"), QStringLiteral("pdf"), &ExportButtons::writePdf); });
    connect(m_csv, &QPushButton::clicked, this, [this] { run(tr("CSV text (*.csv)|*.csv|"), QStringLiteral("csv"), &ExportButtons::writeCsv); });
}

void ExportButtons::run(const QString& filter, const QString& suffix, Writer writer)
{
    FileDialogRequest request;
    request.mode = FileDialogRequest::Mode::Save;
    request.filter = filter;
    request.proposedName = m_baseName + u'.' + suffix;
    request.defaultSuffix = suffix;
    request.confirmOverwrite = true;
    const std::optional<QString> path = m_desktop.chooseFile(window(), request);
    if (!path)
        return;
    QString error;
    if (!(this->*writer)(*path, &error))
        m_desktop.showMessage(window(), tr("Could not write %1: %2").arg(*path, error), MessageIcon::Warning);
}

namespace {

// QCustomPlot says only whether it wrote: find out why not.
bool explainPlotFailure(const QString& path, QString* error)
{
    if (error) {
        QFile probe(path);
        *error = probe.open(QIODevice::Append) ? QObject::tr("the plot could not be rendered") : probe.errorString();
    }
    return false;
}

} // namespace

bool ExportButtons::writePng(const QString& path, QString* error) const
{
    return m_plot.savePng(path, m_plot.width(), m_plot.height()) || explainPlotFailure(path, error);
}

bool ExportButtons::writePdf(const QString& path, QString* error) const
{
    return m_plot.savePdf(path, m_plot.width(), m_plot.height(), QCP::epNoCosmetic, QStringLiteral("kelvor"))
        || explainPlotFailure(path, error);
}

bool ExportButtons::writeCsv(const QString& path, QString* error) const
{
    return textfile::write(path, m_csvText(), error);
}

} // namespace kelvor

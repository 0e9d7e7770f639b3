#pragma once

#include "analysis/readingsource.h"
#include "ui/windowcontext.h"

#include <QElapsedTimer>
#include <QObject>
#include <QSharedPointer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>

class QCheckBox;
class QComboBox;
class QCustomPlot;
class QDateTimeEdit;
class QLabel;
class QPushButton;
class QCPAxis;
class QCPAxisTickerDateTime;
class QCPPainter;

namespace kelvor {

// Pieces the profile and trend windows share.

// Runs a redraw at most once per interval however often it is asked for: a flood of
// reports costs a few redraws a second, never one per report.
class RedrawCoalescer : public QObject {
    Q_OBJECT
public:
    RedrawCoalescer(std::function<void()> redraw, int minIntervalMs, QObject* parent = nullptr);
    void request();
    bool pending() const { return m_timer.isActive(); }
    void ranNow(); // a redraw happened for another reason: restart the interval

private:
    std::function<void()> m_redraw;
    int m_minIntervalMs;
    QTimer m_timer;
    QElapsedTimer m_sinceLast;
};

// Borehole and DTU boxes, filled from the source.
class BoreholePicker : public QWidget {
    Q_OBJECT
public:
    explicit BoreholePicker(analysis::ReadingSource& source, QWidget* parent = nullptr);
    // Reads the boreholes again, keeping the choice when it is still there.
    void reload();
    bool knows(const analysis::Borehole& borehole) const;
    // A report of this borehole arrived: true when it changes what the window shows (the
    // borehole shown, or one not in the list yet, which the next reloadIfNew() brings in).
    bool concerns(const analysis::Borehole& borehole);
    // Reads the boreholes again, without a changed() signal, when a new one has reported.
    void reloadIfNew();
    std::optional<analysis::Borehole> borehole() const;
    QString dtu() const; // empty: any DTU
    // False when the source has no such borehole.
    bool select(const analysis::Borehole& borehole, const QString& dtu = {});
    QComboBox* boreholeBox() const { return m_borehole; }
    QComboBox* dtuBox() const { return m_dtu; }

signals:
    void changed();

private:
    void fillDtus();

    analysis::ReadingSource& m_source;
    std::vector<analysis::BoreholeInfo> m_boreholes;
    bool m_newBorehole = false;
    QComboBox* m_borehole;
    QComboBox* m_dtu;
};

// Reverse, fixed end and base.
class ChainControls : public QWidget {
    Q_OBJECT
public:
    explicit ChainControls(QWidget* parent = nullptr);
    analysis::ChainOptions options() const;
    void setOptions(const analysis::ChainOptions& options);
    std::optional<qint64> baseAt() const; // nothing: absolute deflections
    void setBaseAt(std::optional<qint64> ms);
    QCheckBox* reverseBox() const { return m_reverse; }
    QComboBox* fixedBox() const { return m_fixed; }
    QCheckBox* baseBox() const { return m_base; }
    QDateTimeEdit* baseTime() const { return m_baseTime; }

signals:
    void changed();

private:
    QCheckBox* m_reverse;
    QComboBox* m_fixed;
    QCheckBox* m_base;
    QDateTimeEdit* m_baseTime;
};

// What an exported plot says about itself above the plot, so that a page of a report stands
// on its own: the view, the station, the borehole, the base and where it came from, the dates
// drawn, the fixed end and when it was made.
struct TitleBlock {
    QString view;                               // "Borehole profile, cumulative displacement"
    QString station;                            // --station
    std::optional<analysis::Borehole> borehole; // nothing: no borehole shown
    QString dtu;                                // empty: reports of any DTU
    QString base;                               // empty: none, absolute deflections
    QString baseSource;                         // where the base came from
    QString dates;                              // the dates or the span drawn
    analysis::ChainOptions chain;
    qint64 madeMs = 0;                          // UTC ms
};
// The block's lines, first the view and the borehole.
QStringList titleBlockLines(const TitleBlock& block);
// "C01_P001_profile_20260301-1000": what the file dialog proposes for an export made at
// madeMs (local time). Names from the network keep only their letters, digits, '-' and '_',
// so that a collector's name never makes a path of its own.
QString exportBaseName(const std::optional<analysis::Borehole>& borehole, const QString& kind, qint64 madeMs);

// PNG, PDF and CSV export of a plot and its numbers, through the station's file dialogs. The
// PNG and the PDF carry the title block above the plot.
class ExportButtons : public QWidget {
    Q_OBJECT
public:
    // kind: "profile" or "trend", for the proposed file name.
    ExportButtons(QCustomPlot& plot, WindowContext& context, std::function<QByteArray()> csv,
                  std::function<TitleBlock()> title, QString kind, QWidget* parent = nullptr);
    // Write a file directly; false with the reason in error.
    bool writePng(const QString& path, QString* error = nullptr) const;
    bool writePdf(const QString& path, QString* error = nullptr) const;
    bool writeCsv(const QString& path, QString* error = nullptr) const;
    // Paints the page that PNG and PDF hold: the title block, then the plot at its size on
    // screen below it. The painter's device is pageSize() big in pixels.
    void paintPage(QCPPainter& painter) const;
    QSize pageSize(const QPaintDevice& device) const;
    QPushButton* pngButton() const { return m_png; }
    QPushButton* pdfButton() const { return m_pdf; }
    QPushButton* csvButton() const { return m_csv; }

private:
    using Writer = bool (ExportButtons::*)(const QString&, QString*) const;
    void run(const QString& filter, const QString& suffix, Writer writer);
    int titleHeight(const QPaintDevice& device) const;

    QCustomPlot& m_plot;
    WindowContext& m_context;
    std::function<QByteArray()> m_csvText;
    std::function<TitleBlock()> m_title;
    QString m_kind;
    QPushButton* m_png;
    QPushButton* m_pdf;
    QPushButton* m_csv;
};

// Time axis labels that never repeat: the date and the time to the minute, with seconds or
// milliseconds where a tick needs them to be told from its neighbours (and the UTC offset
// where local time repeats an hour), the date alone when every tick falls at midnight.
QStringList timeTickLabels(const QVector<double>& secondsSinceEpoch);
// A date-time ticker in local time with those labels.
QSharedPointer<QCPAxisTickerDateTime> newTimeTicker();

// Keeps two axes at one range while `same` is ticked (always when it is null): what one is
// zoomed or dragged to, the other follows.
void linkRanges(QCPAxis* a, QCPAxis* b, const QCheckBox* same);
// The "Same scale for X and Y" box, ticked.
QCheckBox* newSameScaleBox(QWidget* parent);

// Names a control for assistive technology and gives it a tooltip with the same words.
void nameControl(QWidget* widget, const QString& name, const QString& description = {});
// Chains the tab order through the widgets in the order given.
void chainTabOrder(const QList<QWidget*>& widgets);
// A colour for the n-th curve, told apart from its neighbours and from every colour of the
// alarm levels (alarms/palette.h).
QColor curveColour(int n);
inline constexpr int kCurveColours = 10;
// Local date and time for the windows' labels, to the second: 2026-03-01 10:00:05.
QString shortLocalTime(qint64 ms);
// A plot that pans and zooms with the mouse, with a legend, left out of the Tab chain (the
// controls around it reach everything it shows).
QCustomPlot* newPlot(QWidget* parent, const QString& objectName, const QString& accessibleName);
// The line under a window that says what is shown or why nothing is.
QLabel* newStatusLabel(QWidget* parent);
// "X", "Y", "Resultant".
QString componentName(analysis::Component component);
// Why nothing is drawn when the base time lies before every reading.
QString noBaseText(qint64 baseAtMs);

} // namespace kelvor

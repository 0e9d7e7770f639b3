#pragma once

#include "analysis/base.h"
#include "analysis/readingsource.h"
#include "platform/clock.h" // localTimeText: the windows' times, to the second
#include "ui/services.h"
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

// Reverse, fixed end and base. The chain is the borehole's as alarms.json sets it unless the
// operator changes it; the base is, with "Against base" ticked (the default), the borehole's
// base in force (analysis::baseInForce) or a reading the operator picks by its arrival, and
// without it none (absolute deflections). "Use as base…" stores the picked reading as the
// borehole's base and "Clear stored base…" takes a stored one away, each under the operator's
// name.
class ChainControls : public QWidget {
    Q_OBJECT
public:
    enum class BaseMode { InForce, Chosen, Absolute };

    ChainControls(const analysis::ReadingSource& source, analysis::BaseKeeper& bases, WindowContext& context,
                  QWidget* parent = nullptr);

    // The borehole shown: its chain is taken from its setup, and a reading picked for another
    // borehole gives way to the base in force.
    void setBorehole(const std::optional<analysis::Borehole>& borehole);
    analysis::ChainOptions options() const;
    void setOptions(const analysis::ChainOptions& options);

    BaseMode baseMode() const;
    void setBaseMode(BaseMode mode);
    // Takes the reading in force at atMs (the first one when it lies before them all) as the base.
    void chooseBase(qint64 atMs);

    // The base as chosen for the borehole shown, and how the status line names it.
    struct Base {
        bool absolute = false;
        std::optional<ReceivedReport> report; // nothing: absolute, or no base reading (text says why)
        QString text;
        QString source; // where the base came from, as an exported plot names it; empty: none
    };
    Base base();

    QCheckBox* reverseBox() const { return m_reverse; }
    QComboBox* fixedBox() const { return m_fixed; }
    QCheckBox* baseBox() const { return m_base; }
    QComboBox* baseChoice() const { return m_choice; }
    QDateTimeEdit* baseTime() const { return m_baseTime; }
    QPushButton* useButton() const { return m_use; }
    QPushButton* clearButton() const { return m_clear; }
    QLabel* inForceLabel() const { return m_inForce; }

signals:
    void changed();

private:
    const analysis::BaseInForce& inForce();
    std::optional<ReceivedReport> chosenReport() const;
    void showChoice();
    void snapChosen(qint64 typedMs);
    void useAsBase();
    void clearStoredBase();
    bool askOperator(const QString& question, QString* name);

    const analysis::ReadingSource& m_source;
    analysis::BaseKeeper& m_bases;
    WindowContext& m_context;
    std::optional<analysis::Borehole> m_borehole;
    std::optional<analysis::ChainOptions> m_setupChain; // the chain last taken from the setup
    analysis::BaseLookup m_lookup;
    std::optional<qint64> m_chosenMs; // the arrival of the reading picked
    QCheckBox* m_reverse;
    QComboBox* m_fixed;
    QCheckBox* m_base;
    QComboBox* m_choice;
    QDateTimeEdit* m_baseTime;
    QPushButton* m_use;
    QPushButton* m_clear;
    QLabel* m_inForce;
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
// A plot that pans and zooms with the mouse, with a legend, left out of the Tab chain (the
// controls around it reach everything it shows).
QCustomPlot* newPlot(QWidget* parent, const QString& objectName, const QString& accessibleName);
// The line under a window that says what is shown or why nothing is.
QLabel* newStatusLabel(QWidget* parent);
// "X", "Y", "Resultant".
QString componentName(analysis::Component component);
// "initial reading", "stored", "from alarms.json": where a base came from, in the windows' words.
QString baseOriginText(analysis::BaseOrigin origin);

} // namespace kelvor

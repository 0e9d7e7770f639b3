#pragma once

#include "analysis/readingsource.h"
#include "ui/services.h"

#include <QElapsedTimer>
#include <QObject>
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

// PNG, PDF and CSV export of a plot and its numbers, through the station's file dialogs.
class ExportButtons : public QWidget {
    Q_OBJECT
public:
    ExportButtons(QCustomPlot& plot, DesktopServices& desktop, std::function<QByteArray()> csv,
                  QString baseName, QWidget* parent = nullptr);
    // Write a file directly; false with the reason in error.
    bool writePng(const QString& path, QString* error = nullptr) const;
    bool writePdf(const QString& path, QString* error = nullptr) const;
    bool writeCsv(const QString& path, QString* error = nullptr) const;
    QPushButton* pngButton() const { return m_png; }
    QPushButton* pdfButton() const { return m_pdf; }
    QPushButton* csvButton() const { return m_csv; }

private:
    using Writer = bool (ExportButtons::*)(const QString&, QString*) const;
    void run(const QString& filter, const QString& suffix, Writer writer);

    QCustomPlot& m_plot;
    DesktopServices& m_desktop;
    std::function<QByteArray()> m_csvText;
    QString m_baseName;
    QPushButton* m_png;
    QPushButton* m_pdf;
    QPushButton* m_csv;
};

// Names a control for assistive technology and gives it a tooltip with the same words.
void nameControl(QWidget* widget, const QString& name, const QString& description = {});
// Chains the tab order through the widgets in the order given.
void chainTabOrder(const QList<QWidget*>& widgets);
// A colour for the n-th curve, told apart from its neighbours.
QColor curveColour(int n);
// Local date and time for the windows' labels: 2026-03-01 10:00.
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

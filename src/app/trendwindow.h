#pragma once

#include "analysiswidgets.h"
#include "analysis/estimate.h"
#include "ui/windowcontext.h"

#include <QWidget>

#include <array>
#include <memory>

class QCPAxisRect;
class QCPGraph;
class QCustomPlot;
class QListWidget;
class QTableWidget;

namespace kelvor {

// Cumulative displacement against time for chosen depths of a borehole over a span, X, Y
// and resultant one above the other, with each depth's rate over the last day and the last
// week (ending at its latest reading) in a table beside the plot. A failed or missing reading
// is estimated from the sensor's last known one (at most 7 days old): points that run through
// an estimate are drawn hollow, and no rate takes them.
class TrendWindow : public QWidget {
    Q_OBJECT
public:
    enum class Span { Day, Week, Month, Year, All, Custom };
    enum Panel { PanelX, PanelY, PanelResultant, PanelCount };
    static constexpr int kRedrawIntervalMs = 500;

    // bases: where the borehole's base and chain are set (the station's); null: none set but
    // what is stored from this window, in memory.
    TrendWindow(analysis::ReadingSource& source, WindowContext& context, analysis::BaseKeeper* bases = nullptr,
          QWidget* parent = nullptr);

    bool setBorehole(const analysis::Borehole& borehole, const QString& dtu = {});
    void setSensors(const QList<int>& sensors); // the depths followed, by sensor number
    QList<int> sensors() const;
    // A span ending now (the station's clock) and growing with new reports, or a fixed one.
    void setSpan(Span span);
    void setCustomSpan(qint64 fromMs, qint64 toMs);
    void setChain(const analysis::ChainOptions& options);
    // The base: the reading in force at atMs, or with nothing none (absolute deflections).
    void setBase(std::optional<qint64> atMs);
    // The borehole's base in force (the default).
    void useBaseInForce();
    ChainControls* chainControls() const { return m_chain; }
    // The depth whose trend goes to CSV (default: the first followed).
    void setCsvSensor(int sensor);

    const std::vector<analysis::TrendPoint>& trend(int sensor) const;
    QCustomPlot* plot() const { return m_plot; }
    QCPGraph* graph(int sensor, Panel panel) const;
    // The hollow markers of the sensor's estimated points.
    QCPGraph* estimatedGraph(int sensor, Panel panel) const;
    QTableWidget* rates() const { return m_rates; }
    QString statusText() const { return m_status; }
    // The trend of the CSV depth: the bytes `kelvor trend` prints for the same choices.
    QByteArray csv() const;
    ExportButtons* exports() const { return m_export; }
    // X and Y at one scale (the default) or each at its own.
    void setSameScale(bool same);
    TitleBlock titleBlock() const;

signals:
    // The plot was drawn again (after a change of choice or new reports).
    void redrawn();

public slots:
    // A report of this borehole arrived: the new reports are added (coalesced).
    void reportArrived(const QString& collector, const QString& channel);
    void refresh();

private:
    struct Series {
        int sensor = 0;
        double depthM = 0;
        std::vector<analysis::TrendPoint> points;
    };
    void buildControls();
    void fillSensorList();
    std::pair<qint64, qint64> range() const;
    void recompute();
    void appendNew();
    void draw();
    void fillRates();
    void fitRates();

    analysis::ReadingSource& m_source;
    WindowContext& m_context;
    std::unique_ptr<analysis::MemoryBaseKeeper> m_ownBases; // without a station's
    analysis::BaseKeeper& m_bases;
    std::vector<Series> m_series;
    std::vector<std::array<QCPGraph*, PanelCount>> m_graphs;    // per series
    std::vector<std::array<QCPGraph*, PanelCount>> m_estimates; // per series
    analysis::LastKnown m_known; // each sensor's last known reading up to m_lastMs
    std::optional<ReceivedReport> m_base;
    QString m_baseText; // how the status line names it
    bool m_baseMissing = false;
    qint64 m_lastMs = analysis::kEarliest; // the newest report taken in
    int m_csvSensor = 0;
    QString m_status;
    QString m_baseSource; // where the base drawn came from
    bool m_appendPending = false;
    RedrawCoalescer m_redraw;

    BoreholePicker* m_picker = nullptr;
    ChainControls* m_chain = nullptr;
    QComboBox* m_span = nullptr;
    QDateTimeEdit* m_from = nullptr;
    QDateTimeEdit* m_to = nullptr;
    QListWidget* m_sensorList = nullptr;
    QCustomPlot* m_plot = nullptr;
    QCPAxisRect* m_rects[PanelCount] = {};
    QTableWidget* m_rates = nullptr;
    QCheckBox* m_sameScale = nullptr;
    QLabel* m_statusLabel = nullptr;
    ExportButtons* m_export = nullptr;
};

} // namespace kelvor

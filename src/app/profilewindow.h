#pragma once

#include "analysiswidgets.h"
#include "ui/windowcontext.h"

#include <QWidget>

#include <array>
#include <functional>
#include <memory>

class QCPAxisRect;
class QCPCurve;
class QCustomPlot;
class QListWidget;

namespace kelvor {

// The borehole's shape: cumulative or incremental displacement against depth for up to ten
// dates over each other, X, Y and resultant side by side, depth downward. Unknown values are
// gaps; a sensor whose own reading is unknown gets a cross at its mid-depth. A failed or
// missing reading is estimated from the sensor's last known one (at most 7 days old): the
// segments that run through an estimate are dashed with hollow markers, and the status line
// names the sensors estimated and the readings they took.
class ProfileWindow : public QWidget {
    Q_OBJECT
public:
    enum class Mode { Cumulative, Incremental };
    enum Panel { PanelX, PanelY, PanelResultant, PanelCount };
    static constexpr int kMaxDates = 10;
    static constexpr int kRedrawIntervalMs = 250;

    // bases: where the borehole's base and chain are set (the station's); null: none set but
    // what is stored from this window, in memory.
    ProfileWindow(analysis::ReadingSource& source, WindowContext& context, analysis::BaseKeeper* bases = nullptr,
          QWidget* parent = nullptr);

    bool setBorehole(const analysis::Borehole& borehole, const QString& dtu = {});
    // The dates to draw, first one the main profile (hover text, CSV); analysis::kLatest is
    // the latest report, which follows new reports. At most kMaxDates are kept.
    void setDates(const QList<qint64>& dates);
    QList<qint64> dates() const;
    void setMode(Mode mode);
    void setChain(const analysis::ChainOptions& options);
    // The base: the reading in force at atMs, or with nothing none (absolute deflections).
    void setBase(std::optional<qint64> atMs);
    // The borehole's base in force (the default).
    void useBaseInForce();
    ChainControls* chainControls() const { return m_chain; }

    // What is drawn: one profile per date that has a report, in the order of the dates.
    const std::vector<analysis::Profile>& profiles() const { return m_profiles; }
    QCustomPlot* plot() const { return m_plot; }
    // The measured part of a profile (filled markers; estimated points are gaps in it), and the
    // segments that touch an estimated point (dashed, hollow markers).
    QCPCurve* curve(int profile, Panel panel) const;
    QCPCurve* estimatedCurve(int profile, Panel panel) const;
    QCPCurve* failedMarks(int profile, Panel panel) const;
    // A vertical line at a displacement (mm), e.g. an alarm limit, named at its top.
    struct LimitLine {
        double valueMm = 0;
        QString label;
        QColor colour = Qt::red;
    };
    using LimitLines = std::array<QList<LimitLine>, PanelCount>;
    // Where the limit lines of a borehole come from (its alarm levels). They are asked for at
    // every redraw for the borehole shown, so they go with it when another is chosen and follow
    // a change of its levels; drawn on the cumulative displacement against a base, which is
    // what limits are set on. The scale always takes them in, so an operator sees how far the
    // readings are from each. Null: no lines.
    using LimitSource = std::function<LimitLines(const analysis::Borehole&)>;
    void setLimitSource(LimitSource source);
    // The lines drawn on a panel now.
    const QList<LimitLine>& limitLines(Panel panel) const { return m_limits[panel]; }
    // X and Y at one scale (the default) or each at its own.
    void setSameScale(bool same);
    TitleBlock titleBlock() const;
    // What hovering at this depth shows.
    QString describeDepth(double depthM) const;
    QString statusText() const;
    // The main profile's CSV, the bytes `kelvor profile` prints for the same choices.
    QByteArray csv() const;
    ExportButtons* exports() const { return m_export; }

signals:
    // The plot was drawn again (after a change of choice or new reports).
    void redrawn();

public slots:
    // A report of this borehole arrived: redraws (coalesced) when it changes what is shown.
    void reportArrived(const QString& collector, const QString& channel);
    void refresh();

private:
    void buildControls();
    void compute();
    void draw();
    void drawLimitLines(Panel panel);
    void hover(QMouseEvent* event);
    void addDate();
    void removeDate();
    void updateDateButtons();

    analysis::ReadingSource& m_source;
    WindowContext& m_context;
    std::unique_ptr<analysis::MemoryBaseKeeper> m_ownBases; // without a station's
    analysis::BaseKeeper& m_bases;
    std::vector<analysis::Profile> m_profiles;
    std::vector<qint64> m_profileDates; // the date each profile was chosen for
    QString m_status;
    QString m_baseSource; // where the base drawn came from
    RedrawCoalescer m_redraw;

    BoreholePicker* m_picker = nullptr;
    ChainControls* m_chain = nullptr;
    QComboBox* m_mode = nullptr;
    QListWidget* m_dates = nullptr;
    QDateTimeEdit* m_dateEdit = nullptr;
    QPushButton* m_addDate = nullptr;
    QPushButton* m_removeDate = nullptr;
    QCustomPlot* m_plot = nullptr;
    QCPAxisRect* m_rects[PanelCount] = {};
    std::vector<std::array<QCPCurve*, PanelCount>> m_curves;
    std::vector<std::array<QCPCurve*, PanelCount>> m_estimated;
    std::vector<std::array<QCPCurve*, PanelCount>> m_failed;
    LimitSource m_limitSource;
    LimitLines m_limits;
    QCheckBox* m_sameScale = nullptr;
    QLabel* m_hover = nullptr;
    QLabel* m_statusLabel = nullptr;
    ExportButtons* m_export = nullptr;
};

} // namespace kelvor

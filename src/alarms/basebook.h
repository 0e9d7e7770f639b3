#pragma once

#include "levels.h"

#include "analysis/base.h"
#include "history/historyreader.h"
#include "history/storedbases.h"
#include "platform/clock.h"

#include <QTimer>

#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace kelvor {
class HistoryStore;
}

namespace kelvor::alarms {

// What decides each borehole's base and chain, for the station and the command line: the
// entries of alarms.json (put in force with setLevels) and the bases stored in the history.
// Setting or clearing a stored base writes the table and a "base-set" or "base-clear" line of
// the alarm journal together, under the operator's name with the old and the new base in the
// comment; these lines stay in the journal: no program, broker or list hears of them.
class BaseBook : public analysis::BaseKeeper {
    Q_OBJECT
public:
    // How often the station looks for a base stored by another process (`kelvor base`).
    static constexpr int kPollMs = 2000;

    // source: where the bases named in the journal's comments are looked up (not owned).
    BaseBook(const analysis::ReadingSource& source, Clock clock, std::function<void(const QString& line)> log = {},
             QObject* parent = nullptr);
    ~BaseBook() override;

    // The station: bases are written with the history store's passes (a pass that fails is
    // tried again with them) and the table is read back every kPollMs when another connection
    // changed the file. The store must outlive the book.
    void useStore(HistoryStore& store, const QString& path);
    // The command line: the history at path is read now and written directly. False with the
    // reason when its bases cannot be read.
    bool useFile(const QString& path, QString* error);

    // alarms.json's entries in force: their base and chain.
    void setLevels(const LevelsFile& levels);

    analysis::BoreholeSetup setupOf(const analysis::Borehole& borehole) const override;
    bool storeBase(const analysis::Borehole& borehole, std::optional<qint64> baseMs, const QString& operatorName,
                   QString* error) override;

public slots:
    // Reads the stored bases again when the history changed since the last look.
    void poll();

private:
    struct Pending {
        analysis::Borehole borehole;
        BaseChange change;
    };
    std::optional<qint64> storedOf(const analysis::Borehole& borehole) const;
    bool writeWaiting(QSqlDatabase& db, QString* error);
    // Puts the stored bases read from the history in force; tells of every borehole whose
    // stored base changed.
    void takeStored(std::map<analysis::Borehole, qint64> stored);
    bool readStored(std::map<analysis::Borehole, qint64>& stored, QString* error);

    const analysis::ReadingSource& m_source;
    Clock m_clock;
    std::function<void(const QString&)> m_log;
    std::map<analysis::Borehole, BoreholeLevels> m_levels;
    std::map<analysis::Borehole, qint64> m_stored; // as the history holds them
    std::vector<Pending> m_waiting;                // set here, not written yet (oldest first)
    size_t m_inPass = 0;                           // of m_waiting, those the pass under way holds
    HistoryStore* m_store = nullptr;
    QString m_path;
    HistoryReader m_reader;
    std::optional<qint64> m_dataVersion;
    QTimer m_poll;
};

} // namespace kelvor::alarms

#include "sqlitejournal.h"

#include "history/historyreader.h"
#include "history/historystore.h"
#include "history/sqlite.h"

#include <QPointer>
#include <QSqlError>
#include <QSqlQuery>

#include <cmath>
#include <limits>

namespace kelvor::alarms {

using history::notNullText;

namespace {

QVariant orNull(double value)
{
    return std::isnan(value) ? QVariant() : QVariant(value);
}

} // namespace

SqliteAlarmJournal::SqliteAlarmJournal(HistoryStore& store, QObject* parent)
    : QObject(parent)
    , m_store(store)
{
    // The store may outlive the journal (and write what waits when it closes): the hook then
    // has nothing to add.
    m_store.addPassHook([self = QPointer<SqliteAlarmJournal>(this)](QSqlDatabase& db, QString* error) {
        return !self || self->writeWaiting(db, error);
    });
    connect(&m_store, &HistoryStore::passCommitted, this, [this] {
        m_waiting.erase(m_waiting.begin(), m_waiting.begin() + static_cast<std::ptrdiff_t>(m_inPass));
        m_inPass = 0;
    });
}

bool SqliteAlarmJournal::writeWaiting(QSqlDatabase& db, QString* error)
{
    if (!m_waiting.empty()) {
        QSqlQuery insert(db);
        insert.prepare(QStringLiteral(
            "INSERT INTO alarm_journal (id, time_ms, event, level, collector, channel, sensor, quantity, value,"
            " \"limit\", operator, comment, dtu, depth_m) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
        for (const Line& line : m_waiting) {
            const AlarmEvent& e = line.event;
            // An id given while the file could not be read at all may be taken meanwhile: the
            // file gives another rather than stop the journal.
            QVariant id;
            if (line.id > 0) {
                QSqlQuery taken(db);
                taken.prepare(QStringLiteral("SELECT 1 FROM alarm_journal WHERE id = ?"));
                taken.addBindValue(line.id);
                if (!taken.exec()) {
                    *error = QStringLiteral("alarm journal: ") + taken.lastError().text();
                    return false;
                }
                if (!taken.next())
                    id = line.id;
            }
            const QVariant values[] = {id,
                                       e.timeMs,
                                       notNullText(eventName(e.kind)),
                                       notNullText(levelName(e.key)),
                                       notNullText(e.key.borehole.collector),
                                       notNullText(e.key.borehole.channel),
                                       e.sensor > 0 ? QVariant(e.sensor) : QVariant(),
                                       notNullText(quantityName(e.key.quantity)),
                                       orNull(e.value),
                                       orNull(e.limit),
                                       notNullText(e.operatorName),
                                       notNullText(e.comment),
                                       notNullText(e.dtu),
                                       orNull(e.depthM)};
            for (int i = 0; i < int(std::size(values)); ++i)
                insert.bindValue(i, values[i]);
            if (!insert.exec()) {
                *error = QStringLiteral("alarm journal: ") + insert.lastError().text();
                return false;
            }
        }
    }
    m_inPass = m_waiting.size();
    return true;
}

quint64 SqliteAlarmJournal::record(const AlarmEvent& event)
{
    const qint64 id = m_store.takeJournalId();
    m_waiting.push_back({id, event});
    m_store.requestPass(); // an acknowledgement or a silence alarm may come without a report
    return quint64(std::max<qint64>(id, 0));
}

std::vector<AlarmEvent> readJournal(HistoryReader& reader)
{
    std::vector<AlarmEvent> events;
    for (const JournalEntry& entry :
         reader.journal(std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max())) {
        const std::optional<EventKind> kind = eventFromName(entry.event);
        std::optional<AlarmKey> key = keyFromNames({entry.collector, entry.channel}, entry.quantity, entry.level);
        if (!kind || !key)
            continue; // a line of a later kelvor: not ours to judge (nor is a kind no rule raises)
        AlarmEvent e;
        e.timeMs = entry.timeMs;
        e.kind = *kind;
        e.key = std::move(*key);
        e.dtu = entry.dtu;
        e.sensor = entry.sensor.value_or(0);
        e.depthM = entry.depthM.value_or(analysis::kUnknown);
        e.value = entry.value.value_or(analysis::kUnknown);
        e.limit = entry.limit.value_or(analysis::kUnknown);
        e.operatorName = entry.operatorName;
        e.comment = entry.comment;
        // The journal keeps no column for it: a raise on an estimate says so in its comment.
        e.estimated = e.kind == EventKind::Raise && isEstimatedRaiseComment(e.comment);
        if (e.kind == EventKind::Raise)
            e.alarmId = quint64(entry.id);
        events.push_back(e);
    }
    return events;
}

} // namespace kelvor::alarms

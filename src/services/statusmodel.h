#pragma once

#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringView>
#include <QStringList>

#include <map>

namespace kelvor {

// What one service says of itself: its state, one line for people (the status bar, the log,
// the web view) and the counters behind it.
struct ServiceStatus {
    enum class State { Off, Running, Waiting, Failing };
    State state = State::Off;
    QString text;         // one line; empty: nothing to show
    bool problem = false; // wants the operator's eye
    QList<QPair<QString, qint64>> counters;

    // A counter's value; 0 for one the service does not keep.
    qint64 counter(QStringView name) const
    {
        for (const auto& [key, value] : counters)
            if (key == name)
                return value;
        return 0;
    }
    bool operator==(const ServiceStatus&) const = default;
};

// "off", "running", "waiting", "failing".
QString serviceStateName(ServiceStatus::State state);

// The one source of status: each service publishes its status here when its state changes,
// and the window, the log, the metrics and the web view read it from here, never from strings
// assembled elsewhere.
class StatusModel : public QObject {
    Q_OBJECT
public:
    explicit StatusModel(QObject* parent = nullptr);
    ~StatusModel() override;

    // Publishes a service's status; changed() only when it differs from what it was.
    void set(const QString& service, const ServiceStatus& status);
    bool has(const QString& service) const { return m_statuses.contains(service); }
    // A service's status; an Off status for one that never published.
    ServiceStatus status(const QString& service) const;
    // The services that published, in the order they first did.
    const QStringList& services() const { return m_order; }

signals:
    void changed(const QString& service);

private:
    std::map<QString, ServiceStatus> m_statuses;
    QStringList m_order;
};

} // namespace kelvor

/*
 * Names service states and keeps each service's latest status by name, with the names listed in
 * the order they first published.
 */
#include "statusmodel.h"

namespace kelvor {

QString serviceStateName(ServiceStatus::State state)
{
    switch (state) {
    case ServiceStatus::State::Off:
        break;
    case ServiceStatus::State::Running:
        return QStringLiteral("running");
    case ServiceStatus::State::Waiting:
        return QStringLiteral("waiting");
    case ServiceStatus::State::Failing:
        return QStringLiteral("failing");
    }
    // Off breaks out of the switch to reach this line, as would any value outside the enum.
    return QStringLiteral("off");
}

StatusModel::StatusModel(QObject* parent)
    : QObject(parent)
{
}

StatusModel::~StatusModel() = default;

void StatusModel::set(const QString& service, const ServiceStatus& status)
{
    // try_emplace leaves an existing entry untouched, so only a service's first publish is
    // appended to m_order, and an equal repeat returns before changed().
    auto [it, added] = m_statuses.try_emplace(service, status);
    if (added) {
        m_order << service;
    } else {
        if (it->second == status)
            return;
        it->second = status;
    }
    emit changed(service);
}

ServiceStatus StatusModel::status(const QString& service) const
{
    const auto found = m_statuses.find(service);
    return found != m_statuses.end() ? found->second : ServiceStatus{};
}

} // namespace kelvor

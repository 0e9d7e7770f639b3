#include "userwatch.h"

#include "accountservice.h"

#include "history/historyreader.h"

#include <chrono>

namespace kelvor::accounts {

UserWatch::UserWatch(QString historyPath, AccountService& service)
    : m_path(std::move(historyPath))
    , m_service(service)
{
}

UserWatch::~UserWatch()
{
    stop();
}

bool UserWatch::poll(QString* error)
{
    // Opened for each look (a few small reads every few seconds): a file replaced or brought
    // to a newer schema meanwhile is read as it is now.
    HistoryReader reader;
    std::optional<std::vector<StoredUser>> users;
    if (reader.open(m_path))
        users = reader.users();
    if (!users) {
        if (error)
            *error = reader.error();
        return false;
    }
    m_service.setUsers(*users);
    return true;
}

void UserWatch::start(int intervalMs)
{
    stop();
    m_stopping = false;
    m_thread = std::thread([this, intervalMs] {
        std::unique_lock lock(m_mutex);
        while (!m_stopping) {
            lock.unlock();
            poll();
            lock.lock();
            m_wake.wait_for(lock, std::chrono::milliseconds(intervalMs), [this] { return m_stopping; });
        }
    });
}

void UserWatch::stop()
{
    if (!m_thread.joinable())
        return;
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

} // namespace kelvor::accounts

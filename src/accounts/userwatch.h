#pragma once

#include <QString>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace kelvor::accounts {

class AccountService;

// Keeps an AccountService's users as the history holds them, so that a change made by
// `kelvor user` beside the running station takes effect within one interval: a removed user,
// or one whose role or password changed, is logged out. Reads with a connection of its own,
// off the event loop: on the thread that calls poll(), or on its own thread after start().
class UserWatch {
public:
    static constexpr int kDefaultIntervalMs = 2000;

    UserWatch(QString historyPath, AccountService& service);
    ~UserWatch();
    UserWatch(const UserWatch&) = delete;
    UserWatch& operator=(const UserWatch&) = delete;

    // Reads the users once and hands them to the service; false with the reason when the
    // history cannot be read (the service keeps the users it had). Called from one thread only.
    bool poll(QString* error = nullptr);

    // Polls now and then every interval on a thread of its own until stop() (or the end).
    void start(int intervalMs = kDefaultIntervalMs);
    void stop();

private:
    QString m_path;
    AccountService& m_service;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace kelvor::accounts

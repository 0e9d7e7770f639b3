// loadgen: N DTU connections against a station (or a baseline server), each registering and
// then sending 32-sensor reports, either as fast as the server takes them or at a fixed
// total rate. It measures reports per second from the first report sent until the server
// has handled the last one, and, at a fixed rate, the delay until each report's rows are in
// the data files. Plain epoll: no event loop of a toolkit in the hot path.
//
//   loadgen --port P --conns N --reports K [--rate R] [--done-dir DIR | --done-close]
//           [--idle S] [--timeout S] [--register-wait MS]
//
// Done detection: --done-dir counts the data-file rows (lines without the three header lines
// of each file) in DIR's *.csv files until every report's 32 rows are there; --done-close
// waits until the server has closed every connection. Prints one line of key=value.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

struct Options {
    std::string host = "127.0.0.1";
    int port = 8000;
    int conns = 10;
    long reports = 100; // per connection
    double rate = 0;    // reports per second in all; 0: as fast as the server takes them
    std::string doneDir;
    bool doneClose = false;
    double idle = 0;    // with --reports 0: hold the connections this many seconds
    double timeout = 300;
    int registerWaitMs = 500;
};

[[noreturn]] void die(const std::string& text)
{
    std::fprintf(stderr, "loadgen: %s\n", text.c_str());
    std::exit(2);
}

Options parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc)
                die(a + " needs a value");
            return argv[++i];
        };
        if (a == "--host") o.host = next();
        else if (a == "--port") o.port = std::atoi(next().c_str());
        else if (a == "--conns") o.conns = std::atoi(next().c_str());
        else if (a == "--reports") o.reports = std::atol(next().c_str());
        else if (a == "--rate") o.rate = std::atof(next().c_str());
        else if (a == "--done-dir") o.doneDir = next();
        else if (a == "--done-close") o.doneClose = true;
        else if (a == "--idle") o.idle = std::atof(next().c_str());
        else if (a == "--timeout") o.timeout = std::atof(next().c_str());
        else if (a == "--register-wait") o.registerWaitMs = std::atoi(next().c_str());
        else if (a == "--help") {
            std::puts("loadgen --port P --conns N --reports K [--rate R] [--done-dir DIR | --done-close] "
                      "[--idle S] [--timeout S] [--register-wait MS] [--host H]");
            std::exit(0);
        } else die("unknown option " + a);
    }
    if (o.conns < 1 || o.reports < 0 || o.port < 1 || o.port > 65535)
        die("bad --conns, --reports or --port");
    if (o.reports > 0 && o.doneDir.empty() && !o.doneClose)
        die("say how to tell the server is done: --done-dir DIR or --done-close");
    return o;
}

std::string nameOf(int index)
{
    char name[16];
    std::snprintf(name, sizeof name, "L%05d", index);
    return name;
}

// One 32-sensor report of the given collector, as a collector sends it.
std::string report(const std::string& collector)
{
    std::string text = "KM-INFORMATION\r\nP001 = DATA FILE NAME\r\n" + collector
        + " = DTU\r\n000 = CMD\r\n17/12/01 = DATE\r\n11:24 = TIME\r\n32 = TOTAL\r\n";
    for (int i = 1; i <= 32; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "%03d  %02d  %c%05d  %c%05d  %c%02d\r\n", i, 10 + i % 20,
                      i % 2 ? '-' : '+', 1000 + i * 37, i % 3 ? '+' : '-', 500 + i * 11, '+', 20 + i % 7);
        text += line;
    }
    return text + "END\r\n";
}

struct Connection {
    int fd = -1;
    bool connected = false;
    bool closed = false;
    std::string collector;
    std::string pending;          // bytes not yet taken by the server
    long queued = 0;              // reports put into pending so far
    std::vector<Clock::time_point> sentAt; // per report, for latency at a fixed rate
    long rowsSeen = 0;            // rows of this collector found in the data files
};

// Counts data-file rows as they appear, per collector, reading only what was appended.
class RowCounter {
public:
    explicit RowCounter(std::string dir)
        : m_dir(std::move(dir))
    {
    }
    // Returns rows seen in all; calls seen(collector, rows) for each new row.
    template <typename F>
    long poll(F&& seen)
    {
        DIR* d = opendir(m_dir.c_str());
        if (!d)
            return m_rows;
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.size() < 4 || name.compare(name.size() - 4, 4, ".csv") != 0)
                continue;
            File& f = m_files[name];
            const int fd = open((m_dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                continue;
            char buffer[1 << 16];
            ssize_t n;
            while ((n = pread(fd, buffer, sizeof buffer, f.offset)) > 0) {
                f.offset += n;
                for (ssize_t i = 0; i < n; ++i) {
                    if (buffer[i] != '\n') {
                        if (f.line.size() < 256)
                            f.line.push_back(buffer[i]);
                        continue;
                    }
                    if (++f.lines > 3) { // past the file's header
                        ++m_rows;
                        // the collector is the third field
                        const size_t a = f.line.find(',');
                        const size_t b = a == std::string::npos ? a : f.line.find(',', a + 1);
                        const size_t c = b == std::string::npos ? b : f.line.find(',', b + 1);
                        if (c != std::string::npos)
                            seen(f.line.substr(b + 1, c - b - 1));
                    }
                    f.line.clear();
                }
            }
            close(fd);
        }
        closedir(d);
        return m_rows;
    }

private:
    struct File {
        off_t offset = 0;
        long lines = 0;
        std::string line;
    };
    std::string m_dir;
    std::map<std::string, File> m_files;
    long m_rows = 0;
};

} // namespace

int main(int argc, char** argv)
{
    const Options o = parse(argc, argv);
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(o.port));
    if (inet_pton(AF_INET, o.host.c_str(), &address.sin_addr) != 1)
        die("--host must be an IPv4 address");

    const int ep = epoll_create1(EPOLL_CLOEXEC);
    std::vector<Connection> conns(static_cast<size_t>(o.conns));
    std::unordered_map<std::string, size_t> byCollector;
    auto open = [&](int i) {
        Connection& c = conns[static_cast<size_t>(i)];
        c.collector = nameOf(i + 1);
        byCollector[c.collector] = static_cast<size_t>(i);
        c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.fd < 0)
            die(std::string("socket: ") + std::strerror(errno));
        const int on = 1;
        setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (connect(c.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS)
            die(std::string("connect: ") + std::strerror(errno));
        epoll_event ev{};
        ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
        ev.data.u64 = static_cast<uint64_t>(i);
        epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
    };

    const auto start = Clock::now();
    int connected = 0;
    int refused = 0;
    int opened = 0;
    epoll_event events[256];
    // Connect and register every connection. DTUs come a few at a time, as they do in the
    // field: a burst of connections beyond the server's listen backlog is dropped by the
    // kernel (or reset, with SYN cookies), which is not what is measured here.
    constexpr int kBatch = 4;
    while (connected + refused < o.conns && secondsSince(start) < o.timeout) {
        if (opened == connected + refused && opened < o.conns) {
            if (opened > 0)
                usleep(2000);
            for (int b = 0; b < kBatch && opened < o.conns; ++b)
                open(opened++);
        }
        const int n = epoll_wait(ep, events, 256, 100);
        for (int k = 0; k < n; ++k) {
            Connection& c = conns[events[k].data.u64];
            if (c.connected || c.closed)
                continue;
            int error = 0;
            socklen_t len = sizeof error;
            getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &len);
            if (error != 0) {
                c.closed = true;
                ++refused;
                epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
                continue;
            }
            c.connected = true;
            ++connected;
            const std::string registration = "DTU_NAME:" + c.collector;
            if (write(c.fd, registration.data(), registration.size()) < 0)
                die("registration failed");
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP;
            ev.data.u64 = events[k].data.u64;
            epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
        }
    }
    const double connectSeconds = secondsSince(start);
    if (refused > 0 || connected < o.conns) {
        std::printf("conns=%d connected=%d refused=%d connect_s=%.3f result=FAILED\n", o.conns, connected, refused,
                    connectSeconds);
        return 1;
    }
    // Each registration must reach the server as a read of its own.
    usleep(static_cast<useconds_t>(o.registerWaitMs) * 1000);

    if (o.reports == 0) {
        std::printf("conns=%d connected=%d connect_s=%.3f\n", o.conns, connected, connectSeconds);
        std::fflush(stdout);
        const auto hold = Clock::now();
        while (secondsSince(hold) < o.idle) {
            const int n = epoll_wait(ep, events, 256, 100);
            for (int k = 0; k < n; ++k) {
                char sink[4096];
                if (read(conns[events[k].data.u64].fd, sink, sizeof sink) == 0)
                    die("the server closed an idle connection");
            }
        }
        return 0;
    }

    std::vector<std::string> templates(conns.size());
    for (size_t i = 0; i < conns.size(); ++i) {
        templates[i] = report(conns[i].collector);
        conns[i].sentAt.reserve(static_cast<size_t>(o.reports));
    }
    const long total = o.reports * o.conns;
    const long expectedRows = total * 32;
    RowCounter counter(o.doneDir);
    std::vector<double> latencies;
    long rowsDone = 0;
    int closedByServer = 0;

    // Hand reports to a connection: as many as fit a few writes' worth at full speed, one at a
    // time at a fixed rate.
    auto fill = [&](size_t i, long upTo) {
        Connection& c = conns[i];
        while (c.queued < std::min(upTo, o.reports) && c.pending.size() < 16384) {
            c.pending += templates[i];
            c.sentAt.push_back(Clock::now());
            ++c.queued;
        }
    };
    auto flush = [&](size_t i) {
        Connection& c = conns[i];
        while (!c.pending.empty()) {
            const ssize_t n = write(c.fd, c.pending.data(), c.pending.size());
            if (n < 0) {
                if (errno == EAGAIN)
                    return false;
                die(std::string("write: ") + std::strerror(errno));
            }
            c.pending.erase(0, static_cast<size_t>(n));
        }
        return true;
    };
    auto watch = [&](size_t i, bool writable) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP | (writable ? static_cast<uint32_t>(EPOLLOUT) : 0u);
        ev.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_MOD, conns[i].fd, &ev);
    };

    // At full speed: keep the connection's socket buffer full until every report is handed over.
    auto pump = [&](size_t i) {
        Connection& c = conns[i];
        for (;;) {
            fill(i, o.reports);
            if (!flush(i)) {
                watch(i, true);
                return;
            }
            if (c.queued >= o.reports) {
                watch(i, false);
                return;
            }
        }
    };

    const auto sendStart = Clock::now();
    long scheduled = 0; // at a fixed rate: reports due so far, handed out round robin
    size_t nextConn = 0;
    for (size_t i = 0; i < conns.size() && o.rate <= 0; ++i)
        pump(i);
    auto lastPoll = Clock::now();
    while (secondsSince(sendStart) < o.timeout) {
        if (o.rate > 0) {
            const long due = std::min(total, static_cast<long>(secondsSince(sendStart) * o.rate) + 1);
            while (scheduled < due) {
                Connection& c = conns[nextConn];
                if (c.queued < o.reports) {
                    fill(nextConn, c.queued + 1);
                    watch(nextConn, !flush(nextConn));
                    ++scheduled;
                }
                nextConn = (nextConn + 1) % conns.size();
            }
        }
        const int n = epoll_wait(ep, events, 256, o.rate > 0 ? 1 : 5);
        for (int k = 0; k < n; ++k) {
            const size_t i = events[k].data.u64;
            Connection& c = conns[i];
            if (events[k].events & (EPOLLIN | EPOLLRDHUP)) {
                char sink[4096];
                const ssize_t r = read(c.fd, sink, sizeof sink);
                if (r == 0 && !c.closed) {
                    c.closed = true;
                    ++closedByServer;
                    epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
                    continue;
                }
            }
            if (events[k].events & EPOLLOUT) {
                if (o.rate <= 0)
                    pump(i);
                else
                    watch(i, !flush(i));
            }
        }
        if (o.doneClose && closedByServer == o.conns)
            break;
        if (!o.doneDir.empty() && std::chrono::duration<double>(Clock::now() - lastPoll).count() > 0.002) {
            lastPoll = Clock::now();
            rowsDone = counter.poll([&](const std::string& collector) {
                const auto it = byCollector.find(collector);
                if (it == byCollector.end())
                    return;
                Connection& c = conns[it->second];
                if (++c.rowsSeen % 32 == 0 && o.rate > 0) {
                    const size_t reportIndex = static_cast<size_t>(c.rowsSeen / 32 - 1);
                    if (reportIndex < c.sentAt.size())
                        latencies.push_back(std::chrono::duration<double>(Clock::now() - c.sentAt[reportIndex]).count());
                }
            });
            if (rowsDone >= expectedRows)
                break;
        }
    }
    const double seconds = secondsSince(sendStart);
    bool complete = o.doneClose ? closedByServer == o.conns : rowsDone >= expectedRows;
    int starved = 0;
    if (!o.doneDir.empty()) {
        for (const Connection& c : conns)
            starved += c.rowsSeen != o.reports * 32;
        complete = complete && starved == 0;
    }
    std::printf("conns=%d reports=%ld seconds=%.3f reports_per_s=%.0f connect_s=%.3f starved=%d result=%s", o.conns,
                total, seconds, static_cast<double>(total) / seconds, connectSeconds, starved,
                complete ? "OK" : "INCOMPLETE");
    if (!latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        auto pct = [&](double p) {
            return latencies[std::min(latencies.size() - 1, static_cast<size_t>(p * static_cast<double>(latencies.size())))] * 1000;
        };
        std::printf(" latency_ms_p50=%.2f p90=%.2f p99=%.2f max=%.2f", pct(0.5), pct(0.9), pct(0.99),
                    latencies.back() * 1000);
    }
    std::printf("\n");
    return complete ? 0 : 1;
}

// discard-server: the baselines for the station's throughput. A minimal single-threaded
// epoll TCP server that reads DTU byte streams and counts frames ("END" + CR LF); with
// --append DIR it also does, for every frame, the least that any station saving each report
// as it arrives must do: open a data file, append about 2 KB (32 lines), close it.
//
//   discard-server --port P [--append DIR] [--expect M]
//
// With --expect M it closes every connection once M frames were counted (loadgen
// --done-close) and exits.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

[[noreturn]] void die(const std::string& text)
{
    std::fprintf(stderr, "discard-server: %s\n", text.c_str());
    std::exit(2);
}

// Thirty-two lines of about 64 bytes, as a report's rows in a data file.
std::string block()
{
    std::string text;
    for (int i = 1; i <= 32; ++i) {
        char line[80];
        std::snprintf(line, sizeof line, "17/12/01,11:24,L00000,P001,32,%d,1.5,-1.037,0.511,20,xxxxxxxxxxxxxx\r\n", i);
        text += line;
    }
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    int port = 0;
    std::string appendDir;
    long expect = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--port" && i + 1 < argc) port = std::atoi(argv[++i]);
        else if (a == "--append" && i + 1 < argc) appendDir = argv[++i];
        else if (a == "--expect" && i + 1 < argc) expect = std::atol(argv[++i]);
        else die("usage: discard-server --port P [--append DIR] [--expect M]");
    }
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 128) != 0)
        die(std::string("cannot listen: ") + std::strerror(errno));

    const std::string data = block();
    const std::string path = appendDir + "/baseline.csv";
    if (!appendDir.empty()) { // the three header lines a data file starts with
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const char header[] = "KM-DATA-INFORMATION\r\n0,DATA_SAVE\r\nDate,Time,Collector,Channel,Total,NO.,Length,X,Y,T\r\n";
        if (fd < 0 || write(fd, header, sizeof header - 1) < 0)
            die("cannot write " + path);
        close(fd);
    }

    const int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listener;
    epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
    std::unordered_map<int, std::string> tails; // the last bytes of each stream, for a marker cut in two
    std::vector<int> clients;
    long frames = 0;
    static char buffer[1 << 16];
    epoll_event events[256];
    for (;;) {
        const int n = epoll_wait(ep, events, 256, -1);
        for (int k = 0; k < n; ++k) {
            const int fd = events[k].data.fd;
            if (fd == listener) {
                int client;
                while ((client = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
                    epoll_event cev{};
                    cev.events = EPOLLIN;
                    cev.data.fd = client;
                    epoll_ctl(ep, EPOLL_CTL_ADD, client, &cev);
                    clients.push_back(client);
                }
                continue;
            }
            const ssize_t r = read(fd, buffer, sizeof buffer);
            if (r <= 0) {
                if (r == 0 || errno != EAGAIN) {
                    epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
                    close(fd);
                    tails.erase(fd);
                }
                continue;
            }
            std::string& tail = tails[fd];
            std::string text = tail + std::string(buffer, static_cast<size_t>(r));
            size_t at = 0;
            while ((at = text.find("END\r\n", at)) != std::string::npos) {
                ++frames;
                at += 5;
                if (!appendDir.empty()) {
                    const int out = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
                    if (out < 0 || write(out, data.data(), data.size()) < 0)
                        die("cannot append to " + path);
                    close(out);
                }
            }
            tail = text.size() > 4 ? text.substr(text.size() - 4) : text;
            if (expect > 0 && frames >= expect) {
                for (int c : clients)
                    close(c);
                std::printf("frames=%ld\n", frames);
                return 0;
            }
        }
    }
}

// Floods a history with reports, one batch per pass of the event loop, and prints
// "committed ID" after each commit, until it is killed. Report n arrives at n ms and gets
// id n in a new history, so what survives a kill can be checked for gaps.
#include "history/historystore.h"
#include "historytest.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: history_flood FILE\n");
        return 2;
    }
    kelvor::HistoryStore store;
    if (store.open(QString::fromLocal8Bit(argv[1])).status != kelvor::HistoryStore::OpenStatus::Opened)
        return 1;
    QObject::connect(&store, &kelvor::HistoryStore::passCommitted, [](qint64 id) {
        std::printf("committed %lld\n", static_cast<long long>(id));
        std::fflush(stdout);
    });
    qint64 sent = 0;
    QTimer batch;
    QObject::connect(&batch, &QTimer::timeout, [&] {
        for (int i = 0; i < 50; ++i) {
            ++sent;
            store.add(kelvor::test::historyReport(QStringLiteral("U001"), QStringLiteral("P001"),
                                                  QString::number(sent), 32, 0, sent));
        }
    });
    batch.start(0);
    return app.exec();
}

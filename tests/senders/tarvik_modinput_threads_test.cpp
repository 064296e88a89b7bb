// The input module's output queue under several producers while the flush
// timer writes, and the log appender fed by several threads while the
// sender timer collects: every event is written once, in each producer's order.
#include <marrowfin/senders/TarvikSenderModularInput.hpp>

#include "support/peers.hpp"
#include "support/sender_fixture.hpp"

#include <dozi/scheduler.hpp>

#include <gtest/gtest.h>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <fstream>
#include <thread>
#include <vector>

TEST(TarvikModularInputThreads, ProducersAndTheFlushTimer) {
    constexpr int producers = 4, perProducer = 500;
    sender_test::temp_dir dir;
    dozi::single_service_scheduler scheduler;
    scheduler.startup();
    {
        ferrowind::TarvikSenderModularInput sender(0, false);
        sender.setScheduler(scheduler);
        std::map<std::string, std::string> params{{"ondrell_app_location", "https://apphost:8089"},
                                                  {"host", "h"}};
        sender.parseModularInputConfig("<items><item/></items>", params);
        ferrowind::Vocabulary vocabulary;
        sender_test::options o{{"MaxEventQueueSize", "0"}};
        sender.setConfig(vocabulary, o.first());
        std::ofstream file(dir.file("out.xml"));
        sender.setOutputStream(file);
        sender.start();
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p)
            threads.emplace_back([&sender, p] {
                log4cplus::Logger logger = log4cplus::Logger::getInstance("test.producer");
                for (int i = 0; i < perProducer; ++i) {
                    sender.sendDataStandardOut("s", "t", "i",
                                               "p" + std::to_string(p) + "-" + std::to_string(i), {}, false);
                    if (i % 100 == 0) LOG4CPLUS_WARN(logger, "producer " << p << " at " << i);
                }
            });
        for (int tick = 0; tick < 5; ++tick) {
            sender.checkCacheTimeouts(boost::posix_time::microsec_clock::universal_time());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        for (auto& t : threads) t.join();
        sender.stop();
    }
    scheduler.shutdown();
    const std::string text = sender_test::read_file(dir.file("out.xml"));
    for (int p = 0; p < producers; ++p) {
        std::size_t last = 0;
        for (int i = 0; i < perProducer; ++i) {
            const std::string data = "<data>p" + std::to_string(p) + "-" + std::to_string(i) + "</data>";
            const std::size_t at = text.find(data);
            ASSERT_NE(at, std::string::npos) << data;
            EXPECT_EQ(text.find(data, at + 1), std::string::npos) << data;
            EXPECT_GE(at, last);
            last = at;
        }
    }
    EXPECT_EQ(text.substr(text.size() - 10), "</stream>\n");
}

// A watched directory of capture files as a capture source: the files are
// read one after another (each through a PcapFileSource), and each one read
// is then deleted, moved, marked as done or read again as AfterIngest says.
// Files that are not capture files, or that cannot be read, go to
// "unprocessed_files".
#pragma once

#include <sniffer/PcapCaptureSource.hpp>

#include <ferrowind/Exception.hpp>

#include <log4cplus/logger.h>
#include <boost/filesystem.hpp>

#include <memory>
#include <set>
#include <string>

namespace ferrowind {

class PcapDirectoryException : public Exception {
public:
    PcapDirectoryException(const std::string& message, const std::string& directory)
        : Exception("SnifferReactor capture failed while monitoring directory \"" + directory +
                    "\". Error message: " + message) {}
};

class PcapDirectorySource : public CaptureSource {
public:
    // Checks AfterIngest ("move [DIR]", "delete", "ignore", "repeat",
    // "stop"; empty: "move") and the directories it names; throws when they
    // are wrong or links.
    PcapDirectorySource(const boost::filesystem::path& directory, const std::string& afterIngest,
                        std::string filter, log4cplus::Logger logger);

    // Opens `name`, a file of the directory that nextFile() gave.
    void open(const std::string& name) override { m_file.open(name); }
    int next(pcap_pkthdr*& header, const unsigned char*& data) override { return m_file.next(header, data); }
    Statistics statistics() const override { return m_file.statistics(); }
    void close() override { m_file.close(); }
    bool isOpen() const override { return m_file.isOpen(); }
    void interrupt() override { m_file.interrupt(); }
    std::string error() const override { return m_file.error(); }
    int linkType() const override { return m_file.linkType(); }
    PcapFileReader* inPlaceReader() override { return m_file.inPlaceReader(); }
    bool accepts(const pcap_pkthdr* header, const unsigned char* data) const override {
        return m_file.accepts(header, data);
    }

    // Finishes with `name` (the file just read, or empty) as AfterIngest
    // says, then sets it to the next capture file to read; false (and `name`
    // empty) when there is none yet.
    bool nextFile(std::string& name);
    // A file that could not be read: moved to "unprocessed_files", or else
    // never tried again.
    void fileFailed(const std::string& file);

    const std::string& afterIngest() const { return m_after_ingest; }
    const boost::filesystem::path& finishedDirectory() const { return m_finished_dir; }
    static bool isCaptureFileName(const boost::filesystem::path& path) {
        const std::string extension = path.extension().string();
        return extension == ".pcap" || extension == ".pcapng";
    }

private:
    bool acceptEntry(const boost::filesystem::directory_entry& entry);
    void doPostIngestHandling(const std::string& file);
    void handleNonPcapFile(const std::string& file);
    void appendToIgnoreList(const std::string& fileName);

    log4cplus::Logger m_logger;
    PcapFileSource m_file;
    boost::filesystem::path m_watch_dir;
    std::string m_after_ingest = "move";
    boost::filesystem::path m_finished_dir;
    boost::filesystem::path m_ignore_file;
    std::set<std::string> m_done;
    std::unique_ptr<boost::filesystem::directory_iterator> m_scan;
};

}  // namespace ferrowind

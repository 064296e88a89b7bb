#include <sniffer/PcapDirectorySource.hpp>

#include <log4cplus/loggingmacros.h>
#include <boost/regex.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace ferrowind {

namespace {
std::string quoted(const boost::filesystem::path& path) {
    std::ostringstream out;
    out << path;
    return out.str();
}
}  // namespace

PcapDirectorySource::PcapDirectorySource(const boost::filesystem::path& directory,
                                         const std::string& afterIngest, std::string filter,
                                         log4cplus::Logger logger)
    : m_logger(logger), m_file(std::move(filter), logger), m_watch_dir(directory) {
    namespace fs = boost::filesystem;
    std::string finished_name = "finished_pcaps";
    if (afterIngest.empty()) {
        m_after_ingest = "move";
    } else if (afterIngest == "delete" || afterIngest == "move" || afterIngest == "ignore" ||
               afterIngest == "repeat" || afterIngest == "stop") {
        m_after_ingest = afterIngest;
    } else {
        static const boost::regex move_to("move\\s+(\\S.*)", boost::regex::perl);
        boost::smatch match;
        if (!boost::regex_match(afterIngest, match, move_to))
            throw Exception("Invalid value: \"" + afterIngest +
                            "\" for configuration parameter: AfterIngest");
        m_after_ingest = "move";
        finished_name = match[1].str();
    }
    m_finished_dir.clear();
    m_ignore_file.clear();
    if (m_after_ingest == "move") {
        // Always below the watched directory, even for a name starting with "/".
        std::string below = finished_name;
        below.erase(0, std::min(below.find_first_not_of('/'), below.size()));
        m_finished_dir = m_watch_dir / below;
    }
    boost::system::error_code ec;
    if (m_after_ingest == "ignore") {
        m_ignore_file = m_watch_dir / ".ignore";
        if (fs::is_symlink(fs::symlink_status(m_ignore_file, ec)))
            throw Exception("For after-ingest-action ignore, the directory given for ignored pcaps " +
                            m_ignore_file.string() + " is a symlink. This file cannot be a symlink.");
        std::ifstream in(m_ignore_file.string());
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) m_done.insert(line);
    }
    if (!m_finished_dir.empty() && fs::is_symlink(fs::symlink_status(m_finished_dir, ec)))
        throw Exception("For after-ingest-action move, the directory given for finished pcaps " +
                        m_finished_dir.string() + " is a symlink. This directory cannot be a symlink.");
    const fs::path unprocessed = m_watch_dir / "unprocessed_files";
    if (fs::is_symlink(fs::symlink_status(unprocessed, ec)))
        throw Exception("Directory specified for un-processed files " + unprocessed.string() +
                        " is a symlink. This directory cannot be a symlink.");
    if (!m_finished_dir.empty() &&
        fs::is_symlink(fs::symlink_status(m_finished_dir / "unprocessed_files", ec)))
        throw Exception("For after-ingest-action move, the directory given for un-processed files " +
                        (m_finished_dir / "unprocessed_files").string() +
                        " is a symlink. This directory cannot be a symlink.");
}

bool PcapDirectorySource::acceptEntry(const boost::filesystem::directory_entry& entry) {
    boost::system::error_code ec;
    if (!boost::filesystem::is_regular_file(entry.path(), ec)) return false;
    const std::string file_name = entry.path().filename().string();
    if (m_done.count(file_name) != 0) return false;
    if (isCaptureFileName(entry.path())) return true;
    if (m_after_ingest == "ignore" && file_name == ".ignore") return false;
    handleNonPcapFile(entry.path().string());
    return false;
}

bool PcapDirectorySource::nextFile(std::string& name) {
    namespace fs = boost::filesystem;
    if (!name.empty()) doPostIngestHandling(name);
    boost::system::error_code ec;
    if (m_after_ingest == "repeat" || m_after_ingest == "stop") {
        if (!m_scan) m_scan = std::make_unique<fs::directory_iterator>(m_watch_dir, ec);
        for (; *m_scan != fs::directory_iterator(); m_scan->increment(ec)) {
            if (ec) break;
            const fs::directory_entry entry = **m_scan;
            if (acceptEntry(entry)) {
                name = entry.path().string();
                m_scan->increment(ec);
                return true;
            }
        }
        if (m_after_ingest == "repeat") m_scan = std::make_unique<fs::directory_iterator>(m_watch_dir, ec);
        name.clear();
        return false;
    }
    for (fs::directory_iterator it(m_watch_dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (acceptEntry(*it)) {
            name = it->path().string();
            return true;
        }
    }
    name.clear();
    return false;
}

void PcapDirectorySource::appendToIgnoreList(const std::string& fileName) {
    std::ofstream out(m_ignore_file.string(), std::ios::app);
    if (!out) {
        LOG4CPLUS_ERROR(m_logger, "Could not open " << quoted(m_ignore_file)
                                                    << ".  afterIngest = ignore requires write permission.");
        throw PcapDirectoryException("Could not open " + m_ignore_file.string(), m_watch_dir.string());
    }
    out << fileName << '\n';
}

void PcapDirectorySource::doPostIngestHandling(const std::string& file) {
    namespace fs = boost::filesystem;
    boost::system::error_code ec;
    const fs::path path(file);
    if (m_after_ingest == "delete") {
        LOG4CPLUS_INFO(m_logger, "Deleting " << file);
        fs::remove(path, ec);
        if (ec) {
            LOG4CPLUS_ERROR(m_logger, "Could not delete "
                                          << file << ".  afterIngest = delete requires write permission.");
            throw PcapDirectoryException("Could not delete " + file, m_watch_dir.string());
        }
    } else if (m_after_ingest == "move") {
        fs::create_directory(m_finished_dir, ec);
        if (ec) {
            LOG4CPLUS_ERROR(m_logger, "Could not create "
                                          << quoted(m_finished_dir)
                                          << ".  afterIngest = move requires write permission.");
            throw PcapDirectoryException("Could not create " + m_finished_dir.string(), m_watch_dir.string());
        }
        LOG4CPLUS_INFO(m_logger, "Moving " << quoted(path.filename()) << " to " << quoted(m_finished_dir));
        fs::rename(path, m_finished_dir / path.filename(), ec);
        if (ec) {
            LOG4CPLUS_ERROR(m_logger, "Could not move "
                                          << file << " to " << quoted(m_finished_dir)
                                          << ".  afterIngest = move requires write permission.");
            throw PcapDirectoryException("Could not rename " + file, m_watch_dir.string());
        }
    } else if (m_after_ingest == "ignore") {
        m_done.insert(path.filename().string());
        LOG4CPLUS_INFO(m_logger, "Marking " << file << " as done");
        appendToIgnoreList(path.filename().string());
    }
}

void PcapDirectorySource::handleNonPcapFile(const std::string& file) {
    LOG4CPLUS_WARN(m_logger, file << " was not ingested because it is not a PCAP file.");
    fileFailed(file);
}

void PcapDirectorySource::fileFailed(const std::string& file) {
    namespace fs = boost::filesystem;
    const fs::path path(file);
    auto moveInto = [&](const fs::path& directory) {
        boost::system::error_code ec;
        fs::create_directory(directory, ec);
        if (ec) {
            LOG4CPLUS_WARN(m_logger, "Could not create " << quoted(directory) << ".");
            return false;
        }
        fs::rename(path, directory / path.filename(), ec);
        if (ec) {
            LOG4CPLUS_WARN(m_logger, "Could not move " << file << " to " << quoted(directory));
            return false;
        }
        LOG4CPLUS_WARN(m_logger, "Moved " << file << " to " << quoted(directory));
        return true;
    };
    if (moveInto(m_watch_dir / "unprocessed_files")) return;
    if (m_after_ingest == "move" && moveInto(m_finished_dir / "unprocessed_files")) return;
    m_done.insert(path.filename().string());
    if (m_after_ingest == "ignore") {
        appendToIgnoreList(path.filename().string());
        LOG4CPLUS_WARN(m_logger, "Added " << file << " to " << quoted(m_ignore_file)
                                          << " because it could not be processed.");
    }
}

}  // namespace ferrowind

#pragma once

// Helpers shared by the store's tests: byte builders for fixtures, file and meta-record readers, an
// in-process log recorder, and a child process that runs one store (tests/ostra/helpers/ostra_child).

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ostra/MetaRecord.h"
#include "ostra/Ostra.h"
#include "support/TestEnvironment.h"

namespace ostra_test {

constexpr size_t kPage = 4096;

// ---- Bytes ----

inline std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int value : values) out.push_back(static_cast<char>(value));
    return out;
}

inline std::string hex(const std::string& data) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : data) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

inline std::string varint(uint64_t value) {
    std::string out;
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
    return out;
}

inline std::string le32(uint32_t value) {
    uint8_t raw[4];
    ostra::MetaRecord::put32(raw, value);
    return std::string(reinterpret_cast<char*>(raw), 4);
}

inline uint32_t crcOf(const std::string& data) {
    return static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

inline const std::string& holder() {
    static const std::string value = bytes({0xff, 0xff, 0xff, 0x07});
    return value;
}

// A record: key length, key, value length, value bytes.
inline std::string record(const std::string& key, const std::string& value) {
    return varint(key.size()) + key + varint(value.size()) + value;
}

// The value bytes of a string (or byte array): its own length prefix and the bytes.
inline std::string stringValue(const std::string& text) { return varint(text.size()) + text; }

inline std::string padded(const std::string& content, size_t size = kPage) {
    std::string out = content;
    if (out.size() < size) out.append(size - out.size(), '\0');
    return out;
}

// The data file for a payload: header and payload, zero-filled to the file size.
inline std::string dataFile(const std::string& payload, size_t fileSize = kPage) {
    return padded(le32(static_cast<uint32_t>(payload.size())) + payload, fileSize);
}

inline std::string metaFile(const ostra::MetaRecord& record) {
    uint8_t raw[ostra::MetaRecord::kSize];
    record.encode(raw);
    return padded(std::string(reinterpret_cast<char*>(raw), sizeof(raw)));
}

inline ostra::MetaRecord metaRecord(uint32_t version, uint32_t sequence, const std::string& payload,
                                    uint32_t lastSize, uint32_t lastCrc, uint64_t flags = 0) {
    ostra::MetaRecord record;
    record.m_version = version;
    record.m_sequence = sequence;
    record.m_crcDigest = crcOf(payload);
    record.m_actualSize = static_cast<uint32_t>(payload.size());
    record.m_lastActualSize = lastSize;
    record.m_lastActualCRC = lastCrc;
    record.m_flags = flags;
    return record;
}

inline ostra::MetaRecord readMeta(const std::string& path) {
    const std::string content = tovi::test::readFile(path);
    if (content.size() < ostra::MetaRecord::kSize) return ostra::MetaRecord();
    return ostra::MetaRecord::decode(reinterpret_cast<const uint8_t*>(content.data()));
}

// The payload a data file holds according to its own header.
inline std::string payloadOf(const std::string& dataFileContent) {
    if (dataFileContent.size() < 4) return std::string();
    const uint32_t size = ostra::MetaRecord::get32(reinterpret_cast<const uint8_t*>(dataFileContent.data()));
    return dataFileContent.substr(4, size);
}

// ---- Log ----

class LogRecorder {
public:
    static LogRecorder& instance() {
        static LogRecorder recorder;
        return recorder;
    }
    static void handler(ostra::StoreLogLevel level, const char* unit, int, const char* operation,
                        const std::string& message) {
        std::lock_guard<std::mutex> guard(instance().m_mutex);
        instance().m_lines.push_back(std::string(ostra::storeLogLevelLetter(level)) + " " + unit + " " + operation +
                                     " " + message);
    }
    void clear() {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_lines.clear();
    }
    size_t count(const std::string& text) {
        std::lock_guard<std::mutex> guard(m_mutex);
        size_t n = 0;
        for (const auto& line : m_lines) n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_lines;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// ---- Stores in this process ----

// A temporary root with its own stores folder. Stores opened here pass that folder as their root
// path, so their registry keys are unique to this directory even when tests share a process.
class StoreDir {
public:
    StoreDir() : m_root(m_dir.path() + "/stores") {
        ostra::Ostra::initializeOstra(m_dir.path(), ostra::StoreLogLevel::Info, &LogRecorder::handler);
        ostra::mkPath(m_root);
    }
    const std::string& root() const { return m_root; }
    const std::string& base() const { return m_dir.path(); }
    std::string dataPath(const std::string& id) const { return m_root + "/" + id; }
    std::string metaPath(const std::string& id) const { return dataPath(id) + ".crc"; }
    ostra::Ostra* open(const std::string& id, ostra::StoreProcessMode mode = ostra::StoreProcessMode::MultiProcess,
                       size_t capacity = 0) const {
        return ostra::Ostra::ostraWithID(id, mode, nullptr, &m_root, capacity);
    }
    void writeStore(const std::string& id, const std::string& data, const std::string& meta) const {
        tovi::test::writeFile(dataPath(id), data);
        tovi::test::writeFile(metaPath(id), meta);
    }

private:
    tovi::test::TempDir m_dir;
    std::string m_root;
};

// ---- A store in another process ----

class StoreChild {
public:
    // A non-empty key opens the store encrypted (passed to the child as hex).
    StoreChild(const std::string& root, const std::string& id, const std::string& mode = "multi",
               size_t capacity = 0, const std::string& cryptKey = std::string())
        : m_process({tovi::test::helperPath("ostra_child"), root, id, mode, std::to_string(capacity), hex(cryptKey)}) {
        m_ready = line(m_process.readLine(20000));
    }
    bool ready() const { return m_ready == "ready"; }
    // Sends one command and returns its one-line reply ("" when the child did not answer in time).
    std::string ask(const std::string& command, int timeoutMs = 20000) {
        m_process.writeLine(command);
        return line(m_process.readLine(timeoutMs));
    }
    std::string readReply(int timeoutMs = 20000) { return line(m_process.readLine(timeoutMs)); }
    void send(const std::string& command) { m_process.writeLine(command); }
    int quit() {
        m_process.writeLine("quit");
        return m_process.wait();
    }
    int pid() const { return m_process.pid(); }
    tovi::test::ChildProcess& process() { return m_process; }

private:
    static std::string line(std::string text) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return text;
    }
    tovi::test::ChildProcess m_process;
    std::string m_ready;
};

}  // namespace ostra_test

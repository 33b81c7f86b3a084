// A process of its own that opens one store and answers commands from standard input, one line
// each, so tests can watch what another process finds and does.
//
//   ostra_child ROOT ID [multi|single] [CAPACITY] [KEYHEX]   (KEYHEX: an encrypted store's key)
//   ostra_child --no-init ROOT ID      (asks for the store without initializing first)

#include <dlfcn.h>
#include <signal.h>
#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ostra/Ostra.h"

using ostra::Ostra;

namespace {

std::vector<std::string> g_log;
std::atomic<bool> g_noRandom{false};

void recordLog(ostra::StoreLogLevel level, const char* unit, int /*line*/, const char* operation,
               const std::string& message) {
    g_log.push_back(std::string(ostra::storeLogLevelLetter(level)) + " " + unit + " " + operation + " " + message);
    if (std::getenv("OSTRA_CHILD_VERBOSE") != nullptr) std::fprintf(stderr, "%s\n", g_log.back().c_str());
}

void reply(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string decodeToken(const std::string& token) { return token == "<empty>" ? std::string() : token; }

std::string toHex(const void* data, size_t length) {
    static const char digits[] = "0123456789abcdef";
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

std::string fromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::string hammerValue(int writer, int key, int round) {
    std::string value = "w" + std::to_string(writer) + "k" + std::to_string(key) + "r" + std::to_string(round) + ":";
    // Now and then a long one, so the file grows and later trims shrink it.
    const size_t filler = static_cast<size_t>((round * 7 + key) % 40) + ((round + key) % 9 == 0 ? 400 : 0);
    value.append(filler, static_cast<char>('a' + writer));
    return value;
}

std::string streamValue(int key, int round) {
    std::string value = "k" + std::to_string(key) + "r" + std::to_string(round) + ":";
    value.append(static_cast<size_t>((round * 3 + key) % 20), 'x');
    return value;
}

// The round a hammer value stands for, or -1 when it is not one this writer and key could write.
int hammerRound(const std::string& value, int writer, int key) {
    const std::string prefix = "w" + std::to_string(writer) + "k" + std::to_string(key) + "r";
    if (value.compare(0, prefix.size(), prefix) != 0) return -1;
    const size_t colon = value.find(':', prefix.size());
    if (colon == std::string::npos) return -1;
    const int round = std::atoi(value.substr(prefix.size(), colon - prefix.size()).c_str());
    return hammerValue(writer, key, round) == value ? round : -1;
}

std::string hammerKey(int writer, int key) { return "w" + std::to_string(writer) + "-k" + std::to_string(key); }

// Writes rounds of values for its own keys; every few rounds it also sets and then removes two
// keys at once, which rewrites the whole payload (a new sequence for every peer), and writer 0
// trims now and then, shrinking the file under the others.
void hammerWrite(Ostra* store, int writer, int keys, int rounds) {
    for (int round = 0; round < rounds; ++round) {
        for (int key = 0; key < keys; ++key) {
            if (!store->setString(hammerValue(writer, key, round), hammerKey(writer, key))) {
                reply("bad set " + hammerKey(writer, key));
                return;
            }
        }
        if (round % 20 == 10) {
            const std::string a = "tmp" + std::to_string(writer) + "a";
            const std::string b = "tmp" + std::to_string(writer) + "b";
            store->setString("x", a);
            store->setString("y", b);
            store->removeValuesForKeys({a, b});
        }
        if (writer == 0 && round % 30 == 15) store->trim();
    }
    reply("done");
}

// Reads every writer's keys until all hold their last round: a value must always be one its writer
// wrote, and never older than one this reader saw before.
void hammerRead(Ostra* store, int writers, int keys, int rounds, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::map<std::string, int> seen;
    long reads = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        bool complete = true;
        for (int writer = 0; writer < writers; ++writer) {
            for (int key = 0; key < keys; ++key) {
                const std::string name = hammerKey(writer, key);
                std::string value;
                ++reads;
                if (!store->getString(name, value)) {
                    if (seen.count(name) != 0) {
                        reply("bad lost " + name);
                        return;
                    }
                    complete = false;
                    continue;
                }
                const int round = hammerRound(value, writer, key);
                if (round < 0) {
                    reply("bad value " + name + " " + value);
                    return;
                }
                auto previous = seen.find(name);
                if (previous != seen.end() && round < previous->second) {
                    reply("bad older " + name + " " + std::to_string(round) + " after " +
                          std::to_string(previous->second));
                    return;
                }
                seen[name] = round;
                if (round != rounds - 1) complete = false;
            }
        }
        if (complete) {
            reply("done " + std::to_string(reads));
            return;
        }
    }
    reply("timeout");
}

// Round 0 for every key, then "started", then further rounds until killed (or done).
void stream(Ostra* store, int keys, int rounds) {
    for (int key = 0; key < keys; ++key) store->setString(streamValue(key, 0), "s" + std::to_string(key));
    reply("started");
    for (int round = 1; round <= rounds; ++round) {
        for (int key = 0; key < keys; ++key) store->setString(streamValue(key, round), "s" + std::to_string(key));
    }
    reply("done");
}

int run(Ostra* store, const std::string& line) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    std::vector<std::string> args;
    for (std::string token; in >> token;) args.push_back(token);
    auto arg = [&](size_t i) { return i < args.size() ? args[i] : std::string(); };
    auto number = [&](size_t i) { return std::atoll(arg(i).c_str()); };

    if (command == "quit") return 1;
    if (command == "gets") {
        std::string value;
        reply(store->getString(arg(0), value) ? "ok " + value : "missing");
    } else if (command == "getlen") {
        std::string value;
        reply(store->getString(arg(0), value) ? "ok " + std::to_string(value.size()) : "missing");
    } else if (command == "geti") {
        bool has = false;
        const int32_t value = store->getInt32(arg(0), 0, &has);
        reply(has ? "ok " + std::to_string(value) : "missing");
    } else if (command == "getb") {
        bool has = false;
        const bool value = store->getBool(arg(0), false, &has);
        reply(has ? std::string("ok ") + (value ? "1" : "0") : "missing");
    } else if (command == "getd") {
        bool has = false;
        const double value = store->getDouble(arg(0), 0.0, &has);
        char text[64];
        std::snprintf(text, sizeof(text), "%.17g", value);
        reply(has ? std::string("ok ") + text : "missing");
    } else if (command == "sets") {
        reply(store->setString(decodeToken(arg(1)), arg(0)) ? "ok" : "fail");
    } else if (command == "setlong") {
        const std::string value(static_cast<size_t>(number(1)), arg(2).empty() ? 'v' : arg(2)[0]);
        reply(store->setString(value, arg(0)) ? "ok" : "fail");
    } else if (command == "seti") {
        reply(store->setInt32(static_cast<int32_t>(number(1)), arg(0)) ? "ok" : "fail");
    } else if (command == "setb") {
        reply(store->setBool(arg(1) == "1", arg(0)) ? "ok" : "fail");
    } else if (command == "setd") {
        reply(store->setDouble(std::strtod(arg(1).c_str(), nullptr), arg(0)) ? "ok" : "fail");
    } else if (command == "rm") {
        store->removeValueForKey(arg(0));
        reply("ok");
    } else if (command == "rms") {
        store->removeValuesForKeys(args);
        reply("ok");
    } else if (command == "contains") {
        reply(store->containsKey(arg(0)) ? "yes" : "no");
    } else if (command == "keys") {
        std::vector<std::string> keys = store->allKeys();
        std::sort(keys.begin(), keys.end());
        std::string text = "keys";
        for (const auto& key : keys) text += " " + key;
        reply(text);
    } else if (command == "dump") {
        std::vector<std::string> keys = store->allKeys();
        std::sort(keys.begin(), keys.end());
        std::string text = "dump";
        for (const auto& key : keys) {
            std::string value;
            text += " " + key + "=" + (store->getString(key, value) ? value : std::string("?"));
        }
        reply(text);
    } else if (command == "setx") {
        const std::string value = fromHex(arg(1));
        reply(store->setBytes(ostra::ValueBuffer(value.data(), value.size()), arg(0)) ? "ok" : "fail");
    } else if (command == "getx") {
        const ostra::ValueBuffer value = store->getBytes(arg(0));
        reply(value.empty() ? "missing" : "ok " + toHex(value.getPtr(), value.length()));
    } else if (command == "digest") {
        // Count and CRC-32 over every key and its string value, keys in order: one line for a
        // store of any size.
        std::vector<std::string> keys = store->allKeys();
        std::sort(keys.begin(), keys.end());
        uLong crc = ::crc32(0, nullptr, 0);
        size_t unreadable = 0;
        for (const auto& key : keys) {
            std::string value;
            if (!store->getString(key, value)) ++unreadable;
            const std::string item = key + '\0' + value + '\0';
            crc = ::crc32(crc, reinterpret_cast<const Bytef*>(item.data()), static_cast<uInt>(item.size()));
        }
        char text[64];
        std::snprintf(text, sizeof(text), "%08lx", static_cast<unsigned long>(crc));
        reply("digest " + std::to_string(keys.size()) + " " + text + " " + std::to_string(unreadable));
    } else if (command == "sizes") {
        reply("sizes " + std::to_string(store->count()) + " " + std::to_string(store->actualSize()) + " " +
              std::to_string(store->totalSize()));
    } else if (command == "trim") {
        store->trim();
        reply("ok");
    } else if (command == "clear") {
        store->clearAll(arg(0) == "keep");
        reply("ok");
    } else if (command == "clearcache") {
        store->clearMemoryCache(false);
        reply("ok");
    } else if (command == "sync") {
        store->sync();
        reply("ok");
    } else if (command == "logcount") {
        const std::string text = line.size() > command.size() + 1 ? line.substr(command.size() + 1) : std::string();
        const auto count = std::count_if(g_log.begin(), g_log.end(),
                                         [&](const std::string& entry) { return entry.find(text) != std::string::npos; });
        reply("count " + std::to_string(count));
    } else if (command == "limitfsize") {
        // Resizes past the limit then fail with EFBIG instead of ending the process.
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit;
        limit.rlim_cur = static_cast<rlim_t>(number(0));
        limit.rlim_max = RLIM_INFINITY;
        reply(::setrlimit(RLIMIT_FSIZE, &limit) == 0 ? "ok" : "fail");
    } else if (command == "norandom") {
        g_noRandom.store(arg(0) == "1");
        reply("ok");
    } else if (command == "sleep") {
        std::this_thread::sleep_for(std::chrono::milliseconds(number(0)));
        reply("ok");
    } else if (command == "hammerwrite") {
        hammerWrite(store, static_cast<int>(number(0)), static_cast<int>(number(1)), static_cast<int>(number(2)));
    } else if (command == "hammerread") {
        hammerRead(store, static_cast<int>(number(0)), static_cast<int>(number(1)), static_cast<int>(number(2)),
                   static_cast<int>(number(3)));
    } else if (command == "hammercheck") {
        const int writers = static_cast<int>(number(0));
        const int keys = static_cast<int>(number(1));
        const int rounds = static_cast<int>(number(2));
        std::string result = "ok";
        for (int writer = 0; writer < writers && result == "ok"; ++writer) {
            for (int key = 0; key < keys; ++key) {
                std::string value;
                if (!store->getString(hammerKey(writer, key), value) || value != hammerValue(writer, key, rounds - 1)) {
                    result = "bad " + hammerKey(writer, key) + " " + value;
                    break;
                }
            }
        }
        reply(result);
    } else if (command == "streamrounds") {
        // The round each stream key holds, or -1 for a missing or malformed value.
        std::string text = "rounds";
        for (int key = 0; key < static_cast<int>(number(0)); ++key) {
            std::string value;
            int round = -1;
            if (store->getString("s" + std::to_string(key), value)) {
                const size_t r = value.find('r');
                const size_t colon = value.find(':');
                if (r != std::string::npos && colon != std::string::npos && colon > r) {
                    const int candidate = std::atoi(value.substr(r + 1, colon - r - 1).c_str());
                    if (streamValue(key, candidate) == value) round = candidate;
                }
            }
            text += " " + std::to_string(round);
        }
        reply(text);
    } else if (command == "stream") {
        stream(store, static_cast<int>(number(0)), static_cast<int>(number(1)));
    } else {
        reply("unknown " + command);
    }
    return 0;
}

}  // namespace

// Stands in for OpenSSL's random generator (the store's calls bind to this one), so a test can make
// it fail with "norandom 1"; otherwise it forwards to the real one.
extern "C" int RAND_bytes(unsigned char* buffer, int length) {
    if (g_noRandom.load()) return 0;
    using Generator = int (*)(unsigned char*, int);
    static const Generator real = reinterpret_cast<Generator>(dlsym(RTLD_NEXT, "RAND_bytes"));
    return real != nullptr ? real(buffer, length) : 0;
}

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "--no-init") {
        if (args.size() < 3) return 2;
        ostra::setStoreLogHandler(recordLog);
        Ostra* store = Ostra::ostraWithID(args[2], ostra::StoreProcessMode::MultiProcess);
        reply(store == nullptr ? "null" : "store");
        return 0;
    }
    if (args.size() < 2) return 2;
    const bool multi = args.size() < 3 || args[2] != "single";
    const size_t capacity = args.size() > 3 ? static_cast<size_t>(std::atoll(args[3].c_str())) : 0;
    const std::string key = args.size() > 4 ? fromHex(args[4]) : std::string();
    Ostra::initializeOstra(args[0], ostra::StoreLogLevel::Info, recordLog);
    Ostra* store = Ostra::ostraWithID(args[1], multi ? ostra::StoreProcessMode::MultiProcess
                                                     : ostra::StoreProcessMode::SingleProcess,
                                      key.empty() ? nullptr : &key, nullptr, capacity);
    if (store == nullptr) {
        reply("null");
        return 3;
    }
    reply("ready");
    for (std::string line; std::getline(std::cin, line);) {
        if (run(store, line) != 0) break;
    }
    return 0;
}

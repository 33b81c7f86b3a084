// The extraction on several threads against the extraction on one: for every archive of the table
// the same error (code and text), the same files with the same bytes, the same folders, the same
// leftovers after a failure and the same log lines, whatever the decoder and the window.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "defaults/file/ToviZipArchiveFile.h"
#include "defaults/file/ToviZipEntryWriter.h"
#include "defaults/file/ToviZipExtractor.h"
#include "defaults/file/ZipTestArchive.h"
#include "support/TestSupport.h"
#include "threads/LibraryThreads.h"
#include "threads/WorkerSet.h"
#include "tovi/ToviError.h"
#include "tovi/ToviFileImpl.h"

namespace fs = std::filesystem;
using tovi::test::TempDir;
using tovi::test::ZipEntry;
using tovi::test::writeFile;
using tovi::test::writeZip;
using Threads = ToviZipExtractOptions::Threads;

namespace {

// Upper limit for the waits on the library's threads. A wait that never ends then shows up as a
// failed expectation instead of a test run that hangs.
constexpr std::chrono::seconds kHangGuard{60};

// Text that deflates into dynamic blocks, different for every seed.
std::string text(size_t size, uint32_t seed) {
    static const char* const kWords[] = {"alpha", "beta", "gamma", "delta", "mesh", "frame", "audio", "bundle"};
    std::string out;
    // The product is taken in 32 bits and wraps before it is widened. The multiplier is odd, so
    // two different seeds never share a starting state.
    uint64_t state = seed * 2654435761u + 1;
    while (out.size() < size) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // The picks come from bit 33 upwards, because the low bits of a generator that wraps at a
        // power of two repeat after very short periods (the lowest one merely alternates).
        out += kWords[(state >> 33) % 8];
        out += ((state >> 40) % 9 == 0) ? '\n' : ' ';
        out += std::to_string((state >> 45) % 1000);
        out += ' ';
    }
    // The loop stops once the size is reached or passed, so the cut gives exactly the asked
    // length, possibly in the middle of a word.
    out.resize(size);
    return out;
}

// Bytes that do not deflate (stored blocks inside a deflate stream).
std::string noise(size_t size, uint32_t seed) {
    std::string out(size, '\0');
    // A xorshift state of zero would stay zero for ever. Adding a 32-bit seed to this constant
    // cannot wrap round to zero, so any seed is usable.
    uint64_t state = seed + 0x9e3779b97f4a7c15ull;
    for (size_t i = 0; i < size; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        out[i] = static_cast<char>(state);
    }
    return out;
}

// Inverts eight bytes in the middle of the entry's stored data.
void damageData(const std::string& path, size_t entry) {
    // The entry needs at least 15 compressed bytes, otherwise the inversion runs past its data:
    // with 15 it covers offsets 7 to 14. The file keeps its length and its headers, so nothing but
    // the decoding or the checksum can notice the change.
    std::vector<unsigned char> bytes = tovi::test::readBytes(path);
    const tovi::test::ZipLayout layout = tovi::test::layoutOf(bytes);
    const size_t local = layout.local.at(entry);
    // The data starts after the 30 fixed bytes of the local header, the name and the extra field.
    // Both lengths are read from the local header because the extra field there may differ in
    // length from the central one.
    const size_t data = local + 30 + tovi::test::get16(bytes, local + 26) + tovi::test::get16(bytes, local + 28);
    // The size comes from the central header: a local header may hold zero in this field when the
    // sizes follow the data.
    const size_t compressed = tovi::test::get32(bytes, layout.central.at(entry) + 20);
    for (size_t at = data + compressed / 2; at < data + compressed / 2 + 8; ++at) {
        bytes[at] = static_cast<unsigned char>(~bytes[at]);
    }
    tovi::test::writeBytes(path, bytes);
}

// Records another compressed size for the entry, in both of its headers.
void setCompressedSize(const std::string& path, size_t entry, uint32_t size) {
    std::vector<unsigned char> bytes = tovi::test::readBytes(path);
    const tovi::test::ZipLayout layout = tovi::test::layoutOf(bytes);
    // The field sits at offset 20 of a central header and at offset 18 of a local one, in
    // little-endian order: 0x7fffff00 becomes the bytes 00 ff ff 7f. The data does not move, so
    // the recorded offsets of the other entries still hold.
    for (size_t at : {layout.central.at(entry) + 20, layout.local.at(entry) + 18}) {
        for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<unsigned char>(size >> (8 * i));
    }
    tovi::test::writeBytes(path, bytes);
}

// A raw deflate stream of one dynamic block whose literal/length code does not fill its code
// space (a, b, c and the end code with lengths 2, 3, 3, 2). It decodes to "abc" for a decoder that
// takes such codes; zlib refuses it.
std::string incompleteCodeStream() {
    // One element per bit, in the order in which a decoder reads them; they are packed into bytes
    // at the end.
    std::vector<int> bits;
    // Plain deflate fields go in with the lowest bit first: put(2, 2) appends 0, then 1.
    auto put = [&](uint32_t value, int count) {
        for (int i = 0; i < count; ++i) bits.push_back((value >> i) & 1);
    };
    // Huffman codes go in with the highest bit first, the other way round from plain fields:
    // code(4, 3) appends 1, 0, 0. Writing a code with put would give the decoder another symbol.
    auto code = [&](uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) bits.push_back((value >> i) & 1);
    };
    put(1, 1);   // final block
    put(2, 2);   // dynamic codes
    // The counts are stored less their minimum: 0 + 257 here, 0 + 1 for the distance codes and 15
    // + 4 = 19 for the code length codes.
    put(0, 5);   // 257 literal/length codes
    put(0, 5);   // 1 distance code
    put(15, 4);  // 19 code length codes
    // Lengths 0 to 15 each have a 4-bit code, so the code of a length is the length itself.
    const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    // Sixteen codes of 4 bits fill their code space exactly (16/16), so this first table is
    // accepted. The repeat symbols 16 to 18 get length 0 and cannot be used, which is why the 258
    // lengths below are written out one by one.
    for (int symbol : order) put(symbol < 16 ? 4 : 0, 3);
    // The literal/length lengths (0 to 256) and the single distance length (257) form one run in
    // the stream, so one vector holds both.
    std::vector<int> lengths(258, 0);
    lengths['a'] = 2;
    lengths['b'] = 3;
    lengths['c'] = 3;
    // The lengths 2, 3, 3 and 2 use 1/4 + 1/8 + 1/8 + 1/4 = 3/4 of the code space. The unused
    // quarter, the codes that begin with 11, is what makes the code incomplete.
    lengths[256] = 2;
    // A lone distance code of one bit is the incomplete case that zlib does accept, so its refusal
    // comes from the literal/length code and not from here.
    lengths[257] = 1;  // the one distance code
    for (int length : lengths) code(static_cast<uint32_t>(length), 4);
    // Canonical codes: a = 00, end = 01, b = 100, c = 101.
    code(0, 2);
    // The first code of three bits follows from the last one of two bits: (1 + 1) * 2 = 4. The
    // order of these calls is the decoded text a, b, c and then the end code.
    code(4, 3);
    code(5, 3);
    code(1, 2);
    // Rounds up to whole bytes: 1116 bits give 140 bytes, and the spare bits of the last one stay
    // zero.
    std::string out((bits.size() + 7) / 8, '\0');
    // Bit i goes to byte i / 8 at position i % 8, counted from the lowest bit: bit 10 lands in
    // byte 1 at position 2.
    for (size_t i = 0; i < bits.size(); ++i) out[i / 8] = static_cast<char>(out[i / 8] | bits[i] << (i % 8));
    return out;
}

// What one extraction leaves: its answer, everything below the test's box and the log lines.
struct Outcome {
    // The text from describe, so comparing two of them covers domain, code and message at once.
    std::string error;
    // Path relative to the box, mapped to "folder", "link" with its target, or "file" with size
    // and checksum. The map is sorted, so the order in which the file system lists a folder has no
    // influence.
    std::map<std::string, std::string> tree;
    std::vector<std::string> logs;
};

// A null error means success. The domain and the code come first, with a space after the code,
// because the tests match that beginning as a prefix.
std::string describe(const std::shared_ptr<ToviError>& error) {
    if (!error) return "no error";
    return error->domain() + " " + std::to_string(error->code()) + " " + error->localizedDescription();
}

std::map<std::string, std::string> treeOf(const std::string& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    // The walk does not enter linked folders, so a link to box/outside counts as one item, while
    // the real folder is listed under its own name. A root that cannot be opened gives an empty
    // map.
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::none, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string rel = fs::relative(it->path(), root).string();
        // symlink_status does not follow the link. A link that the extraction replaced by a file
        // therefore changes its line from "link" to "file", even when the content read through it
        // would be equal.
        const fs::file_status status = it->symlink_status(ec);
        if (fs::is_symlink(status)) {
            out[rel] = "link " + fs::read_symlink(it->path(), ec).string();
        } else if (fs::is_directory(status)) {
            out[rel] = "folder";
        } else {
            // Size and checksum keep a failure's report short; equal files have equal ones.
            const std::string content = tovi::test::readFile(it->path().string());
            out[rel] = "file " + std::to_string(content.size()) + " " + std::to_string(tovi::test::crcOf(content));
        }
    }
    return out;
}

struct Case {
    Case(std::string caseLabel, std::vector<ZipEntry> caseEntries, int caseCode, bool caseAllowExisting = true)
        : label(std::move(caseLabel)),
          entries(std::move(caseEntries)),
          code(caseCode),
          allowExisting(caseAllowExisting) {}

    std::string label;
    std::vector<ZipEntry> entries;
    // A negative value would skip the check of the one-thread answer and leave just the comparison
    // between the modes.
    int code;  // the one-thread answer, so a row tests what it says: 0 success
    bool allowExisting;
    // Changes the written archive's bytes.
    std::function<void(const std::string& archive)> damage;
    // Fills the box (the destination is box/out, box/outside a folder beside it) before each run.
    std::function<void(const std::string& box)> prepare;
    // Runs the extraction in a child process whose files may not grow past this many bytes.
    rlim_t fileSizeLimit = 0;
};

// When library is set, options is not read: ToviFileImpl gets the paths and allowExisting and
// picks the rest itself.
struct Mode {
    std::string label;
    bool library = false;  // ToviFileImpl, which chooses for itself
    ToviZipExtractOptions options;
};

std::shared_ptr<ToviError> extract(const Mode& mode, const std::string& archive, const std::string& destination,
                                   bool allowExisting) {
    if (mode.library) return ToviFileImpl().unzipFileAtPath(archive, destination, allowExisting, "");
    return toviExtractZip(archive, destination, allowExisting, mode.options);
}

// The extraction in a child process with a file-size limit: writes past it fail as on a full disk.
std::string extractInChild(const Mode& mode, const std::string& archive, const std::string& destination,
                           bool allowExisting, rlim_t limit) {
    // No thread of the set may be inside its lock when the child is made; the child starts its own.
    tovi::WorkerSet::instance().stop();
    // An EXPECT and not an ASSERT, because an ASSERT returns without a value and this function
    // returns a string.
    EXPECT_TRUE(tovi::LibraryThreads::instance().waitUntilIdle(kHangGuard, {tovi::LibraryThreads::Kind::Worker}));
    // The error object lives in the child's memory, so its description travels back through a pipe
    // as text.
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    // The limit is set in the child since it holds for a whole process and a lowered hard limit
    // cannot normally be raised again. With SIGXFSZ ignored, a write past it returns an error
    // instead of killing the child. _exit leaves without running the test program's own exit
    // handlers or flushing its copied buffers a second time.
    if (pid == 0) {
        ::close(fds[0]);
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &rl);
        const std::string report = describe(extract(mode, archive, destination, allowExisting));
        ssize_t ignored = ::write(fds[1], report.data(), report.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(fds[1]);
    // The parent has closed its own write end by now; while that was open the read below would
    // never see the end of the pipe. Reading to the end before waitpid also keeps a long report
    // from blocking the child on a full pipe.
    std::string report;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof(buffer))) > 0) report.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    // Collected just to reap the child. A child that dies early shows as an empty report, which
    // fails the check of the expected code.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return report;
}

Outcome run(const Case& c, const Mode& mode, const std::string& archive, const std::string& box) {
    std::error_code ec;
    // Each run starts from the same empty box, so leftovers of the previous mode cannot pass for
    // its own. The archive lies beside the box and survives.
    fs::remove_all(box, ec);
    // box/out is not created here: unless prepare makes it, the extraction has to. The folder
    // outside exists in every run, so whatever lands there through a link appears in the tree.
    fs::create_directories(box + "/outside");
    if (c.prepare) c.prepare(box);
    Outcome outcome;
    // Created after prepare and right before the extraction, so the recorded lines belong to the
    // extraction.
    tovi::test::ScopedLogger logger;
    if (c.fileSizeLimit != 0) {
        outcome.error = extractInChild(mode, archive, box + "/out", c.allowExisting, c.fileSizeLimit);
    } else {
        outcome.error = describe(extract(mode, archive, box + "/out", c.allowExisting));
    }
    outcome.tree = treeOf(box);
    outcome.logs = logger->messages();
    return outcome;
}

// Two decoders times three windows, plus the library's own choice: seven modes. ISA-L is left out
// because it accepts the incomplete code that one of the rows expects to be refused.
std::vector<Mode> severalThreadModes() {
    std::vector<Mode> modes;
    for (ToviZipInflater inflater : {ToviZipInflater::Minizip, ToviZipInflater::Zlib}) {
        for (size_t window : {size_t(1), size_t(3), size_t(64)}) {
            Mode mode;
            mode.label = std::string(inflater == ToviZipInflater::Minizip ? "minizip" : "zlib") + ", window " +
                         std::to_string(window);
            mode.options.threads = Threads::Several;
            mode.options.inflater = inflater;
            mode.options.window = window;
            modes.push_back(mode);
        }
    }
    Mode library;
    library.label = "ToviFileImpl";
    library.library = true;
    modes.push_back(library);
    return modes;
}

// The reference run that the other modes are measured against.
Mode oneThread() {
    Mode mode;
    mode.label = "one thread";
    mode.options.threads = Threads::One;
    return mode;
}

// Entries in several folders with text, noise, stored and empty content.
std::vector<ZipEntry> package(int count, size_t size, uint32_t seed) {
    std::vector<ZipEntry> entries;
    for (int i = 0; i < count; ++i) {
        // The running number keeps the names unique. Folders go round in fours and contents in
        // fives, so from 20 entries on each of the four folders holds every kind of content.
        const std::string name = "res/p" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".bin";
        const uint32_t s = seed + static_cast<uint32_t>(i);
        switch (i % 5) {
            case 0:
                entries.emplace_back(name, noise(size, s));
                break;
            case 1:
                entries.emplace_back(name, text(size, s), 0);
                break;
            case 2:
                entries.emplace_back(name, "");
                break;
            default:
                // The size grows with i and noise follows the text, so these entries differ in
                // length and mix compressible with incompressible data: with size 20000, entry 3
                // has 20003 + 10000 bytes.
                entries.emplace_back(name, text(size + i, s) + noise(size / 2, s));
        }
    }
    return entries;
}

// Takes the list by value and returns the changed copy. The position may be at most the number of
// entries; the entry that stood there moves up by one.
std::vector<ZipEntry> with(std::vector<ZipEntry> entries, size_t at, ZipEntry entry) {
    entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(at), std::move(entry));
    return entries;
}

std::vector<Case> cases() {
    // The literal is split before "abc" because a, b and c are hex digits and would be read as
    // part of the \xff escape. The explicit length 8 is needed since the string contains a zero
    // byte, where a constructor without a length would stop.
    const std::string abcStream("\x01\x03\x00\xfc\xff" "abc", 8);
    const std::string abcdefStream("\x01\x06\x00\xf9\xff" "abcdef", 11);
    std::vector<Case> table;
    auto add = [&](Case c) { table.push_back(std::move(c)); };

    add({"many entries in folders", package(150, 20000, 1), 0});
    {
        std::vector<ZipEntry> entries = package(40, 70000, 2);  // over the size that takes threads
        // The folder entries go to the front, so a/b/c.txt meets a folder that the archive itself
        // has already asked for.
        entries.insert(entries.begin(), {{"a/", ""}, {"a/b/", ""}, {"x/y/z/", ""}, {"a/b/c.txt", "c"}});
        entries.emplace_back("empty-folder/", "");
        add({"directories and large entries", entries, 0});
    }
    add({"an archive without entries", {}, 0});
    {
        Case c{"a bare end record", {}, 0};
        c.damage = [](const std::string& archive) { tovi::test::writeBareEndRecord(archive); };
        add(c);
    }
    // The tree covers the whole box and not just box/out, so an entry such as ../up.txt written
    // beside the destination would appear as up.txt and take part in the comparison.
    add({"names that are refused or made relative",
         {{"__MACOSX/", ""},
          {"__MACOSX/._a.txt", "meta"},
          {"../up.txt", "up"},
          {"a/../../x.txt", "x"},
          {"ok.txt", text(30000, 3)},
          {"/abs.txt", "abs"},
          {"C:\\win\\x.txt", "win"},
          {"./dot/./d.txt", "d"},
          {"..", "dots"},
          {"sub/__MACOSX/y.txt", "meta"},
          {"last.txt", noise(30000, 4)}},
         0});
    {
        Case c{"link entries and links already in the destination",
               {ZipEntry::withMode("link", "../outside/target.txt", S_IFLNK | 0777),
                {"b.txt", "evil"},
                {"dangling.txt", "evil"},
                {"new.txt", text(40000, 5)},
                ZipEntry::withMode("abs-link", "/etc/passwd", S_IFLNK | 0777)},
               0};
        // b.txt and dangling.txt are links before the extraction meets entries of those names.
        // Writing through them would change target.txt or create missing.txt in box/outside.
        // "orig" and "evil" are both four bytes long, so for target.txt it is the checksum that
        // tells.
        c.prepare = [](const std::string& box) {
            writeFile(box + "/outside/target.txt", "orig");
            fs::create_directories(box + "/out");
            fs::create_symlink(box + "/outside/target.txt", box + "/out/b.txt");
            fs::create_symlink(box + "/outside/missing.txt", box + "/out/dangling.txt");
        };
        add(c);
    }
    {
        // Two reasons to fail, the damaged entry 1 and the linked folder at entry 3. The answer
        // has to be 5 from the earlier one, although a thread running ahead may reach the folder
        // first; the next case shows the 6 that the folder gives alone.
        Case c{"a linked folder in the destination, after a damaged entry",
               {{"first.txt", text(50000, 6)},
                {"bad.txt", text(80000, 7)},
                {"fine.txt", text(50000, 8)},
                {"linkdir/x.txt", "evil"},
                {"later.txt", "later"}},
               5};
        c.damage = [](const std::string& archive) { damageData(archive, 1); };
        c.prepare = [](const std::string& box) {
            fs::create_directories(box + "/out");
            fs::create_directory_symlink(box + "/outside", box + "/out/linkdir");
        };
        add(c);
    }
    {
        Case c{"a linked folder in the destination", {{"first.txt", text(50000, 6)}, {"deep/a.txt", "a"},
                                                      {"linkdir/sub/", ""}, {"linkdir/x.txt", "evil"},
                                                      {"later.txt", "later"}},
               6};
        c.prepare = [](const std::string& box) {
            fs::create_directories(box + "/out");
            fs::create_directory_symlink(box + "/outside", box + "/out/linkdir");
        };
        add(c);
    }
    for (bool allowExisting : {true, false}) {
        // folder.txt already exists as a folder and b.txt as a file. With allowExisting the row
        // expects success in spite of both, without it code 4.
        Case c{std::string("existing files, allowExisting ") + (allowExisting ? "true" : "false"),
               {{"a.txt", text(40000, 9)},
                {"folder.txt", "not a folder"},
                {"dir/new.txt", text(40000, 10)},
                {"b.txt", "new"},
                {"c/d.txt", text(40000, 11)},
                {"e.txt", "e"}},
               allowExisting ? 0 : 4,
               allowExisting};
        c.prepare = [](const std::string& box) {
            fs::create_directories(box + "/out/folder.txt");
            writeFile(box + "/out/b.txt", "old");
        };
        add(c);
    }
    for (bool allowExisting : {true, false}) {
        // The box starts without files here, so the second x.txt collides with what the first one
        // wrote. With several threads the first may still be in progress at that moment, yet the
        // content left must be the one-thread content.
        Case c{std::string("a repeated name, allowExisting ") + (allowExisting ? "true" : "false"),
               {{"x.txt", text(30000, 12)}, {"y/z.txt", text(30000, 13)}, {"x.txt", "second"}, {"w/v.txt", "v"}},
               allowExisting ? 0 : 4,
               allowExisting};
        add(c);
    }
    // The first, a middle and the last of 20 entries: failures with nothing before them, with
    // entries on both sides and with nothing after them.
    for (size_t at : {size_t(0), size_t(9), size_t(19)}) {
        Case c{"a damaged entry at " + std::to_string(at), package(20, 30000, 14), 5};
        // Replaced by a long deflated entry under the same name, so that the inverted bytes fall
        // well inside its compressed data.
        c.entries[at] = ZipEntry(c.entries[at].name, text(60000, 15) + noise(10000, 15));
        // The index is captured by value because the function runs long after this loop variable
        // is gone.
        c.damage = [at](const std::string& archive) { damageData(archive, at); };
        add(c);
    }
    {
        // A thread may come upon entry 13 before another has finished entry 6. Error and leftovers
        // must still be those of one thread.
        Case c{"two damaged entries", package(20, 30000, 16), 5};
        c.entries[6] = ZipEntry("late/one.txt", text(60000, 17));
        c.entries[13] = ZipEntry("later/two.txt", text(60000, 18));
        c.damage = [](const std::string& archive) {
            damageData(archive, 13);
            damageData(archive, 6);
        };
        add(c);
    }
    // The recorded size of 11 matches "stored text", so the checksum is the one thing wrong with
    // the entry.
    add({"a checksum mismatch",
         with(package(12, 20000, 19), 5, ZipEntry::raw("crc/bad.txt", "stored text", 0, 11, 0x12345678u)), 5});
    add({"a checksum mismatch in a deflate entry",
         with(package(12, 20000, 20), 7, ZipEntry::raw("crc/bad.txt", abcStream, Z_DEFLATED, 3, 0x12345678u)), 5});
    add({"an empty entry with a checksum",
         with(package(8, 20000, 21), 4, ZipEntry::raw("empty.txt", "", 0, 0, 0x12345678u)), 5});
    // The stream gives 3 bytes where 6 are recorded, which fails. In the next row it gives 6 where
    // 3 are recorded, and that passes: the output ends at the recorded size and the checksum is
    // that of "abc".
    add({"a stream that ends early",
         with(package(8, 20000, 22),
              4, ZipEntry::raw("short.txt", abcStream, Z_DEFLATED, 6, tovi::test::crcOf("abcdef"))),
         5});
    add({"a stream longer than its recorded size",
         with(package(8, 20000, 23), 4, ZipEntry::raw("long.txt", abcdefStream, Z_DEFLATED, 3, tovi::test::crcOf("abc"))),
         0});
    add({"a stored entry recorded longer than its bytes",
         with(package(8, 20000, 24), 4, ZipEntry::raw("stored.txt", "abcdef", 0, 3, tovi::test::crcOf("abc"))), 0});
    add({"a stored entry recorded shorter than its bytes",
         with(package(8, 20000, 25), 4, ZipEntry::raw("stored.txt", "abc", 0, 6, tovi::test::crcOf("abcdef"))), 5});
    add({"a stream with an incomplete code",
         with(package(8, 20000, 26), 4,
              ZipEntry::raw("incomplete.txt", incompleteCodeStream(), Z_DEFLATED, 3, tovi::test::crcOf("abc"))),
         5});
    {
        Case c{"an invalid block", package(10, 20000, 27), 5};
        c.entries[5] = ZipEntry::raw("invalid.txt", std::string("\x00\x03\x00\xfc\xff" "abc" "\xff\xff", 10),
                                     Z_DEFLATED, 6, tovi::test::crcOf("abcdef"));
        add(c);
    }
    // minizip reads the data in blocks of its own: a block that passes the end of the file fails the
    // entry, so the same record is fine in the middle of the archive and fatal at its end.
    for (size_t at : {size_t(4), size_t(9)}) {
        Case c{"a compressed size past the end of the file, entry " + std::to_string(at), package(10, 20000, 28),
               at == 4 ? 0 : 5};
        c.entries[at] = ZipEntry(c.entries[at].name, text(20000, 29));
        c.damage = [at](const std::string& archive) { setCompressedSize(archive, at, 0x7fffff00u); };
        add(c);
    }
    add({"an encrypted entry", with(package(10, 20000, 30), 5, ZipEntry::encrypted("secret.txt", "secret", "pw")), 5});
    {
        Case c{"a method that is not supported", package(10, 20000, 31), 5};
        c.damage = [](const std::string& archive) { tovi::test::setMethod(archive, 6, 12); };
        add(c);
    }
    {
        Case c{"a broken central header after written entries", package(10, 20000, 32), 7};
        c.damage = [](const std::string& archive) { tovi::test::breakCentralHeader(archive, 6); };
        add(c);
    }
    {
        Case c{"a broken central header after a damaged entry", package(10, 20000, 33), 5};
        // The data error of entry 3 comes before the broken header of entry 6, so the answer is 5.
        // The previous case has the same broken header alone and gives 7.
        c.entries[3] = ZipEntry("damaged.txt", text(50000, 34));
        c.damage = [](const std::string& archive) {
            damageData(archive, 3);
            tovi::test::breakCentralHeader(archive, 6);
        };
        add(c);
    }
    {
        Case c{"a broken local header", package(10, 20000, 35), 5};
        c.damage = [](const std::string& archive) { tovi::test::breakLocalHeader(archive, 7); };
        add(c);
    }
    add({"a file in the way of a folder",
         {{"one.txt", text(40000, 36)}, {"a", "plain"}, {"two.txt", text(40000, 37)}, {"a/b.txt", "b"}}, 6});
    {
        // Entry 0 fails, while n/e/w/ and the clash over "a" belong to later entries. Folders made
        // ahead of the failure count as leftovers too: they may remain only where the one-thread
        // run leaves them.
        Case c{"a file in the way of a folder, after a damaged entry",
               {{"one.txt", text(40000, 38)}, {"a", "plain"}, {"n/e/w/two.txt", text(40000, 39)}, {"a/b.txt", "b"}},
               5};
        c.damage = [](const std::string& archive) { damageData(archive, 0); };
        add(c);
    }
    {
        // Entry 0 decides with 5. The refusal of b.txt, which alone would give 4, comes later in
        // the archive and must not win.
        Case c{"an existing file refused after a damaged entry",
               {{"one.txt", text(40000, 40)}, {"f/g/two.txt", text(40000, 41)}, {"b.txt", "new"}}, 5, false};
        c.damage = [](const std::string& archive) { damageData(archive, 0); };
        c.prepare = [](const std::string& box) {
            fs::create_directories(box + "/out");
            writeFile(box + "/out/b.txt", "old");
        };
        add(c);
    }
    {
        Case c{"a write that fails in the middle", package(12, 20000, 42), 6};
        c.entries[5] = ZipEntry("big/too-big.txt", text(300000, 43));
        // 131072 bytes: below the 300000 of entry 5 and above the roughly 30000 of the largest
        // other entry, so that one entry alone hits the limit.
        c.fileSizeLimit = 128 * 1024;
        add(c);
    }
    return table;
}

TEST(ToviZipExtractor, SeveralThreadsGiveTheOneThreadAnswerForEveryArchive) {
    TempDir tmp;
    const std::string archive = tmp.file("a.zip");
    const std::string box = tmp.file("box");
    const std::vector<Mode> modes = severalThreadModes();
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.label);
        writeZip(archive, c.entries);
        if (c.damage) c.damage(archive);
        // The archive is written and damaged once per case, and then all runs read the same bytes.
        const Outcome expected = run(c, oneThread(), archive, box);
        if (c.code == 0) {
            EXPECT_EQ(expected.error, "no error");
        } else if (c.code > 0) {
            // rfind with position 0 tests for a prefix. The space after the code keeps an expected
            // 5 from matching a code such as 50.
            EXPECT_EQ(expected.error.rfind("com.tovi.error.file " + std::to_string(c.code) + " ", 0), 0u)
                << expected.error;
        }
        for (const Mode& mode : modes) {
            SCOPED_TRACE(mode.label);
            const Outcome got = run(c, mode, archive, box);
            EXPECT_EQ(got.error, expected.error);
            EXPECT_EQ(got.tree, expected.tree);
            EXPECT_EQ(got.logs, expected.logs);
        }
    }
}

// What the worker set does meanwhile (stopped by destorySDK, or by an unload) changes nothing: a
// pass whose helpers go on on its caller's thread.
TEST(ToviZipExtractor, StoppingTheThreadsDuringAnExtractionChangesNothing) {
    struct Ending {
        const char* label;
        std::function<void()> end;
    };
    const Ending endings[] = {
        {"the worker set stops", [] { tovi::WorkerSet::instance().stop(); }},
        {"the library unloads", [] { EXPECT_TRUE(tovi::LibraryThreads::instance().shutdown(kHangGuard)); }},
    };
    TempDir tmp;
    const std::string archive = tmp.file("a.zip");
    const std::string box = tmp.file("box");
    // -1 stands for an undamaged archive; otherwise it is the index of the damaged entry, three
    // quarters of the way through the 200.
    for (int damaged : {-1, 150}) {
        Case c{damaged < 0 ? "sound" : "damaged", package(200, 30000, 50), damaged < 0 ? 0 : 5};
        if (damaged >= 0) {
            c.entries[damaged] = ZipEntry("late/damaged.txt", text(80000, 51));
            c.damage = [damaged](const std::string& path) { damageData(path, static_cast<size_t>(damaged)); };
        }
        writeZip(archive, c.entries);
        if (c.damage) c.damage(archive);
        const Outcome expected = run(c, oneThread(), archive, box);
        for (const Ending& ending : endings) {
            SCOPED_TRACE(std::string(c.label) + ", " + ending.label);
            Mode mode;
            mode.options.threads = Threads::Several;
            mode.options.window = 8;
            std::atomic<bool> done{false};
            // Repeats the ending for as long as the extraction runs, with a short pause in
            // between, so that it strikes at many different moments. The captures by reference
            // hold because the thread is joined before they go out of scope.
            std::thread ender([&] {
                while (!done.load()) {
                    ending.end();
                    std::this_thread::sleep_for(std::chrono::microseconds(300));
                }
            });
            const Outcome got = run(c, mode, archive, box);
            done = true;
            ender.join();
            EXPECT_EQ(got.error, expected.error);
            EXPECT_EQ(got.tree, expected.tree);
        }
    }
    // Leaves the worker set stopped and idle, so the tests that follow do not inherit its threads.
    tovi::WorkerSet::instance().stop();
    EXPECT_TRUE(tovi::LibraryThreads::instance().waitUntilIdle(kHangGuard, {tovi::LibraryThreads::Kind::Worker}));
}

TEST(ToviZipExtractor, SmallArchivesStayOnTheCallingThreadAndLargeOnesShareOut) {
    if (tovi::WorkerSet::instance().width() < 2) GTEST_SKIP() << "one processor";
    struct Row {
        const char* label;
        std::vector<ZipEntry> entries;
        bool shared;
    };
    // Size and count both matter: about 80 KB in 40 entries and 3 MiB in a single entry stay on
    // the caller's thread, about 4 MB in 40 entries do not.
    const Row rows[] = {
        {"small, many entries", package(40, 2000, 60), false},
        {"large, one entry", {{"big.bin", noise(3 << 20, 61)}}, false},
        {"large, many entries", package(40, 100000, 62), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Without this, threads left over from the previous row or test would be counted as
        // started by this extraction.
        tovi::WorkerSet::instance().stop();
        ASSERT_TRUE(
            tovi::LibraryThreads::instance().waitUntilIdle(kHangGuard, {tovi::LibraryThreads::Kind::Worker}));
        TempDir tmp;
        writeZip(tmp.file("a.zip"), row.entries);
        EXPECT_EQ(ToviFileImpl().unzipFileAtPath(tmp.file("a.zip"), tmp.file("out"), true, ""), nullptr);
        EXPECT_EQ(tovi::WorkerSet::instance().threadCountForTesting() > 0, row.shared);
        EXPECT_EQ(tovi::test::readFile(tmp.file("out/") + row.entries.back().name), row.entries.back().content);
    }
}

// A direct decoding decides a sound entry itself; only what it cannot vouch for goes to minizip.
TEST(ToviZipExtractor, DirectDecodingsDecideSoundEntriesThemselves) {
    TempDir tmp;
    const std::string archive = tmp.file("a.zip");
    std::vector<ZipEntry> entries = package(30, 40000, 70);
    entries.push_back(ZipEntry::raw("crc.txt", "stored text", 0, 11, 0x12345678u));
    writeZip(archive, entries);
    // minizip is not in this list, since it is the decoder that the retries fall back to.
    for (ToviZipInflater inflater : {ToviZipInflater::Zlib, ToviZipInflater::Isal}) {
        ToviZipExtractOptions options;
        options.threads = Threads::Several;
        options.inflater = inflater;
        // The counter runs on over the whole process, so the test looks at the difference.
        const uint64_t before = ToviZipEntryWriter::retriesForTesting();
        const std::shared_ptr<ToviError> error = toviExtractZip(archive, tmp.file("out"), true, options);
        EXPECT_EQ(describe(error).rfind("com.tovi.error.file 5 ", 0), 0u) << describe(error);
        // The last entry's checksum is wrong: it alone is read again.
        EXPECT_EQ(ToviZipEntryWriter::retriesForTesting() - before, 1u);
        // Stops before the last entry, whose checksum is wrong. The sound ones must be there in
        // full although the extraction reports an error.
        for (size_t i = 0; i + 1 < entries.size(); ++i) {
            EXPECT_EQ(tovi::test::readFile(tmp.file("out/") + entries[i].name), entries[i].content) << i;
        }
        // The second decoder has to produce its own files; those of the first would otherwise
        // satisfy the comparison.
        fs::remove_all(tmp.file("out"));
    }
}

// Why zlib inflates by default: ISA-L takes a stream whose Huffman code leaves part of its code space
// unused, which zlib (and so the one-thread extraction) refuses as damaged.
TEST(ToviZipExtractor, IsalTakesAnIncompleteCodeThatZlibRefuses) {
    TempDir tmp;
    const std::string archive = tmp.file("a.zip");
    writeZip(archive, {{"a.txt", text(20000, 80)},
                       ZipEntry::raw("incomplete.txt", incompleteCodeStream(), Z_DEFLATED, 3, tovi::test::crcOf("abc"))});
    for (ToviZipInflater inflater : {ToviZipInflater::Minizip, ToviZipInflater::Zlib, ToviZipInflater::Isal}) {
        ToviZipExtractOptions options;
        options.threads = Threads::Several;
        options.inflater = inflater;
        // A folder per decoder, so the file that ISA-L accepts cannot be mistaken for a result of
        // the others.
        const std::string dest = tmp.file("out" + std::to_string(static_cast<int>(inflater)));
        const std::shared_ptr<ToviError> error = toviExtractZip(archive, dest, true, options);
        if (inflater == ToviZipInflater::Isal) {
            EXPECT_EQ(error, nullptr) << describe(error);
            EXPECT_EQ(tovi::test::readFile(dest + "/incomplete.txt"), "abc");
        } else {
            EXPECT_EQ(describe(error).rfind("com.tovi.error.file 5 ", 0), 0u) << describe(error);
            // Refusing the stream also means that no partly written file stays behind.
            EXPECT_FALSE(fs::exists(dest + "/incomplete.txt"));
        }
    }
    // Options left untouched must refuse the stream as well, which ties the default decoder to the
    // one-thread answer.
    EXPECT_EQ(toviExtractZip(archive, tmp.file("default"), true, ToviZipExtractOptions())->code(), 5);
}

}  // namespace

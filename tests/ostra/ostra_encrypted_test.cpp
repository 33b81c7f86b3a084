// Encrypted stores: real files, and fresh processes wherever what another process reads matters.

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "OstraTestSupport.h"

using namespace ostra_test;
using ostra::MetaRecord;
using ostra::Ostra;
using ostra::StoreProcessMode;
using tovi::test::readFile;

namespace {

// Sixteen bytes long, so the key fills an AES-128 key exactly and nothing is cut or padded in the
// tests that use it.
const std::string kKey = "0123456789abcdef";
const std::string kOtherKey = "fedcba9876543210";

// Opens the store inside the test process itself. Multi-process mode is the default because most
// tests let a child work on the same files while this store stays open. Callers check the returned
// pointer for null before using it.
Ostra* openEncrypted(const StoreDir& dir, const std::string& id, const std::string& key,
                     StoreProcessMode mode = StoreProcessMode::MultiProcess) {
    return Ostra::ostraWithID(id, mode, &key, &dir.root(), 0);
}

// Takes the vector as a string of fixed length, so zero bytes inside it are kept. As a string it
// can be compared, put in a set and handed to cfb().
std::string ivOf(const MetaRecord& record) {
    return std::string(reinterpret_cast<const char*>(record.m_cipherIv), MetaRecord::kIvSize);
}

// OpenSSL's own AES-128-CFB-128 over a whole stream (the key cut or zero-padded to 16 bytes).
std::string cfb(const std::string& key, const std::string& iv, const std::string& input, bool encrypt) {
    // For example, "abc" becomes those three bytes followed by thirteen zero bytes, and a key of
    // twenty bytes loses its last four.
    std::string key16 = key.substr(0, 16);
    key16.resize(16, '\0');
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    // CFB gives as many bytes as it takes. The 16 spare bytes leave room for a whole block and
    // keep &output[0] pointing at real storage when the input is empty.
    std::string output(input.size() + 16, '\0');
    int produced = 0;
    int finalBytes = 0;
    // The direction matters although CFB only XORs a key stream: the stream is fed from the
    // ciphertext, which is the output when encrypting and the input when decrypting.
    EXPECT_EQ(1, EVP_CipherInit_ex(context, EVP_aes_128_cfb128(), nullptr,
                                   reinterpret_cast<const unsigned char*>(key16.data()),
                                   reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0));
    EXPECT_EQ(1, EVP_CipherUpdate(context, reinterpret_cast<unsigned char*>(&output[0]), &produced,
                                  reinterpret_cast<const unsigned char*>(input.data()), static_cast<int>(input.size())));
    // Writes behind what the update produced; the two counts together give the length the output
    // is cut to below.
    EXPECT_EQ(1, EVP_CipherFinal_ex(context, reinterpret_cast<unsigned char*>(&output[0]) + produced, &finalBytes));
    EVP_CIPHER_CTX_free(context);
    output.resize(static_cast<size_t>(produced + finalBytes));
    return output;
}

// The payload as stored, and as it reads decrypted with the key from the meta record's vector.
std::string storedPayload(const StoreDir& dir, const std::string& id) { return payloadOf(readFile(dir.dataPath(id))); }
// Reads the meta file and the data file one after the other, so no write may happen in between:
// the vector and the payload have to belong to the same rewrite.
std::string decryptedPayload(const StoreDir& dir, const std::string& id, const std::string& key) {
    return cfb(key, ivOf(readMeta(dir.metaPath(id))), storedPayload(dir, id), false);
}

// Printable, without spaces, different for every seed.
std::string valueText(size_t length, uint32_t seed) {
    // 26 + 26 + 10 + 2 = 64 characters, so the remainder by 64 below reaches each of them and
    // never the terminating zero.
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
    std::string text;
    // Unsigned arithmetic wraps by definition, so a seed gives the same text in every run.
    uint32_t state = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < length; ++i) {
        state = state * 1664525u + 1013904223u;
        // Uses the top byte of the state, because the low bits of such a generator repeat after a
        // few steps.
        text.push_back(alphabet[(state >> 24) % 64]);
    }
    return text;
}

// What the child's "digest" command answers for a store holding exactly these string values.
std::string digestOf(const std::map<std::string, std::string>& values) {
    // The CRC runs on over key, zero byte, value, zero byte, in the sorted order of the map. The
    // zero bytes mark where a text ends: without them the key "ab" with value "c" would give the
    // same bytes as "a" with "bc".
    uLong crc = ::crc32(0, nullptr, 0);
    for (const auto& [key, value] : values) {
        const std::string item = key + '\0' + value + '\0';
        crc = ::crc32(crc, reinterpret_cast<const Bytef*>(item.data()), static_cast<uInt>(item.size()));
    }
    // A CRC of 32 bits prints as eight hex digits, with leading zeros, so the terminating zero
    // fits as well.
    char text[16];
    std::snprintf(text, sizeof(text), "%08lx", static_cast<unsigned long>(crc));
    return "digest " + std::to_string(values.size()) + " " + text + " 0";
}

// Compares in both directions: the count shows keys the store has beyond the expected ones, and
// the loop shows keys that are missing or hold another value. The stage names the step in a
// failure message.
void expectValues(Ostra* store, const std::map<std::string, std::string>& values, const std::string& stage) {
    SCOPED_TRACE(stage);
    EXPECT_EQ(values.size(), store->count());
    for (const auto& [key, value] : values) {
        std::string read;
        // A failed assertion leaves this helper, not the test that called it, so the test goes on
        // with its next step.
        ASSERT_TRUE(store->getString(key, read)) << key;
        EXPECT_EQ(value, read) << key;
    }
}

std::string doubleText(double value) {
    char text[64];
    // Seventeen significant digits are enough to tell any two doubles apart, so equal text means
    // an equal value.
    std::snprintf(text, sizeof(text), "%.17g", value);
    return text;
}

// An encrypted store's files built by hand: the plain payload encrypted from the vector.
void writeEncryptedStore(const StoreDir& dir, const std::string& id, const std::string& key, const std::string& iv,
                         const std::string& plainPayload, uint64_t flags = 0) {
    // Takes a plain payload, encrypts it and writes a data file and a meta file that agree with
    // each other. The CRC and the size are those of the ciphertext, so a store opening these files
    // finds nothing wrong with the checksum, whatever the plain payload holds.
    const std::string stored = cfb(key, iv, plainPayload, true);
    MetaRecord meta = metaRecord(4, 1, stored, static_cast<uint32_t>(stored.size()), crcOf(stored), flags);
    // metaRecord() is not given the vector, so it is copied in before metaFile() turns the record
    // into bytes. The caller's iv must have at least kIvSize bytes.
    std::memcpy(meta.m_cipherIv, iv.data(), MetaRecord::kIvSize);
    dir.writeStore(id, dataFile(stored), metaFile(meta));
}

}  // namespace

// Writes values of each type in this process and reads them here, then reads them again in a
// child. The child has to decrypt the files itself, so its answers cannot come from what this
// process holds in memory.
TEST(OstraEncrypted, EveryTypeRoundTripsInAFreshProcess) {
    StoreDir dir;
    Ostra* store = openEncrypted(dir, "types", kKey);
    ASSERT_NE(store, nullptr);
    // Stored value lengths 255 (held decrypted) and 256 (referenced in the file), and longer.
    const std::string s253 = valueText(253, 1);
    // A string is stored behind its length as a varint, which takes two bytes from 128 up: 253
    // characters make 255 stored bytes and 254 make 256, one on either side of the limit.
    const std::string s254 = valueText(254, 2);
    const std::string s5000 = valueText(5000, 3);
    // 6 + 300 + 3 = 309 bytes with zeros at many places, so the value survives only if its length
    // is carried along rather than found from a terminator.
    const std::string rawLong = bytes({0, 1, 2, 0xff, 0x80, 0}) + std::string(300, '\0') + "end";
    const std::string rawShort = bytes({0, 0x7f, 0xff});
    // Has no exact binary form, so a value that went through a shorter text on its way would not
    // compare equal.
    const double number = -1234.5e-7;

    // The setters take the value first and the key second: this stores true under "bool1".
    ASSERT_TRUE(store->setBool(true, "bool1"));
    ASSERT_TRUE(store->setBool(false, "bool0"));
    ASSERT_TRUE(store->setInt32(0, "i0"));
    ASSERT_TRUE(store->setInt32(-1, "ineg"));
    ASSERT_TRUE(store->setInt32(INT32_MAX, "imax"));
    ASSERT_TRUE(store->setInt32(INT32_MIN, "imin"));
    ASSERT_TRUE(store->setDouble(number, "double"));
    ASSERT_TRUE(store->setString("", "empty"));
    ASSERT_TRUE(store->setString("short", "short"));
    ASSERT_TRUE(store->setString(s253, "s253"));
    ASSERT_TRUE(store->setString(s254, "s254"));
    ASSERT_TRUE(store->setString(s5000, "s5000"));
    ASSERT_TRUE(store->setBytes(ostra::ValueBuffer(rawLong.data(), rawLong.size()), "rawlong"));
    ASSERT_TRUE(store->setBytes(ostra::ValueBuffer(rawShort.data(), rawShort.size()), "rawshort"));

    // This process first (decrypted copies and references it made while appending).
    bool has = false;
    // The default is false, so a true answer can only come from the stored value.
    EXPECT_TRUE(store->getBool("bool1", false, &has));
    EXPECT_TRUE(has);
    EXPECT_EQ(INT32_MIN, store->getInt32("imin"));
    EXPECT_EQ(number, store->getDouble("double"));
    std::string text;
    EXPECT_TRUE(store->getString("s254", text));
    EXPECT_EQ(s254, text);
    const ostra::ValueBuffer raw = store->getBytes("rawlong");
    EXPECT_EQ(rawLong, std::string(static_cast<const char*>(raw.getPtr()), raw.length()));

    StoreChild child(dir.root(), "types", "multi", 0, kKey);
    ASSERT_TRUE(child.ready());
    EXPECT_EQ(child.ask("getb bool1"), "ok 1");
    EXPECT_EQ(child.ask("getb bool0"), "ok 0");
    EXPECT_EQ(child.ask("geti i0"), "ok 0");
    EXPECT_EQ(child.ask("geti ineg"), "ok -1");
    EXPECT_EQ(child.ask("geti imax"), "ok 2147483647");
    EXPECT_EQ(child.ask("geti imin"), "ok -2147483648");
    EXPECT_EQ(child.ask("getd double"), "ok " + doubleText(number));
    // An empty string that is present answers "ok" and a space, unlike a key that is not there,
    // which answers "missing".
    EXPECT_EQ(child.ask("gets empty"), "ok ");
    EXPECT_EQ(child.ask("gets short"), "ok short");
    EXPECT_EQ(child.ask("gets s253"), "ok " + s253);
    EXPECT_EQ(child.ask("gets s254"), "ok " + s254);
    EXPECT_EQ(child.ask("gets s5000"), "ok " + s5000);
    EXPECT_EQ(child.ask("getx rawlong"), "ok " + hex(rawLong));
    EXPECT_EQ(child.ask("getx rawshort"), "ok " + hex(rawShort));
    EXPECT_EQ(child.ask("contains missing"), "no");
    EXPECT_EQ(child.quit(), 0);
}

// Keeps a plain map next to the store, makes the same change to both and compares them after each
// stage. Growth, appends, removals, rewrites and reloads all have to continue the cipher stream
// correctly, or later values would come back garbled.
TEST(OstraEncrypted, ManyKeysOfEverySizeSurviveGrowthRewritesAndReloads) {
    StoreDir dir;
    Ostra* store = openEncrypted(dir, "many", kKey);
    ASSERT_NE(store, nullptr);
    // Runs through the empty value, the lengths around 256 stored bytes (253 and 254 with their
    // two-byte prefix) and values long enough to fill the file quickly.
    const size_t sizes[] = {0, 1, 26, 27, 28, 200, 253, 254, 255, 256, 700, 2500};
    const size_t kinds = sizeof(sizes) / sizeof(sizes[0]);
    std::map<std::string, std::string> expected;
    // The map is updated after the store accepted the value. If the set fails, the assertion
    // leaves the lambda and the map stays as it was.
    auto set = [&](const std::string& key, const std::string& value) {
        ASSERT_TRUE(store->setString(value, key)) << key;
        expected[key] = value;
    };

    for (uint32_t i = 0; i < 240; ++i) set("k" + std::to_string(i), valueText(sizes[i % kinds], i));
    expectValues(store, expected, "first sets");
    // The twelve sizes add up to 4500 bytes and are used twenty times each, so the values alone
    // take 90000 bytes and the file has had to grow.
    EXPECT_GT(store->totalSize(), 16 * kPage);

    // Appends over existing keys, removal records, and a rewrite that drops several keys at once.
    for (uint32_t i = 0; i < 240; i += 3) set("k" + std::to_string(i), valueText(sizes[(i + 5) % kinds], 1000 + i));
    // Some of these keys were overwritten just before, such as k21, so a removal record has to
    // cancel the newest of several records for the same key.
    for (uint32_t i = 0; i < 240; i += 7) {
        store->removeValueForKey("k" + std::to_string(i));
        expected.erase("k" + std::to_string(i));
    }
    std::vector<std::string> several;
    // Some of these are gone already: k56 is a multiple of 7 and was removed above. A key that is
    // absent must not disturb the removal of the others.
    for (uint32_t i = 1; i < 240; i += 11) {
        several.push_back("k" + std::to_string(i));
        expected.erase("k" + std::to_string(i));
    }
    store->removeValuesForKeys(several);
    expectValues(store, expected, "overwrites and removals");

    store->trim();
    expectValues(store, expected, "trim");
    // Drops what is in memory, so the comparison that follows reads the file as trim() left it.
    store->clearMemoryCache();
    expectValues(store, expected, "reloaded");
    // 5 and 12 have no common factor, so the 60 new keys go through all twelve sizes, five times
    // each.
    for (uint32_t i = 240; i < 300; ++i) set("k" + std::to_string(i), valueText(sizes[(i * 5) % kinds], 2000 + i));
    expectValues(store, expected, "appends after the reload");

    // Another process reads it all, and what it appends reaches this one.
    StoreChild child(dir.root(), "many", "multi", 0, kKey);
    ASSERT_TRUE(child.ready());
    EXPECT_EQ(child.ask("digest"), digestOf(expected));
    const std::string longValue = valueText(3000, 7);
    // k0 was removed in the loop over multiples of 7, so this brings a removed key back. The text
    // has no spaces, so it passes as one word of the command.
    EXPECT_EQ(child.ask("sets k0 " + longValue), "ok");
    EXPECT_EQ(child.ask("sets fromchild x"), "ok");
    expected["k0"] = longValue;
    expected["fromchild"] = "x";
    expectValues(store, expected, "after the child's appends");
    EXPECT_EQ(child.quit(), 0);
}

// Every rewrite starts a new stream: the vector changes with the sequence and never repeats;
// appends keep both.
TEST(OstraEncrypted, EveryRewriteAndClearDrawsAFreshVector) {
    StoreDir dir;
    // Shared by both stores of this test, so a vector may not come back in the other store either.
    std::set<std::string> vectors;
    auto tracker = [&](const std::string& id) {
        // The step function remembers the meta record of its last call and starts with the one on
        // disk when it is made. It must therefore be made before the first write and called after
        // every operation: two rewrites between calls would move the sequence by 2 and fail the
        // check. The id is copied because the parameter is gone by the time the function runs.
        return [&dir, &vectors, id, last = readMeta(dir.metaPath(id))](const std::string& what, bool rewrites) mutable {
            SCOPED_TRACE(id + ": " + what);
            const MetaRecord now = readMeta(dir.metaPath(id));
            if (rewrites) {
                EXPECT_EQ(last.m_sequence + 1, now.m_sequence);
                EXPECT_NE(std::string(MetaRecord::kIvSize, '\0'), ivOf(now));
                // insert() reports false in second when the set already holds the vector.
                EXPECT_TRUE(vectors.insert(ivOf(now)).second) << "a vector came back";
            } else {
                EXPECT_EQ(last.m_sequence, now.m_sequence);
                EXPECT_EQ(ivOf(last), ivOf(now));
            }
            last = now;
        };
    };

    Ostra* store = openEncrypted(dir, "vectors", kKey);
    ASSERT_NE(store, nullptr);
    auto step = tracker("vectors");
    ASSERT_TRUE(store->setString("a", "v"));
    step("first write", true);
    ASSERT_TRUE(store->setString("b", "w"));
    step("append", false);
    // The value does not fit the space the file has, and making room goes together with a full
    // rewrite.
    ASSERT_TRUE(store->setString(valueText(6000, 1), "big"));
    step("growth", true);
    ASSERT_TRUE(store->setString("c", "c"));
    step("append", false);
    store->removeValuesForKeys({"v", "w"});
    step("removing several keys", true);
    // Unlike the removal of several keys above, the removal of one key appends a record, so the
    // stream goes on under the same vector.
    store->removeValueForKey("big");
    step("removal record", false);
    store->trim();
    step("trim", true);
    EXPECT_EQ(kPage, store->totalSize());
    std::string value;
    EXPECT_TRUE(store->getString("c", value));
    store->clearAll();
    step("clearAll", true);
    EXPECT_EQ(0u, store->count());
    ASSERT_TRUE(store->setString("again", "k"));
    step("first write after clearing", true);
    store->clearAll();
    step("clearAll", true);
    // There is nothing left to clear, so the store leaves the files alone: neither the sequence
    // nor the vector moves.
    store->clearAll();
    step("clearAll of an empty one-page store", false);

    // Single-process stores override a lone key in place: under a fresh vector too.
    Ostra* single = openEncrypted(dir, "single", kKey, StoreProcessMode::SingleProcess);
    ASSERT_NE(single, nullptr);
    auto singleStep = tracker("single");
    ASSERT_TRUE(single->setString("first", "only"));
    singleStep("first write", true);
    // The override puts a new record where the old one stood, at the start of the stream. With the
    // old vector the first block would be encrypted with the same key stream as before, and two
    // ciphertexts of that kind reveal the XOR of their plain texts.
    ASSERT_TRUE(single->setString("second", "only"));
    singleStep("override of the only key", true);
    ASSERT_TRUE(single->setString(valueText(400, 2), "only"));
    singleStep("override with a long value", true);
    // Leaves a store without keys whose payload is not empty: it still holds the value and its
    // removal record. The next set starts from that state.
    single->removeValueForKey("only");
    singleStep("removal record", false);
    ASSERT_TRUE(single->setString("fresh", "other"));
    singleStep("override of an empty dictionary", true);
    // "other" is in the dictionary now and this is a second key, so the record is appended and
    // nothing is overridden.
    ASSERT_TRUE(single->setString("more", "another"));
    singleStep("append", false);

    StoreChild child(dir.root(), "single", "single", 0, kKey);
    ASSERT_TRUE(child.ready());
    // The dump is sorted by key, so "another" comes first although it was written last.
    EXPECT_EQ(child.ask("dump"), "dump another=more other=fresh");
    EXPECT_EQ(child.quit(), 0);
}

// A process with another key must see an empty store and still leave both files byte for byte as
// they were, whatever it is asked to do. The right key has to find everything afterwards.
TEST(OstraEncrypted, WrongKeyReadsNothingAndChangesNothing) {
    StoreDir dir;
    Ostra* store = openEncrypted(dir, "locked", kKey);
    ASSERT_NE(store, nullptr);
    std::map<std::string, std::string> expected;
    for (uint32_t i = 0; i < 40; ++i) {
        const std::string key = "k" + std::to_string(i);
        // k0, k4, k8 and so on hold 2500 characters and the others between 11 and 49, so the store
        // has both values held in memory and values read from the file.
        expected[key] = valueText(i % 4 == 0 ? 2500 : 10 + i, i);
        ASSERT_TRUE(store->setString(expected[key], key));
    }
    store->removeValueForKey("k1");
    expected.erase("k1");
    ASSERT_GT(store->totalSize(), kPage);
    const std::string data = readFile(dir.dataPath("locked"));
    const std::string meta = readFile(dir.metaPath("locked"));

    for (const char* mode : {"multi", "single"}) {
        SCOPED_TRACE(mode);
        StoreChild wrong(dir.root(), "locked", mode, 0, kOtherKey);
        ASSERT_TRUE(wrong.ready());
        EXPECT_EQ(wrong.ask("keys"), "keys");
        // k2 has a short value and k4, asked for next, a long one, so both ways of reading are
        // tried with the wrong key.
        EXPECT_EQ(wrong.ask("gets k2"), "missing");
        EXPECT_EQ(wrong.ask("gets k4"), "missing");
        EXPECT_EQ(wrong.ask("contains k2"), "no");
        // Nothing it writes could keep what the other key wrote: it writes nothing.
        EXPECT_EQ(wrong.ask("sets intruder x"), "fail");
        EXPECT_EQ(wrong.ask("setlong intruder 3000 x"), "fail");
        // The answer "ok" here says that the command ran, not that something was removed. The
        // comparison of the files after the child has quit shows that nothing changed.
        EXPECT_EQ(wrong.ask("rm k2"), "ok");
        EXPECT_EQ(wrong.ask("rms k2 k3"), "ok");
        EXPECT_EQ(wrong.ask("trim"), "ok");
        EXPECT_EQ(wrong.ask("clearcache"), "ok");
        EXPECT_EQ(wrong.ask("keys"), "keys");
        // Asks for at least one such log line; how often the store reports it is left open.
        EXPECT_NE(wrong.ask("logcount cannot be decrypted with this key"), "count 0");
        EXPECT_EQ(wrong.quit(), 0);
        // Compared as a plain truth value, so a failure does not print two whole binary files.
        EXPECT_TRUE(readFile(dir.dataPath("locked")) == data);
        EXPECT_TRUE(readFile(dir.metaPath("locked")) == meta);
    }

    StoreChild right(dir.root(), "locked", "multi", 0, kKey);
    ASSERT_TRUE(right.ready());
    EXPECT_EQ(right.ask("digest"), digestOf(expected));
    EXPECT_EQ(right.ask("sets after 1"), "ok");
    expected["after"] = "1";
    // This store has been open since before the wrong keys were tried, and it has to pick up the
    // other process's append by itself.
    expectValues(store, expected, "this process after the right key appended");
    EXPECT_EQ(right.quit(), 0);
}

// Decrypts the file with OpenSSL directly and compares it with records built by hand, so an error
// the store makes both when writing and when reading would still show.
TEST(OstraEncrypted, StoredPayloadIsTheRecordStreamEncryptedFromTheMetaVector) {
    StoreDir dir;
    Ostra* store = openEncrypted(dir, "format", kKey);
    ASSERT_NE(store, nullptr);
    const std::string marker = "PLAINTEXT-MARKER";
    const std::string longValue = marker + std::string(400, 'p');
    ASSERT_TRUE(store->setString(marker + "-value", marker + "-key"));
    ASSERT_TRUE(store->setString(longValue, "long"));
    ASSERT_TRUE(store->setInt32(12345678, "number"));

    const std::string stored = storedPayload(dir, "format");
    const MetaRecord meta = readMeta(dir.metaPath("format"));
    // The CRC covers the bytes as stored.
    EXPECT_EQ(crcOf(stored), meta.m_crcDigest);
    EXPECT_EQ(stored.size(), meta.m_actualSize);
    // Searches the whole data file, including what lies behind the payload.
    EXPECT_EQ(std::string::npos, readFile(dir.dataPath("format")).find("MARKER"));
    EXPECT_EQ(std::string::npos, stored.find(std::string(32, 'p')));
    // The records stand in the order they were set, because each set after the first is an append.
    const std::string plain = holder() + record(marker + "-key", stringValue(marker + "-value")) +
                              record("long", stringValue(longValue)) + record("number", varint(12345678));
    // Both sides are turned to hex so that a difference can be read in the failure message.
    EXPECT_EQ(hex(plain), hex(cfb(kKey, ivOf(meta), stored, false)));

    // A rewrite: long records first, in file order, then those held decrypted; the stale bytes
    // past the end are old ciphertext.
    store->removeValuesForKeys({marker + "-key", "none"});
    EXPECT_EQ(std::string::npos, readFile(dir.dataPath("format")).find("MARKER"));
    EXPECT_EQ(hex(holder() + record("long", stringValue(longValue)) + record("number", varint(12345678))),
              hex(decryptedPayload(dir, "format", kKey)));
}

// Two processes take turns writing to one encrypted store. Each must read just the records the
// other added and then carry on the cipher stream from the new end; the log counts below show that
// no full reload was needed for it.
TEST(OstraEncrypted, PeerAppendsArePartiallyLoadedInBothDirections) {
    StoreDir dir;
    StoreChild writer(dir.root(), "peers", "multi", 0, kKey);
    StoreChild reader(dir.root(), "peers", "multi", 0, kKey);
    ASSERT_TRUE(writer.ready());
    ASSERT_TRUE(reader.ready());
    const std::string long1(300, 'q');
    const std::string long2(700, 'r');
    EXPECT_EQ(writer.ask("sets a 1"), "ok");
    EXPECT_EQ(reader.ask("gets a"), "ok 1");
    EXPECT_EQ(writer.ask("setlong long1 300 q"), "ok");
    EXPECT_EQ(writer.ask("sets a 2"), "ok");
    EXPECT_EQ(writer.ask("sets b 3"), "ok");
    // Four appends, including an overwrite and a removal, pile up before the reader looks. It must
    // apply them in order: a ends as 2, and b is set and removed again.
    EXPECT_EQ(writer.ask("rm b"), "ok");
    EXPECT_EQ(reader.ask("gets a"), "ok 2");
    EXPECT_EQ(reader.ask("gets long1"), "ok " + long1);
    EXPECT_EQ(reader.ask("contains b"), "no");

    // The reader's own appends continue the stream after the writer's records, and back.
    EXPECT_EQ(reader.ask("sets c 4"), "ok");
    EXPECT_EQ(reader.ask("setlong long2 700 r"), "ok");
    EXPECT_EQ(writer.ask("gets c"), "ok 4");
    EXPECT_EQ(writer.ask("gets long2"), "ok " + long2);
    EXPECT_EQ(writer.ask("sets d 5"), "ok");
    EXPECT_EQ(reader.ask("dump"), "dump a=2 c=4 d=5 long1=" + long1 + " long2=" + long2);
    for (StoreChild* child : {&writer, &reader}) {
        // One full load per process: everything after it came in as appended records.
        EXPECT_EQ(child->ask("logcount loaded [peers]"), "count 1");
        EXPECT_EQ(child->ask("logcount oldSeq"), "count 0");
    }

    // A rewrite by one side: the other reloads under the new vector.
    EXPECT_EQ(writer.ask("rms a c"), "ok");
    // The rewrite moved the records and changed the vector, so the references and the cipher state
    // the reader held no longer fit, and it has to load the payload anew.
    EXPECT_EQ(reader.ask("dump"), "dump d=5 long1=" + long1 + " long2=" + long2);
    EXPECT_EQ(reader.ask("logcount oldSeq"), "count 1");
    EXPECT_EQ(reader.ask("sets e 6"), "ok");

    StoreChild fresh(dir.root(), "peers", "multi", 0, kKey);
    ASSERT_TRUE(fresh.ready());
    EXPECT_EQ(fresh.ask("dump"), "dump d=5 e=6 long1=" + long1 + " long2=" + long2);
    EXPECT_EQ(writer.quit(), 0);
    EXPECT_EQ(reader.quit(), 0);
    EXPECT_EQ(fresh.quit(), 0);
}

TEST(OstraEncrypted, OnlyTheFirstSixteenKeyBytesCountAndShorterKeysAreZeroPadded) {
    const std::string twenty = "abcdefghijklmnopqrst";
    // One store is written with writeKey and then opened by a child with readKey.
    struct Case {
        std::string writeKey;
        std::string readKey;
        // True when both keys come to the same sixteen bytes after cutting and padding.
        bool reads;
    };
    // With twenty = "abcdefghijklmnopqrst", replacing the last four letters changes nothing, while
    // a change in the sixteenth does. Cut to fifteen letters, the key gets a zero byte where the
    // writer had 'p' and does not fit. In the key that ends in 'Z', that letter is the twentieth
    // byte and is ignored.
    const Case cases[] = {
        {twenty, twenty.substr(0, 16), true},
        {twenty, twenty.substr(0, 16) + "XYZW", true},
        {twenty.substr(0, 16), twenty, true},
        {twenty, "abcdefghijklmnoX", false},
        {twenty, twenty.substr(0, 15), false},
        {"abc", std::string("abc\0", 4), true},
        {"abc", std::string("abc\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0Z", 20), true},
        {"abc", "abcd", false},
    };
    StoreDir dir;
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(i);
        const std::string id = "key" + std::to_string(i);
        Ostra* store = openEncrypted(dir, id, c.writeKey);
        ASSERT_NE(store, nullptr);
        ASSERT_TRUE(store->setString("the-secret", "s"));
        ASSERT_TRUE(store->setString(valueText(600, 9), "long"));
        StoreChild child(dir.root(), id, "multi", 0, c.readKey);
        ASSERT_TRUE(child.ready());
        // Checks a short value and then a long one, since the long one is decrypted from the file
        // when it is read.
        EXPECT_EQ(child.ask("gets s"), c.reads ? "ok the-secret" : "missing");
        EXPECT_EQ(child.ask("getlen long"), c.reads ? "ok 600" : "missing");
        EXPECT_EQ(child.quit(), 0);
    }
}

TEST(OstraEncrypted, ClearAllEmptiesTheStoreAndClearMemoryCacheRereadsIt) {
    StoreDir dir;
    Ostra* store = openEncrypted(dir, "clear", kKey);
    ASSERT_NE(store, nullptr);
    std::map<std::string, std::string> expected = {{"a", "1"}, {"long", valueText(900, 1)}, {"b", valueText(40, 2)}};
    for (const auto& [key, value] : expected) ASSERT_TRUE(store->setString(value, key));
    store->clearMemoryCache();
    expectValues(store, expected, "after clearMemoryCache");
    // An append right after the reload, which fits the file only if the cipher state was brought
    // to the end of the payload again.
    ASSERT_TRUE(store->setString("2", "a"));
    expected["a"] = "2";
    store->clearMemoryCache(true);
    expectValues(store, expected, "after clearMemoryCache keeping the space");

    const MetaRecord before = readMeta(dir.metaPath("clear"));
    store->clearAll();
    const MetaRecord after = readMeta(dir.metaPath("clear"));
    // Clearing counts as a rewrite: the sequence moves by one and the vector is new, although no
    // payload is left.
    EXPECT_EQ(before.m_sequence + 1, after.m_sequence);
    EXPECT_NE(ivOf(before), ivOf(after));
    EXPECT_EQ(0u, after.m_actualSize);
    EXPECT_EQ(0u, store->count());
    EXPECT_EQ(kPage, store->totalSize());

    ASSERT_TRUE(store->setString("new", "n"));
    StoreChild child(dir.root(), "clear", "multi", 0, kKey);
    ASSERT_TRUE(child.ready());
    EXPECT_EQ(child.ask("dump"), "dump n=new");
    EXPECT_EQ(child.quit(), 0);
}

// The last confirmed state comes back when the newest appends do not check out. The stream that
// wrote those appends would continue right there, so the payload is rewritten under a fresh vector
// by the first process whose key reads it; one whose key does not leaves the files alone.
TEST(OstraEncrypted, LastConfirmedFallbackIsRewrittenUnderAFreshVector) {
    StoreDir dir;
    {
        StoreChild writer(dir.root(), "fallback", "multi", 0, kKey);
        ASSERT_TRUE(writer.ready());
        for (const char* command : {"sets a 1", "setlong b 400 b", "sets c 3", "sets d 4"}) {
            EXPECT_EQ(writer.ask(command), "ok");
        }
        // Removing two keys rewrites the payload, which makes a=1 and b the last confirmed state.
        // The appends of e and f that follow lie behind it.
        EXPECT_EQ(writer.ask("rms c d"), "ok");
        EXPECT_EQ(writer.ask("sets e 5"), "ok");
        EXPECT_EQ(writer.ask("sets f 6"), "ok");
        EXPECT_EQ(writer.quit(), 0);
    }
    MetaRecord damaged = readMeta(dir.metaPath("fallback"));
    // Makes sure the set-up is as intended: there must be appended bytes behind the confirmed end,
    // or there would be nothing to fall back from.
    ASSERT_LT(damaged.m_lastActualSize, damaged.m_actualSize);
    // Flips one bit of the CRC, so the full payload no longer checks out, while the last confirmed
    // size and everything else in the record stay valid.
    damaged.m_crcDigest ^= 0x10;
    tovi::test::writeFile(dir.metaPath("fallback"), metaFile(damaged));
    const std::string data = readFile(dir.dataPath("fallback"));
    const std::string meta = readFile(dir.metaPath("fallback"));

    {
        StoreChild wrong(dir.root(), "fallback", "multi", 0, kOtherKey);
        ASSERT_TRUE(wrong.ready());
        EXPECT_EQ(wrong.ask("keys"), "keys");
        EXPECT_EQ(wrong.quit(), 0);
        // The fallback must not be written out by a process that cannot read the payload, so both
        // files are still the damaged ones for the next child.
        EXPECT_TRUE(readFile(dir.dataPath("fallback")) == data);
        EXPECT_TRUE(readFile(dir.metaPath("fallback")) == meta);
    }

    const std::string longB(400, 'b');
    StoreChild right(dir.root(), "fallback", "multi", 0, kKey);
    ASSERT_TRUE(right.ready());
    // e and f are gone because they came after the confirmed state; c and d were removed before
    // it.
    EXPECT_EQ(right.ask("dump"), "dump a=1 b=" + longB);
    EXPECT_EQ(right.ask("logcount rewriting under a fresh vector"), "count 1");
    const MetaRecord rewritten = readMeta(dir.metaPath("fallback"));
    // One rewrite has happened, during the load and before any set. The sequence tells other
    // processes to reload.
    EXPECT_EQ(damaged.m_sequence + 1, rewritten.m_sequence);
    EXPECT_NE(ivOf(damaged), ivOf(rewritten));
    EXPECT_EQ(crcOf(storedPayload(dir, "fallback")), rewritten.m_crcDigest);
    EXPECT_EQ(right.ask("sets g 7"), "ok");

    StoreChild fresh(dir.root(), "fallback", "multi", 0, kKey);
    ASSERT_TRUE(fresh.ready());
    EXPECT_EQ(fresh.ask("dump"), "dump a=1 b=" + longB + " g=7");
    EXPECT_EQ(right.quit(), 0);
    EXPECT_EQ(fresh.quit(), 0);
}

// The data file cut short behind the mapping: the set fails unpublished; the reload falls back to
// the last rewrite and the next write starts a fresh stream.
TEST(OstraEncrypted, FaultOnMappedMemoryFailsTheSetAndTheNextWriteStartsAFreshStream) {
    StoreDir dir;
    StoreChild child(dir.root(), "cut", "multi", 0, kKey);
    ASSERT_TRUE(child.ready());
    EXPECT_EQ(child.ask("setlong big 5000 z"), "ok");
    EXPECT_EQ(child.ask("sets k v"), "ok");
    const std::string metaBefore = readFile(dir.metaPath("cut"));
    // The file now ends after its first page while the child still has the longer file mapped, so
    // touching the later pages raises a fault.
    std::filesystem::resize_file(dir.dataPath("cut"), kPage);

    // The record goes behind the 5000 bytes of "big" and so lands in the part that was cut off.
    EXPECT_EQ(child.ask("setlong f 3000 q"), "fail");
    EXPECT_TRUE(readFile(dir.metaPath("cut")) == metaBefore);
    EXPECT_EQ(child.ask("logcount mapped memory not accessible"), "count 1");
    EXPECT_EQ(child.ask("sets n 1"), "ok");
    EXPECT_EQ(child.ask("gets n"), "ok 1");
    // The vector is taken from the bytes saved before the cut, since the meta file has been
    // rewritten since.
    const MetaRecord before = MetaRecord::decode(reinterpret_cast<const uint8_t*>(metaBefore.data()));
    EXPECT_NE(ivOf(before), ivOf(readMeta(dir.metaPath("cut"))));
    EXPECT_EQ(child.quit(), 0);

    StoreChild fresh(dir.root(), "cut", "multi", 0, kKey);
    ASSERT_TRUE(fresh.ready());
    EXPECT_EQ(fresh.ask("gets n"), "ok 1");
    EXPECT_EQ(fresh.quit(), 0);
}

// Files whose first long record sits right behind a one-byte holder: the rewrite keeps the holder's
// width (so no record has to move up) and moves the long records under the new stream.
TEST(OstraEncrypted, RewriteKeepsANarrowHolderAndReencryptsTheLongRecords) {
    StoreDir dir;
    const std::string iv = "0123456789ABCDEF";
    const std::string long1 = valueText(400, 1);
    const std::string long2 = valueText(600, 2);
    // The holder is the single byte 0x0f, and the long record "long1" follows at once. The
    // hand-built meta record starts with sequence 1.
    writeEncryptedStore(dir, "narrow", kKey, iv,
                        bytes({0x0f}) + record("long1", stringValue(long1)) + record("short", stringValue("s")) +
                            record("long2", stringValue(long2)) + record("gone", stringValue("g")));
    Ostra* store = openEncrypted(dir, "narrow", kKey);
    ASSERT_NE(store, nullptr);
    expectValues(store, {{"long1", long1}, {"short", "s"}, {"long2", long2}, {"gone", "g"}}, "as written");

    store->removeValuesForKeys({"gone", "absent"});
    const MetaRecord meta = readMeta(dir.metaPath("narrow"));
    // From 1 to 2: exactly one rewrite, even though one of the two named keys does not exist.
    EXPECT_EQ(2u, meta.m_sequence);
    EXPECT_NE(iv, ivOf(meta));
    // "long2" has moved in front of "short": long records are written first, in file order, and
    // the short ones after them. The holder is still one byte.
    EXPECT_EQ(hex(bytes({0x0f}) + record("long1", stringValue(long1)) + record("long2", stringValue(long2)) +
                  record("short", stringValue("s"))),
              hex(decryptedPayload(dir, "narrow", kKey)));
    const std::map<std::string, std::string> left = {{"long1", long1}, {"short", "s"}, {"long2", long2}};
    expectValues(store, left, "after the rewrite");
    StoreChild child(dir.root(), "narrow", "multi", 0, kKey);
    ASSERT_TRUE(child.ready());
    EXPECT_EQ(child.ask("digest"), digestOf(left));
    EXPECT_EQ(child.quit(), 0);
}

// A payload that does not start with a holder a store writes is taken as unreadable (the usual
// sign of another key): nothing is read, and nothing is written over it.
TEST(OstraEncrypted, PayloadWithoutAKnownHolderIsNeitherReadNorOverwritten) {
    StoreDir dir;
    const std::string iv = "0123456789ABCDEF";
    // One wrong value, 0x03; a four-byte varint of 33554431; and 0x8f 0x00, which is 15 again, as
    // in the accepted 0x0f, but spread over two bytes. The CRC of each file is right, so it is the
    // holder alone that makes the payload unreadable.
    for (const std::string& holderBytes : {bytes({0x03}), bytes({0xff, 0xff, 0xff, 0x0f}), bytes({0x8f, 0x00})}) {
        SCOPED_TRACE(hex(holderBytes));
        const std::string id = "holder" + hex(holderBytes);
        writeEncryptedStore(dir, id, kKey, iv, holderBytes + record("k", stringValue("v")));
        const std::string data = readFile(dir.dataPath(id));
        const std::string meta = readFile(dir.metaPath(id));
        Ostra* store = openEncrypted(dir, id, kKey, StoreProcessMode::SingleProcess);
        ASSERT_NE(store, nullptr);
        EXPECT_EQ(0u, store->count());
        // The refusal protects data that may belong to another key. The comparison of both files
        // below confirms that nothing was written.
        EXPECT_FALSE(store->setString("x", "y"));
        EXPECT_TRUE(readFile(dir.dataPath(id)) == data);
        EXPECT_TRUE(readFile(dir.metaPath(id)) == meta);
        // Clearing is the one way on.
        store->clearAll();
        EXPECT_TRUE(store->setString("x", "y"));
        std::string value;
        EXPECT_TRUE(store->getString("y", value));
    }
}

// Key expiry (meta flag bit 0) works on decrypted values: short ones held in memory, long ones
// decrypted from the file.
TEST(OstraEncrypted, ExpiredValuesAreDroppedFromAnEncryptedStore) {
    StoreDir dir;
    const std::string iv = "fedcba9876543210";
    const std::string longValue = valueText(500, 3);
    // The stored form is the length, the text and then four bytes with the due time, lowest byte
    // first: "stays" takes 1 + 5 + 4 = 10 bytes. Values with due 0 are kept here, and those with 1
    // and 2 count as expired.
    auto withDue = [](const std::string& text, uint32_t due) { return varint(text.size()) + text + le32(due); };
    writeEncryptedStore(dir, "expiry", kKey, iv,
                        holder() + record("live", withDue("stays", 0)) + record("old", withDue("gone", 1)) +
                            record("oldlong", withDue(longValue, 2)) + record("livelong", withDue(longValue, 0)),
                        MetaRecord::kFlagKeyExpiry);
    Ostra* store = openEncrypted(dir, "expiry", kKey);
    ASSERT_NE(store, nullptr);
    std::string value;
    EXPECT_TRUE(store->getString("live", value));
    EXPECT_EQ("stays", value);
    EXPECT_TRUE(store->getString("livelong", value));
    EXPECT_EQ(longValue, value);
    EXPECT_FALSE(store->getString("old", value));
    std::vector<std::string> keys = store->allKeys(true);
    // The order of the keys is not promised, so they are sorted before the comparison.
    std::sort(keys.begin(), keys.end());
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ((std::vector<std::string>{"live", "livelong"}), keys);

    StoreChild child(dir.root(), "expiry", "multi", 0, kKey);
    ASSERT_TRUE(child.ready());
    EXPECT_EQ(child.ask("keys"), "keys live livelong");
    EXPECT_EQ(child.ask("gets livelong"), "ok " + longValue);
    EXPECT_EQ(child.quit(), 0);
}

// The child's random generator fails on request ("norandom"): without a fresh vector no rewrite of
// an encrypted payload happens, and nothing is lost; appends need no vector.
TEST(OstraEncrypted, WithoutARandomVectorRewritesAreRefusedAndNothingIsLost) {
    StoreDir dir;
    const std::string longB(300, 'b');
    StoreChild child(dir.root(), "norandom", "multi", 0, kKey);
    ASSERT_TRUE(child.ready());
    EXPECT_EQ(child.ask("sets a 1"), "ok");
    EXPECT_EQ(child.ask("setlong b 300 b"), "ok");
    EXPECT_EQ(child.ask("norandom 1"), "ok");
    EXPECT_EQ(child.ask("sets c 3"), "ok");
    // Taken after the append of c, so the comparison below covers just the operations that would
    // need a rewrite.
    const std::string data = readFile(dir.dataPath("norandom"));
    const std::string meta = readFile(dir.metaPath("norandom"));
    // 9000 bytes need a larger file, growing needs a rewrite, and the rewrite needs a vector, so
    // the set fails.
    EXPECT_EQ(child.ask("setlong big 9000 z"), "fail");
    // This and the clear answer "ok" without having changed anything; the unchanged files and the
    // dump below show it.
    EXPECT_EQ(child.ask("rms a c"), "ok");
    EXPECT_EQ(child.ask("clear"), "ok");
    EXPECT_TRUE(readFile(dir.dataPath("norandom")) == data);
    EXPECT_TRUE(readFile(dir.metaPath("norandom")) == meta);
    EXPECT_EQ(child.ask("dump"), "dump a=1 b=" + longB + " c=3");
    EXPECT_NE(child.ask("logcount no random vector"), "count 0");
    EXPECT_EQ(child.ask("norandom 0"), "ok");
    EXPECT_EQ(child.ask("setlong big 9000 z"), "ok");
    EXPECT_NE(ivOf(MetaRecord::decode(reinterpret_cast<const uint8_t*>(meta.data()))),
              ivOf(readMeta(dir.metaPath("norandom"))));
    EXPECT_EQ(child.quit(), 0);

    // A single-process store's override of its only key needs a vector too.
    StoreChild single(dir.root(), "norandom1", "single", 0, kKey);
    ASSERT_TRUE(single.ready());
    EXPECT_EQ(single.ask("sets only 1"), "ok");
    EXPECT_EQ(single.ask("norandom 1"), "ok");
    // The only key would be overridden in place at the start of the stream. Without a vector the
    // old value has to stay, as the next read confirms.
    EXPECT_EQ(single.ask("sets only 2"), "fail");
    EXPECT_EQ(single.ask("gets only"), "ok 1");
    EXPECT_EQ(single.ask("norandom 0"), "ok");
    EXPECT_EQ(single.ask("sets only 2"), "ok");
    EXPECT_EQ(single.ask("gets only"), "ok 2");
    EXPECT_EQ(single.quit(), 0);

    // A plain store never uses the vector: it clears anyway and keeps the old one.
    StoreChild plain(dir.root(), "norandom2");
    ASSERT_TRUE(plain.ready());
    EXPECT_EQ(plain.ask("sets a 1"), "ok");
    EXPECT_EQ(plain.ask("norandom 1"), "ok");
    const MetaRecord plainBefore = readMeta(dir.metaPath("norandom2"));
    EXPECT_EQ(plain.ask("clear"), "ok");
    EXPECT_EQ(plain.ask("keys"), "keys");
    // The clear did happen, since the sequence moved, while the vector is the same as before.
    EXPECT_EQ(plainBefore.m_sequence + 1, readMeta(dir.metaPath("norandom2")).m_sequence);
    EXPECT_EQ(ivOf(plainBefore), ivOf(readMeta(dir.metaPath("norandom2"))));
    EXPECT_EQ(plain.quit(), 0);
}

// When the fallback cannot be rewritten at once (no vector), the stream must still not run on from
// the fallback's end: the next write is a full rewrite, not an append.
TEST(OstraEncrypted, AfterAFallbackTheNextWriteIsAFullRewrite) {
    StoreDir dir;
    {
        StoreChild writer(dir.root(), "refall", "multi", 0, kKey);
        ASSERT_TRUE(writer.ready());
        for (const char* command : {"sets a 1", "setlong b 400 b", "sets c 3", "sets d 4", "rms c d", "sets e 5"}) {
            EXPECT_EQ(writer.ask(command), "ok") << command;
        }
        EXPECT_EQ(writer.quit(), 0);
    }
    MetaRecord damaged = readMeta(dir.metaPath("refall"));
    damaged.m_crcDigest ^= 0x10;
    tovi::test::writeFile(dir.metaPath("refall"), metaFile(damaged));

    const std::string longB(400, 'b');
    StoreChild child(dir.root(), "refall", "multi", 0, kKey);
    ASSERT_TRUE(child.ready());
    // Has to come before the first read: the dump triggers the load that falls back, and that load
    // must already find no random vector.
    EXPECT_EQ(child.ask("norandom 1"), "ok");
    EXPECT_EQ(child.ask("dump"), "dump a=1 b=" + longB);
    const MetaRecord fellBack = readMeta(dir.metaPath("refall"));
    EXPECT_EQ(damaged.m_sequence, fellBack.m_sequence);
    // The fallback was recorded without a rewrite: the size is cut back to the confirmed one, and
    // the sequence has not moved.
    EXPECT_EQ(damaged.m_lastActualSize, fellBack.m_actualSize);
    // So small a record would fit as an append, which needs no vector. That it fails shows that
    // the store insists on a rewrite first. Otherwise the new bytes would reuse the key stream
    // that once encrypted e=5 at the same place.
    EXPECT_EQ(child.ask("sets g 7"), "fail");
    EXPECT_EQ(child.ask("norandom 0"), "ok");
    EXPECT_EQ(child.ask("sets g 7"), "ok");
    const MetaRecord rewritten = readMeta(dir.metaPath("refall"));
    // The same set now succeeds as a full rewrite, so the sequence moves by one and the vector is
    // replaced.
    EXPECT_EQ(damaged.m_sequence + 1, rewritten.m_sequence);
    EXPECT_NE(ivOf(damaged), ivOf(rewritten));
    EXPECT_EQ(child.quit(), 0);

    StoreChild fresh(dir.root(), "refall", "multi", 0, kKey);
    ASSERT_TRUE(fresh.ready());
    // A process that loads the files from the start finds the confirmed values and the new one, so
    // the rewritten stream is complete.
    EXPECT_EQ(fresh.ask("dump"), "dump a=1 b=" + longB + " g=7");
    EXPECT_EQ(fresh.quit(), 0);
}
